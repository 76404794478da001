// The main of every Qt Test program: runs the registered test classes in
// name order under one QApplication and fails when any of them fails (or
// when none is registered, so an empty program cannot pass unnoticed).
#include "tests/support/qt/qt_test_main.h"

#include <QApplication>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/qz/osx/TessaruClient/ui/qt/qt_exit.h"
#include "platform/stream/tls_library.h"

namespace krv::testing {
namespace {

struct RegisteredQtTest {
  std::string name;
  QtTestFactory make;
};

std::vector<RegisteredQtTest>& registeredQtTests() {
  static std::vector<RegisteredQtTest> tests;
  return tests;
}

}  // namespace

bool registerQtTest(const char* name, QtTestFactory make) {
  registeredQtTests().push_back({name, std::move(make)});
  return true;
}

}  // namespace krv::testing

int main(int argc, char** argv) {
  // Connection threads of a test may still be finishing when the program ends.
  krv::platform::keepTlsLibraryForProcessLifetime();
  // Sockets report a closed peer as an error, never as a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // The leak check at exit comes after QtDBus's thread is gone.
  krv::app::waitForQtDBusThreadAtExit();
  QApplication application(argc, argv);
  auto& tests = krv::testing::registeredQtTests();
  std::sort(tests.begin(), tests.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  if (tests.empty()) {
    std::fprintf(stderr, "no Qt test class is registered (KRV_QT_TEST)\n");
    return 1;
  }
  // `<program> <Class> [options]`: that class alone, with Qt Test's options.
  const char* only = argc > 1 && argv[1][0] != '-' ? argv[1] : nullptr;
  std::vector<char*> arguments(argv, argv + argc);
  if (only) arguments.erase(arguments.begin() + 1);
  int passed = 0;
  int failed = 0;
  for (const auto& test : tests) {
    if (only && test.name != only) continue;
    std::unique_ptr<QObject> object = test.make();
    (QTest::qExec(object.get(), static_cast<int>(arguments.size()), arguments.data()) == 0 ? passed : failed) += 1;
  }
  if (only && passed + failed == 0) {
    std::fprintf(stderr, "no Qt test class named %s\n", only);
    return 1;
  }
  return failed == 0 ? 0 : 1;
}
