#include "shared/hex_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> decode(const char* text, bool strict, uint64_t inputLimit = 0, uint64_t outputLimit = 0) {
  HexDecodeOptions o;
  o.text = text;
  o.strict = strict;
  o.inputLimit = inputLimit;
  o.outputLimit = outputLimit;
  const uint64_t n = hexDecode(o, nullptr, 0);
  std::vector<uint8_t> out(n);
  if (n) {
    EXPECT_EQ(hexDecode(o, out.data(), n), n);
  }
  return out;
}

TEST(HexTextTest, DecoderTable) {
  using Bytes = std::vector<uint8_t>;
  struct Case {
    const char* text;
    Bytes lenient;
    Bytes strict;
  };
  const Case cases[] = {
      {"0x1A:2b", {0x1a, 0x2b}, {}},
      {"abc", {0xab, 0x0c}, {}},
      {"00ff", {0x00, 0xff}, {0x00, 0xff}},
      {"DEADbeef", {0xde, 0xad, 0xbe, 0xef}, {0xde, 0xad, 0xbe, 0xef}},
      {"0X10", {0x10}, {}},
      {"0", {0x00}, {}},
      {"a b", {0x0a, 0x0b}, {}},
      {"12 34", {0x12, 0x34}, {}},
      {"\xc3\xa9" "12", {0x12}, {}},  // nothing outside ASCII is a digit
      {"", {}, {}},
      {"zz", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode(c.text, false), c.lenient) << c.text;
    EXPECT_EQ(decode(c.text, true), c.strict) << c.text;
  }
}

TEST(HexTextTest, DecoderLimitsAndSizes) {
  EXPECT_EQ(decode("a1b2c3", false, 3), (std::vector<uint8_t>{0xa1, 0x0b}));  // the digit before the limit sees a NUL
  EXPECT_EQ(decode("a1b2c3", false, 0, 2), (std::vector<uint8_t>{0xa1, 0xb2}));

  HexDecodeOptions o;
  o.text = "a1b2c3";
  uint8_t out[3] = {0, 0, 0};
  EXPECT_EQ(hexDecode(o, out, 2), 0u);  // outSize smaller than the count
  EXPECT_EQ(hexDecode(o, nullptr, 3), 0u);
  EXPECT_EQ(hexDecode(o, out, 3), 3u);
  EXPECT_EQ(out[2], 0xc3);
  o.text = nullptr;
  EXPECT_EQ(hexDecode(o, nullptr, 0), 0u);
}

TEST(HexTextTest, DecodeToBuffer) {
  HexDecodeOptions o;
  o.text = "0102030405060708";
  SmallByteBuffer inlineBytes = hexDecodeToBuffer(o);
  EXPECT_EQ(inlineBytes.size(), 8u);
  EXPECT_EQ(inlineBytes.capacity(), 8u);  // eight bytes need no heap block
  EXPECT_EQ(inlineBytes.data()[7], 8);

  o.text = "000102030405060708090a0b0c0d0e0f10";
  SmallByteBuffer heap = hexDecodeToBuffer(o);
  ASSERT_EQ(heap.size(), 17u);
  EXPECT_EQ(heap.capacity(), 17u);  // an empty buffer takes exactly the size asked for
  for (int i = 0; i < 17; ++i) EXPECT_EQ(heap.data()[i], i);

  o.text = "xyz";
  EXPECT_EQ(hexDecodeToBuffer(o).size(), 0u);
}

TEST(HexTextTest, SmallByteBufferGrowth) {
  SmallByteBuffer b;
  EXPECT_EQ(b.capacity(), 8u);
  ASSERT_TRUE(b.resize(3));
  b.data()[0] = 0x11;
  ASSERT_TRUE(b.resize(9));  // not empty: doubles from 8
  EXPECT_EQ(b.capacity(), 16u);
  EXPECT_EQ(b.data()[0], 0x11);
  EXPECT_EQ(b.data()[8], 0);
  ASSERT_TRUE(b.resize(40));
  EXPECT_EQ(b.capacity(), 64u);
  ASSERT_TRUE(b.resize(2));
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(b.capacity(), 64u);
  EXPECT_FALSE(b.resize(UINT64_MAX / 2 + 2));
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(b.data()[0], 0x11);

  SmallByteBuffer moved(std::move(b));
  EXPECT_EQ(moved.size(), 2u);
  EXPECT_EQ(b.size(), 0u);  // NOLINT(bugprone-use-after-move)
}

std::string encode(const HexEncodeOptions& o) {
  const uint64_t n = hexEncode(o, nullptr, 0);
  std::string out(n, '\xEE');
  EXPECT_EQ(hexEncode(o, out.data(), n), n);
  const size_t written = std::strlen(out.c_str());
  EXPECT_LE(written + 1, n);
  return out.substr(0, written);
}

