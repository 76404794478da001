#include "base/text/bounded_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>

namespace {

std::u16string wide(const char16_t* s) { return s ? std::u16string(s) : std::u16string(); }

TEST(BoundedStringTest, ByteCopies) {
  struct Case {
    const char* name;
    size_t size;
    size_t n;  // 0 = palStrCopy, else palStrCopyN with this limit
    const char* source;
    Status status;
    const char* result;
  };
  const Case cases[] = {
      {"cut into 4", 4, 0, "abcdef", kStatusSysTruncated, "abc"},
      {"fits in 7", 7, 0, "abcdef", kStatusSuccess, "abcdef"},
      {"exact room", 4, 0, "abc", kStatusSuccess, "abc"},
      {"size 1 holds only the NUL", 1, 0, "a", kStatusSysTruncated, ""},
      {"empty source", 3, 0, "", kStatusSuccess, ""},
      {"limit 3 into 4", 4, 3, "abcdef", kStatusSuccess, "abc"},
      {"limit 4 into 4", 4, 4, "abcdef", kStatusSysTruncated, "abc"},
      {"limit beyond source", 10, 20, "abc", kStatusSuccess, "abc"},
  };
  for (const Case& c : cases) {
    char buf[16];
    std::memset(buf, 'X', sizeof buf);
    const Status s = c.n == 0 ? palStrCopy(buf, c.size, c.source) : palStrCopyN(buf, c.size, c.source, c.n);
    EXPECT_EQ(s, c.status) << c.name;
    EXPECT_STREQ(buf, c.result) << c.name;
    for (size_t i = c.size; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 'X') << c.name << ": wrote past the size";
  }
}

TEST(BoundedStringTest, CopyNWithLimitZeroGivesEmptyString) {
  char buf[4] = "xyz";
  EXPECT_EQ(palStrCopyN(buf, sizeof buf, "abc", 0), kStatusSuccess);
  EXPECT_STREQ(buf, "");
  char16_t w[4] = u"xyz";
  EXPECT_EQ(palWcsCopyN(w, 4, u"abc", 0), kStatusSuccess);
  EXPECT_EQ(w[0], 0);
}

TEST(BoundedStringTest, ByteAppend) {
  char buf[8] = "abc";
  EXPECT_EQ(palStrCat(buf, 5, "de"), kStatusSysTruncated);
  EXPECT_STREQ(buf, "abcd");

  char full[8] = "ab";
  EXPECT_EQ(palStrCat(full, 8, "cd"), kStatusSuccess);
  EXPECT_STREQ(full, "abcd");

  char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(palStrCat(unterminated, 4, "x"), kStatusSysInvalidArg);
  EXPECT_EQ(std::memcmp(unterminated, "abcd", 4), 0);
}

TEST(BoundedStringTest, InvalidArgumentsWriteNothing) {
  char buf[4] = "xyz";
  char16_t w[4] = u"xyz";
  EXPECT_EQ(palStrCopy(nullptr, 4, "a"), kStatusSysInvalidArg);
  EXPECT_EQ(palStrCopy(buf, 4, nullptr), kStatusSysInvalidArg);
  EXPECT_EQ(palStrCopy(buf, 0, "a"), kStatusSysInvalidArg);
  EXPECT_EQ(palStrCopyN(buf, 0, "a", 1), kStatusSysInvalidArg);
  EXPECT_EQ(palStrCat(buf, 0, "a"), kStatusSysInvalidArg);
  EXPECT_EQ(palWcsCopy(w, 0, u"a"), kStatusSysInvalidArg);
  EXPECT_EQ(palWcsCopyBytes(w, 1, u"a"), kStatusSysInvalidArg);
  EXPECT_EQ(palWcsCopyNBytes(w, 1, u"a", 2), kStatusSysInvalidArg);
  EXPECT_EQ(palWcsCopyN(w, 0, u"a", 1), kStatusSysInvalidArg);
  EXPECT_EQ(palWcsCat(w, 0, u"a"), kStatusSysInvalidArg);
  EXPECT_EQ(palWcsCatN(w, 4, u"a", 0), kStatusSysInvalidArg);
  EXPECT_EQ(palWcsCatN(w, 4, nullptr, 1), kStatusSysInvalidArg);
  EXPECT_STREQ(buf, "xyz");
  EXPECT_EQ(wide(w), u"xyz");
}

TEST(BoundedStringTest, WideCopies) {
  char16_t w[8];
  EXPECT_EQ(palWcsCopyBytes(w, 5, u"abc"), kStatusSysTruncated);  // room: 2 units with the terminator
  EXPECT_EQ(wide(w), u"a");
  EXPECT_EQ(palWcsCopyBytes(w, 8, u"abc"), kStatusSuccess);
  EXPECT_EQ(wide(w), u"abc");

  EXPECT_EQ(palWcsCopy(w, 3, u"abc"), kStatusSysTruncated);
  EXPECT_EQ(wide(w), u"ab");
  EXPECT_EQ(palWcsCopyN(w, 4, u"abcdef", 3), kStatusSuccess);
  EXPECT_EQ(wide(w), u"abc");
  EXPECT_EQ(palWcsCopyN(w, 4, u"abcdef", 4), kStatusSysTruncated);
  EXPECT_EQ(wide(w), u"abc");

  // Room 8/2 - 1 = 3 units; the limit is 5 bytes = 2 units.
  EXPECT_EQ(palWcsCopyNBytes(w, 8, u"abcdef", 5), kStatusSuccess);
  EXPECT_EQ(wide(w), u"ab");
  EXPECT_EQ(palWcsCopyNBytes(w, 8, u"abcdef", 12), kStatusSysTruncated);
  EXPECT_EQ(wide(w), u"abc");
}

TEST(BoundedStringTest, WideAppends) {
  char16_t w[6] = u"ab";
  EXPECT_EQ(palWcsCat(w, 6, u"cd"), kStatusSuccess);
  EXPECT_EQ(wide(w), u"abcd");
  EXPECT_EQ(palWcsCat(w, 6, u"efg"), kStatusSysTruncated);
  EXPECT_EQ(wide(w), u"abcde");

  char16_t v[6] = u"ab";
  // The source is cut to n units first; the status tells whether that was longer than the room.
  EXPECT_EQ(palWcsCatN(v, 6, u"cdefgh", 2), kStatusSuccess);
  EXPECT_EQ(wide(v), u"abcd");
  EXPECT_EQ(palWcsCatN(v, 6, u"efgh", 3), kStatusSysTruncated);
  EXPECT_EQ(wide(v), u"abcde");
}

TEST(BoundedStringTest, CaseMappingCoversTwoRangesOnly) {
  EXPECT_EQ(palToUpperW(0xF7), 0xD7);
  EXPECT_EQ(palToLowerW(0xD7), 0xF7);
  EXPECT_EQ(palToUpperW(0xFF), 0xFF);
  EXPECT_EQ(palToLowerW(u'Z'), u'z');
  EXPECT_EQ(palToUpperW(u'a'), u'A');
  EXPECT_EQ(palToLowerW(0xDF), 0xDF);  // ß has no upper-case partner in these ranges
  EXPECT_EQ(palToLowerW(0x100), 0x100);
  EXPECT_EQ(palToLowerW(u'@'), u'@');
  EXPECT_EQ(palToUpperW(u'{'), u'{');

  char16_t s[] = u"Straße ÀB";
  palStrUpperW(s);
  EXPECT_EQ(wide(s), u"STRAßE ÀB");
  palStrLowerW(s);
  EXPECT_EQ(wide(s), u"straße àb");
}

TEST(BoundedStringTest, Comparisons) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    int icmp;
  };
  const Case cases[] = {
      {u"straße", u"STRASSE", 1},  // no multi-unit folding
      {u"ÀB", u"àb", 0},
      {u"B", u"a", -1},            // the sign follows the raw values
      {u"b", u"A", 1},
      {u"abc", u"ABC", 0},
      {u"ab", u"abc", -1},
      {u"abc", u"ab", 1},
      {u"", u"", 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(palStrICmpW(cases[i].a, cases[i].b), cases[i].icmp) << "case " << i;
  }
  EXPECT_NE(palStrICmpW(u"straße", u"STRASSE"), 0);
  EXPECT_EQ(palStrNICmpW(u"abcX", u"ABCy", 3), 0);
  EXPECT_EQ(palStrNICmpW(u"a", u"b", 0), 0);
  EXPECT_EQ(palStrNCmpW(u"abc", u"abd", 2), 0);
  EXPECT_EQ(palStrNCmpW(u"abc", u"abd", 3), -1);
  EXPECT_EQ(palStrNCmpW(u"abd", u"abc", 3), 1);
  EXPECT_EQ(palStrNCmpW(u"ab", u"abc", 5), -1);
  EXPECT_EQ(palStrNCmpW(u"a", u"A", 1), 1);
}

TEST(BoundedStringTest, Search) {
  const char16_t s[] = u"aab";
  EXPECT_EQ(palStrStrW(s, u"ab"), s + 1);
  EXPECT_EQ(palStrStrW(u"abc", u""), nullptr);
  EXPECT_EQ(palStrStrW(u"", u""), nullptr);
  EXPECT_EQ(palStrStrW(u"abc", u"abcd"), nullptr);
  EXPECT_EQ(palStrStrW(nullptr, u"a"), nullptr);
  EXPECT_EQ(palStrChrW(s, 0), s + 3);
  EXPECT_EQ(palStrChrW(s, u'b'), s + 2);
  EXPECT_EQ(palStrChrW(s, u'z'), nullptr);
  EXPECT_EQ(palStrChrW(nullptr, u'a'), nullptr);
}

}  // namespace
