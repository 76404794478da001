#include "base/text/utf.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

struct Converted {
  Status status;
  size_t count;
  std::u16string units;
};

Converted toUtf16(const std::string& in, size_t capacity, bool terminate) {
  std::vector<char16_t> out(capacity + 1, u'#');
  size_t count = 99;
  const Status s = utf8ToUtf16(in.data(), in.size(), capacity ? out.data() : nullptr, capacity, &count, terminate);
  return {s, count, std::u16string(out.data(), capacity)};
}

TEST(UtfTest, Utf8ToUtf16Vectors) {
  const Converted smile = toUtf16(bytes({0xF0, 0x9F, 0x98, 0x80}), 2, false);
  EXPECT_EQ(smile.status, kStatusSuccess);
  EXPECT_EQ(smile.count, 2u);
  EXPECT_EQ(smile.units, std::u16string({0xD83D, 0xDE00}));

  const std::string invalid[] = {
      bytes({0xC0, 0x80}),              // overlong NUL
      bytes({0xE0, 0x80, 0xAF}),        // overlong '/'
      bytes({0xED, 0xA0, 0x80}),        // surrogate
      bytes({0xEF, 0xBF, 0xBF}),        // U+FFFF
      bytes({0xEF, 0xBF, 0xBE}),        // U+FFFE
      bytes({0xF4, 0x90, 0x80, 0x80}),  // above U+10FFFF
      bytes({0xF8, 0x88, 0x80, 0x80, 0x80}),  // five-byte form
      bytes({0x80}),                    // continuation as lead
      bytes({0xFE}),
      bytes({0xC3}),                    // cut short
      bytes({0xC3, 0x41}),              // bad continuation
      bytes({0x41, 0xE2, 0x82}),
  };
  for (const std::string& in : invalid) {
    const Converted c = toUtf16(in, 8, true);
    EXPECT_EQ(c.status, kStatusFail) << testing::PrintToString(in);
    EXPECT_EQ(c.count, 0u);
    EXPECT_EQ(c.units[0], 0) << "first unit cleared when terminating";
  }
}

TEST(UtfTest, Utf8ToUtf16TerminatorAndMeasuring) {
  const Converted small = toUtf16("abc", 3, true);
  EXPECT_EQ(small.status, kStatusMoreData);
  EXPECT_EQ(small.count, 4u);
  EXPECT_EQ(small.units[0], 0);

  const Converted fits = toUtf16("abc", 4, true);
  EXPECT_EQ(fits.status, kStatusSuccess);
  EXPECT_EQ(fits.count, 4u);
  EXPECT_EQ(fits.units, std::u16string(u"abc\0", 4));

  size_t count = 0;
  EXPECT_EQ(utf8ToUtf16("a\xC3\xA9\xF0\x9F\x98\x80", 7, nullptr, 0, &count, false), kStatusMoreData);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(utf8ToUtf16("", 0, nullptr, 0, &count, false), kStatusSuccess);
  EXPECT_EQ(count, 0u);

  // A surrogate pair is written only when both units fit; the count still advances.
  const Converted half = toUtf16(bytes({0x41, 0xF0, 0x9F, 0x98, 0x80}), 2, false);
  EXPECT_EQ(half.status, kStatusMoreData);
  EXPECT_EQ(half.count, 3u);
  EXPECT_EQ(half.units, std::u16string(u"A#"));

  // A long ASCII run into a short buffer: the units that fit, the full count.
  const Converted longRun = toUtf16("abcdefghijklmnopqrst", 10, false);
  EXPECT_EQ(longRun.status, kStatusMoreData);
  EXPECT_EQ(longRun.count, 20u);
  EXPECT_EQ(longRun.units, std::u16string(u"abcdefghij"));

  // NUL bytes convert like any other character.
  const Converted nul = toUtf16(std::string("a\0b", 3), 3, false);
  EXPECT_EQ(nul.status, kStatusSuccess);
  EXPECT_EQ(nul.units, std::u16string(u"a\0b", 3));
}