TEST(HexTextTest, EncoderVectors) {
  const uint8_t word[] = {0x00, 0x00, 0x12, 0x34};
  HexEncodeOptions o;
  o.data = word;
  o.length = 4;
  o.upperCase = 1;
  EXPECT_EQ(encode(o), "00001234");

  const uint8_t abc[] = {0x01, 0x02, 0x03};
  HexEncodeOptions spaced;
  spaced.data = abc;
  spaced.length = 3;
  spaced.groupSeparator = ' ';
  EXPECT_EQ(encode(spaced), "01 02 03");

  const uint8_t upper[] = {0xab, 0xcd};
  HexEncodeOptions prefixed;
  prefixed.data = upper;
  prefixed.length = 2;
  prefixed.prefix = -1;
  prefixed.groupSeparator = ',';
  EXPECT_EQ(encode(prefixed), "0xab,0xcd");
  prefixed.prefix = -3;
  prefixed.groupSuffix = ';';
  prefixed.groupSeparator = 0;
  EXPECT_EQ(encode(prefixed), "&#xab;&#xcd;");
  prefixed.prefix = -2;
  prefixed.groupSuffix = 0;
  EXPECT_EQ(encode(prefixed), "\\xab\\xcd");

  const std::string data = "Hello, world!\x01\x7f";
  HexEncodeOptions dump;
  dump.data = reinterpret_cast<const uint8_t*>(data.data());
  dump.length = data.size();
  dump.showOffset = true;
  dump.showText = true;
  dump.groupSeparator = ' ';
  dump.superGroupSeparator = '-';
  dump.groupsPerSuperGroup = 4;
  dump.groupsPerLine = 8;
  EXPECT_EQ(encode(dump),
            "0000 48 65 6c 6c-6f 2c 20 77 Hello, w\n"
            "0008 6f 72 6c 64-21 01 7f    orld!..\n");  // fill of one missing byte, then the space

  HexEncodeOptions grouped;
  grouped.data = reinterpret_cast<const uint8_t*>(data.data());
  grouped.length = 6;
  grouped.groupSize = 4;
  grouped.groupSeparator = ' ';
  grouped.showText = true;
  grouped.textGroupSeparator = '|';
  grouped.lineEnd = -1;
  EXPECT_EQ(encode(grouped), "48656c6c 6f2c Hell|o,");
  grouped.groupsPerLine = 1;
  EXPECT_EQ(encode(grouped), "48656c6c Hell\r\n6f2c     o,\r\n");  // fill 2 x 2 missing bytes

  HexEncodeOptions withAddress;
  withAddress.data = word;
  withAddress.length = 4;
  withAddress.showAddress = true;
  withAddress.groupsPerLine = 16;
  const std::string line = encode(withAddress);
  ASSERT_EQ(line.size(), 18u + 8 + 1);
  EXPECT_EQ(line[8], '`');
  EXPECT_EQ(line.substr(18), "00001234\n");
}

TEST(HexTextTest, SizeQueriesAndShortBuffers) {
  const uint8_t data[] = {1, 2, 3};
  HexEncodeOptions o;
  o.data = data;
  o.length = 3;
  EXPECT_EQ(hexEncode(o, nullptr, 0), 7u);
  char buf[7];
  std::memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(hexEncode(o, buf, 6), 0u);
  EXPECT_EQ(buf[0], 'Z');
  EXPECT_EQ(hexEncode(o, nullptr, 7), 0u);
  EXPECT_EQ(hexEncode(o, buf, 7), 7u);
  EXPECT_STREQ(buf, "010203");

  std::memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(hexEncodeBytes(buf, 6, data, 3), 0u);
  EXPECT_EQ(buf[0], 'Z');
  EXPECT_EQ(hexEncodeBytes(buf, 7, data, 3), 6u);
  EXPECT_STREQ(buf, "010203");
  EXPECT_EQ(hexEncodeBytes(buf, 7, nullptr, 3), 0u);
  EXPECT_STREQ(buf, "");
}

// The length formula against what the encoder writes: never short, and equal
// except where a complete last line counts a fill it does not get, or where
// an empty input counts the address column of its one line.
TEST(HexTextTest, EncodedLengthFormula) {
  std::mt19937 rng(99);
  uint8_t data[64];
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (int i = 0; i < 5000; ++i) {
    HexEncodeOptions o;
    o.data = data;
    o.length = rng() % 40;
    o.showAddress = rng() % 4 == 0;
    o.showOffset = rng() % 3 == 0;
    o.showHex = rng() % 4 != 0;
    o.showText = rng() % 2 == 0;
    o.upperCase = rng() % 2;
    const int32_t prefixes[] = {0, -1, -2, -3, '$'};
    o.prefix = prefixes[rng() % 5];
    const int32_t ends[] = {0, -1, '\n'};
    o.lineEnd = ends[rng() % 3];
    o.groupSuffix = rng() % 3 == 0 ? 'h' : 0;
    o.groupSeparator = rng() % 2 ? ' ' : 0;
    o.superGroupSeparator = rng() % 3 == 0 ? '-' : 0;
    o.textGroupSeparator = rng() % 3 == 0 ? '|' : 0;
    o.groupSize = 1 + rng() % 5;
    o.groupsPerSuperGroup = rng() % 3;
    o.groupsPerLine = rng() % 5;
    const uint64_t need = hexEncodedLength(o);
    const std::string text = encode(o);
    const uint64_t lineBytes = o.groupSize * o.groupsPerLine;
    const bool completeLastLine = lineBytes && o.length && o.length % lineBytes == 0;
    const bool overcount = (o.showText && o.showHex && completeLastLine) || (o.length == 0 && (o.showAddress || o.showOffset));
    if (!overcount) {
      ASSERT_EQ(text.size() + 1, need) << "length " << o.length << " group " << o.groupSize << " per line "
                                       << o.groupsPerLine << " text '" << text << "'";
    }
  }
}

}  // namespace
