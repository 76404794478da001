// Allocation failures inside the parser: this program's operator new can be
// told to fail from the n-th allocation of the calling thread on, and every
// n is tried until a parse gets through. No exception may leave the parser;
// a parse that failed has an error text and no image.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "policy/image/builtin_policies.h"
#include "policy/image/policy_parser.h"
#include "tests/policy/golden_images.h"

namespace {

thread_local long allocationsUntilFailure = -1;  // -1: never fail

void* allocateOrFail(std::size_t size, bool nothrow) {
  if (allocationsUntilFailure == 0) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  if (allocationsUntilFailure > 0) --allocationsUntilFailure;
  void* p = std::malloc(size ? size : 1);
  if (!p && !nothrow) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocateOrFail(size, false); }
void* operator new[](std::size_t size) { return allocateOrFail(size, false); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateOrFail(size, true); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateOrFail(size, true); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(PolicyParserAllocationTest, EveryFailingAllocationGivesAnErrorText) {
  const std::string document = krv::testing::goldenImages()[3].document;  // addresses, strings, traffic parameters
  const std::vector<uint8_t> expected = PolicyParser::create(document.data(), document.size(), 6, 0)->image();
  bool succeeded = false;
  for (long n = 0; n < 100000 && !succeeded; ++n) {
    allocationsUntilFailure = n;
    std::unique_ptr<PolicyParser> parser;
    EXPECT_NO_THROW(parser = PolicyParser::create(document.data(), document.size(), 6, 0)) << n;
    allocationsUntilFailure = -1;
    if (!parser) continue;  // the parser object itself
    if (parser->errorText().empty()) {
      EXPECT_EQ(parser->image(), expected);
      succeeded = true;
    } else {
      EXPECT_TRUE(parser->image().empty()) << n;
      EXPECT_EQ(parser->errorText(), "std::bad_alloc") << n;
    }
  }
  EXPECT_TRUE(succeeded);
}

TEST(PolicyParserAllocationTest, ParseDocumentsAndBuiltinsNeverThrow) {
  std::string text;
  for (const auto& g : krv::testing::goldenImages()) text += g.document + '\0';
  const std::vector<uint8_t> whole = PolicyParser::parseDocuments(text.data(), text.size());
  ASSERT_FALSE(whole.empty());
  bool succeeded = false;
  for (long n = 0; n < 100000 && !succeeded; ++n) {
    allocationsUntilFailure = n;
    std::vector<uint8_t> images;
    EXPECT_NO_THROW(images = PolicyParser::parseDocuments(text.data(), text.size())) << n;
    allocationsUntilFailure = -1;
    EXPECT_TRUE(images.empty() || images == whole) << n;  // all or nothing
    succeeded = images == whole;
  }
  EXPECT_TRUE(succeeded);

  ASSERT_FALSE(buildBuiltinPolicyImagesWith("", "").empty());
  for (long n = 0; n < 2000; n += 7) {
    allocationsUntilFailure = n;
    EXPECT_NO_THROW(buildBuiltinPolicyImagesWith("", "")) << n;
    allocationsUntilFailure = -1;
  }
}

}  // namespace