TEST(UtfTest, Utf16ToUtf8Vectors) {
  auto convert = [](std::u16string in, std::string* out) {
    char buf[32];
    size_t count = 0;
    const Status s = utf16ToUtf8(in.data(), in.size(), buf, sizeof buf, &count, false);
    *out = succeeded(s) ? std::string(buf, count) : std::string();
    return s;
  };
  std::string out;
  EXPECT_EQ(convert(std::u16string({0xD83D, 0xDE00}), &out), kStatusSuccess);
  EXPECT_EQ(out, bytes({0xF0, 0x9F, 0x98, 0x80}));
  EXPECT_EQ(convert(u"a\u00e9\u20ac", &out), kStatusSuccess);
  EXPECT_EQ(out, bytes({0x61, 0xC3, 0xA9, 0xE2, 0x82, 0xAC}));
  EXPECT_EQ(convert(std::u16string({0xD83D}), &out), kStatusFail);
  EXPECT_EQ(convert(std::u16string({0xD83D, 0x0041}), &out), kStatusFail);
  // A lone low surrogate would become invalid UTF-8 (ED B8 80): refused as well.
  EXPECT_EQ(convert(std::u16string({0xDE00}), &out), kStatusFail);
  EXPECT_EQ(convert(std::u16string({0x41, 0xDE00, 0x41}), &out), kStatusFail);

  // A sequence is written only when it fits entirely.
  char buf[4] = {'#', '#', '#', '#'};
  size_t count = 0;
  EXPECT_EQ(utf16ToUtf8(u"a\u20ac", 2, buf, 3, &count, false), kStatusMoreData);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(buf[0], 'a');
  EXPECT_EQ(buf[1], '#');
}

TEST(UtfTest, Validity) {
  EXPECT_TRUE(isValidUtf8("abc", 3));
  EXPECT_TRUE(isValidUtf8("", 0));
  EXPECT_FALSE(isValidUtf8("\xC0\x80", 2));
  EXPECT_TRUE(isValidUtf16(u"abc", 3));
  EXPECT_FALSE(isValidUtf16(u"\xD800", 1));
}

TEST(UtfTest, PrefixAndFitLengths) {
  const std::string s = bytes({0x61, 0xC3, 0xA9, 0xE2, 0x82, 0xAC});  // aé€
  EXPECT_EQ(utf8PrefixLength(s.data(), s.size(), 2), 3u);
  EXPECT_EQ(utf8PrefixLength(s.data(), s.size(), 5), 6u);
  EXPECT_EQ(utf8PrefixLength(s.data(), s.size(), 0), 0u);
  EXPECT_EQ(utf8PrefixLength("\xC3", 1, 1), 0u);
  EXPECT_EQ(utf8PrefixLength("\x80" "a", 2, 1), 0u);

  EXPECT_EQ(utf8FitLength(s.data(), 3, 2), 1u);
  EXPECT_EQ(utf8FitLength(s.data(), 3, 3), 3u);
  EXPECT_EQ(utf8FitLength(s.data(), 3, 10), 3u);
  EXPECT_EQ(utf8FitLength(s.data(), s.size(), 5), 3u);
  EXPECT_EQ(utf8FitLength("\xFF" "abc", 4, 2), 0u);
  EXPECT_EQ(utf8FitLength("a\xFF", 2, 1), 1u);  // the bad byte lies at the budget, not before it

  const char16_t w[] = {0xD83D, 0xDE00, 0x0041};
  EXPECT_EQ(utf16PrefixLength(w, 3, 1), 2u);
  EXPECT_EQ(utf16PrefixLength(w, 3, 2), 3u);
  EXPECT_EQ(utf16PrefixLength(w, 1, 1), 0u);
  const char16_t lowFirst[] = {0xDE00, 0x41};
  EXPECT_EQ(utf16PrefixLength(lowFirst, 2, 1), 1u);
}

// --- comparison with the C library's iconv over random input ---------------------

class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  // The converted bytes, or nothing when iconv refuses the input.
  std::optional<std::string> run(const std::string& in) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    std::string out(in.size() * 4 + 16, '\0');
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    if (iconv(cd_, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1) || srcLeft != 0) return std::nullopt;
    out.resize(out.size() - dstLeft);
    return out;
  }

 private:
  iconv_t cd_;
};

