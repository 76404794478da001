// The shipped daemon links none of the test-only code of testing/ (the null
// binding, the test gateway and its servers, the test application's
// client): a look at its symbol table. The test application, which is built
// from testing/, shows that the look finds such code where it is linked.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace daemon_link_test {

// Demangled names of testing/'s namespaces.
const std::vector<std::string> kTestOnlyMarks = {"krv::testing::", "krv::gateway::", "krv::radius::", "NullBinding"};

// The defined symbols of a program, one demangled name a line.
std::string definedSymbols(const std::string& program, int* status) {
  std::string out;
  if (FILE* p = popen(("nm -C --defined-only '" + program + "' 2>&1").c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    *status = pclose(p);
  } else {
    *status = -1;
  }
  return out;
}

// The first line naming test-only code, or "".
std::string firstTestOnlySymbol(const std::string& symbols) {
  size_t start = 0;
  while (start < symbols.size()) {
    const size_t end = symbols.find('\n', start);
    const std::string line = symbols.substr(start, end == std::string::npos ? std::string::npos : end - start);
    for (const std::string& mark : kTestOnlyMarks) {
      if (line.find(mark) != std::string::npos) return line;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

TEST(DaemonLinkTest, TheDaemonHoldsNoTestOnlyCode) {
  struct Case {
    const char* program;
    bool holdsTestCode;
  } cases[] = {{KRV_EXTENSIOND_PATH, false}, {KRV_TESTAPP_PATH, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.program);
    int status = 0;
    const std::string symbols = definedSymbols(k.program, &status);
    ASSERT_EQ(status, 0) << symbols;
    ASSERT_NE(symbols.find(" main"), std::string::npos) << "no symbol table to look at";
    const std::string found = firstTestOnlySymbol(symbols);
    if (k.holdsTestCode) {
      EXPECT_NE(found, "");
    } else {
      EXPECT_EQ(found, "");
    }
  }
}

}  // namespace daemon_link_test
