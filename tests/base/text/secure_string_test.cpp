#include "base/text/secure_string.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::u16string text(const SecureWideString& s) { return std::u16string(s.data(), s.size()); }
std::string text(const SecureString& s) { return std::string(s.data(), s.size()); }

TEST(SecureStringTest, NewStringIsEmptyAndInline) {
  SecureString s;
  EXPECT_EQ(s.length(), 1u);
  EXPECT_EQ(s.capacity(), 16u);
  EXPECT_STREQ(s.c_str(), "");
  SecureWideString w;
  EXPECT_EQ(w.length(), 1u);
  EXPECT_EQ(w.capacity(), 8u);
}

TEST(SecureStringTest, WideResizeStaysInlineUpToSevenUnits) {
  SecureWideString w = secureWideStringFromCString("abcdefg");
  EXPECT_EQ(w.capacity(), 8u);
  EXPECT_FALSE(w.onHeap());
  ASSERT_TRUE(w.resize(8));
  EXPECT_TRUE(w.onHeap());
  EXPECT_EQ(w.capacity(), 16u);
  EXPECT_EQ(w.length(), 9u);
  EXPECT_EQ(text(w), std::u16string(u"abcdefg\0", 8));
  EXPECT_EQ(w.data()[8], 0);
}

TEST(SecureStringTest, ResizeShrinksAndZeroesAddedUnits) {
  SecureString s;
  ASSERT_TRUE(s.assign("password1234567890", 18));
  EXPECT_TRUE(s.onHeap());
  EXPECT_EQ(s.capacity(), 32u);  // doubled from 16 until it covers 19
  ASSERT_TRUE(s.resize(4));
  EXPECT_EQ(text(s), "pass");
  EXPECT_EQ(s.data()[5], 0) << "the cut tail is wiped";
  ASSERT_TRUE(s.resize(6));
  EXPECT_EQ(text(s), std::string("pass\0\0", 6));
}

TEST(SecureStringTest, FailedGrowthLeavesTheStringUnchanged) {
  SecureString s;
  ASSERT_TRUE(s.assign("secret", 6));
  EXPECT_FALSE(s.resize(static_cast<size_t>(1) << 62));
  EXPECT_EQ(text(s), "secret");
  EXPECT_EQ(s.length(), 7u);
  EXPECT_FALSE(s.append("x", SIZE_MAX / 2));
  EXPECT_EQ(text(s), "secret");
}

TEST(SecureStringTest, MoveHandsOverTheBlockAndEmptiesTheSource) {
  SecureString a;
  ASSERT_TRUE(a.assign("a long secret value", 19));
  const char* block = a.data();
  SecureString b(std::move(a));
  EXPECT_EQ(b.data(), block);
  EXPECT_EQ(text(b), "a long secret value");
  EXPECT_EQ(a.length(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state is specified
  EXPECT_FALSE(a.onHeap());

  SecureString c;
  ASSERT_TRUE(c.assign("another long secret", 19));
  c = std::move(b);
  EXPECT_EQ(text(c), "a long secret value");
  EXPECT_EQ(b.length(), 1u);  // NOLINT(bugprone-use-after-move)
  EXPECT_STREQ(b.c_str(), "");

  // A target that held inline text keeps no remnant of it behind the block pointer.
  SecureString inlineTarget;
  ASSERT_TRUE(inlineTarget.assign("0123456789abcde", 15));
  SecureString heapSource;
  ASSERT_TRUE(heapSource.assign("a heap-held secret text", 23));
  inlineTarget = std::move(heapSource);
  const auto* raw = reinterpret_cast<const unsigned char*>(&inlineTarget);
  for (size_t i = 16 + sizeof(char*); i < sizeof inlineTarget; ++i) EXPECT_EQ(raw[i], 0) << "byte " << i;

  SecureString small;
  ASSERT_TRUE(small.assign("pin", 3));
  SecureString moved(std::move(small));
  EXPECT_EQ(text(moved), "pin");
  for (int i = 0; i < 16; ++i) EXPECT_EQ(small.data()[i], 0) << "inline store of the source is wiped";
}

TEST(SecureStringTest, AppendAndTruncate) {
  SecureString s;
  for (char c : std::string("0123456789abcdefghij")) ASSERT_TRUE(s.append(c));
  EXPECT_EQ(text(s), "0123456789abcdefghij");
  s.truncate(3);
  EXPECT_EQ(text(s), "012");
  s.truncate(10);
  EXPECT_EQ(text(s), "012");
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.length(), 1u);
}

TEST(SecureStringTest, ConversionsBetweenEncodings) {
  Status status = 1;
  SecureWideString w = secureWideStringFromUtf8("h\xC3\xA9llo \xF0\x9F\x98\x80", 11, &status);
  EXPECT_EQ(status, kStatusSuccess);
  EXPECT_EQ(text(w), std::u16string(u"h\u00e9llo \U0001F600"));
  EXPECT_EQ(w.data()[w.size()], 0);

  SecureString back = secureStringFromSecureWideString(w, &status);
  EXPECT_EQ(status, kStatusSuccess);
  EXPECT_EQ(text(back), "h\xC3\xA9llo \xF0\x9F\x98\x80");

  SecureWideString again = secureWideStringFromSecureString(back, &status);
  EXPECT_EQ(status, kStatusSuccess);
  EXPECT_EQ(text(again), text(w));

  status = 1;
  SecureString none = secureStringFromWideCString(nullptr, &status);
  EXPECT_EQ(status, kStatusSuccess);
  EXPECT_TRUE(none.empty());

  const char16_t unpaired[] = {u'a', 0xD83D, u'b', 0};
  SecureString bad = secureStringFromWideCString(unpaired, &status);
  EXPECT_EQ(status, kStatusFail);
  EXPECT_TRUE(bad.empty());
  EXPECT_EQ(bad.length(), 1u);

  SecureWideString badWide = secureWideStringFromCString("a\xC0\x80", &status);
  EXPECT_EQ(status, kStatusFail);
  EXPECT_TRUE(badWide.empty());

  SecureWideString emptyWide = secureWideStringFromCString(nullptr, &status);
  EXPECT_EQ(status, kStatusSuccess);
  EXPECT_TRUE(emptyWide.empty());
}

TEST(SecureStringTest, StandardStringConversions) {
  Status status = 1;
  EXPECT_EQ(utf16ToStdString(u"\u20ac1", 2, &status), "\xE2\x82\xAC" "1");
  EXPECT_EQ(status, kStatusSuccess);
  EXPECT_EQ(utf8ToU16String("\xE2\x82\xAC" "1", 4, &status), u"\u20ac1");
  EXPECT_EQ(status, kStatusSuccess);
  EXPECT_EQ(utf8ToU16String("", 0, &status), u"");
  EXPECT_EQ(status, kStatusSuccess);
  const char16_t lone[] = {0xDC00};
  EXPECT_EQ(utf16ToStdString(lone, 1, &status), "");
  EXPECT_EQ(status, kStatusFail);
}

}  // namespace