std::string asBytes(const std::u16string& s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

std::u16string fromBytes(const std::string& s) {
  std::u16string out(s.size() / 2, u'\0');
  std::memcpy(out.data(), s.data(), out.size() * 2);
  return out;
}

// Random UTF-8 text, valid, near-valid or garbage.
std::string randomUtf8(std::mt19937& rng) {
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_int_distribution<int> len(0, 24);
  std::string s;
  const int n = len(rng);
  for (int i = 0; i < n; ++i) {
    switch (kind(rng)) {
      case 0: case 1: case 2: s.push_back(static_cast<char>(rng() % 0x80)); break;
      case 3: {  // any scalar value, correctly encoded
        uint32_t cp = rng() % 0x110000;
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0x41;
        if (cp < 0x80) s.push_back(static_cast<char>(cp));
        else if (cp < 0x800) { s.push_back(static_cast<char>(0xC0 | cp >> 6)); s.push_back(static_cast<char>(0x80 | (cp & 0x3F))); }
        else if (cp < 0x10000) { s.push_back(static_cast<char>(0xE0 | cp >> 12)); s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F))); s.push_back(static_cast<char>(0x80 | (cp & 0x3F))); }
        else { s.push_back(static_cast<char>(0xF0 | cp >> 18)); s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F))); s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F))); s.push_back(static_cast<char>(0x80 | (cp & 0x3F))); }
        break;
      }
      case 4: s.push_back(static_cast<char>(0x80 | (rng() % 0x40))); break;  // stray continuation
      case 5: s.push_back(static_cast<char>(0xC0 | (rng() % 0x40))); break;  // lead of any length
      case 6: s += bytes({0xED, 0xA0 + static_cast<int>(rng() % 0x20), 0x80}); break;  // surrogates
      case 7: s += bytes({0xF4, 0x80 + static_cast<int>(rng() % 0x40), 0x80, 0x80}); break;  // near the top
      case 8: s += bytes({0xE0, 0x80 + static_cast<int>(rng() % 0x40), 0x80}); break;  // overlong or not
      default: s.push_back(static_cast<char>(rng() & 0xFF)); break;
    }
  }
  return s;
}

std::u16string randomUtf16(std::mt19937& rng) {
  std::uniform_int_distribution<int> len(0, 16);
  std::u16string s;
  const int n = len(rng);
  for (int i = 0; i < n; ++i) {
    switch (rng() % 6) {
      case 0: s.push_back(static_cast<char16_t>(0xD800 + rng() % 0x400)); break;
      case 1: s.push_back(static_cast<char16_t>(0xDC00 + rng() % 0x400)); break;
      case 2: s.push_back(static_cast<char16_t>(0xD800 + rng() % 0x400)); s.push_back(static_cast<char16_t>(0xDC00 + rng() % 0x400)); break;
      default: s.push_back(static_cast<char16_t>(rng() % 0x10000)); break;
    }
  }
  return s;
}

bool holdsNonCharacterFfff(const std::u16string& s) {
  for (char16_t u : s) {
    if (u == 0xFFFE || u == 0xFFFF) return true;
  }
  return false;
}

TEST(UtfTest, Utf8ToUtf16AgreesWithIconv) {
  Iconv reference("UTF-16LE", "UTF-8");
  ASSERT_TRUE(reference.ok());
  std::mt19937 rng(20240501);
  int valid = 0;
  int invalid = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string in = randomUtf8(rng);
    const std::optional<std::string> expected = reference.run(in);
    size_t count = 0;
    std::u16string out(in.size() + 1, u'\0');
    const Status s = utf8ToUtf16(in.data(), in.size(), out.data(), out.size(), &count, false);
    // The engine also refuses U+FFFE and U+FFFF, which iconv passes.
    const bool expectValid = expected && !holdsNonCharacterFfff(fromBytes(*expected));
    ASSERT_EQ(succeeded(s), expectValid) << testing::PrintToString(in);
    if (expectValid) {
      ++valid;
      ASSERT_EQ(asBytes(out.substr(0, count)), *expected) << testing::PrintToString(in);
    } else {
      ++invalid;
      ASSERT_EQ(count, 0u);
    }
  }
  EXPECT_GT(valid, 1000);
  EXPECT_GT(invalid, 1000);
}

TEST(UtfTest, Utf16ToUtf8AgreesWithIconv) {
  Iconv reference("UTF-8", "UTF-16LE");
  ASSERT_TRUE(reference.ok());
  std::mt19937 rng(7);
  int valid = 0;
  int invalid = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::u16string in = randomUtf16(rng);
    const std::optional<std::string> expected = reference.run(asBytes(in));
    size_t count = 0;
    std::string out(in.size() * 4 + 1, '\0');
    const Status s = utf16ToUtf8(in.data(), in.size(), out.data(), out.size(), &count, false);
    ASSERT_EQ(succeeded(s), expected.has_value()) << testing::PrintToString(asBytes(in));
    if (expected) {
      ++valid;
      ASSERT_EQ(out.substr(0, count), *expected);
      // And back again.
      size_t back = 0;
      std::u16string round(in.size() + 1, u'\0');
      ASSERT_EQ(utf8ToUtf16(out.data(), count, round.data(), round.size(), &back, false),
                holdsNonCharacterFfff(in) ? kStatusFail : kStatusSuccess);
      if (!holdsNonCharacterFfff(in)) {
        ASSERT_EQ(round.substr(0, back), in);
      }
    } else {
      ++invalid;
    }
  }
  EXPECT_GT(valid, 1000);
  EXPECT_GT(invalid, 1000);
}

}  // namespace
