#include "base/fecparams/fec_params.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

FecParamRecord numberedRecord() {
  FecParamRecord record{};
  record.words[0] = 0xDEADBEEF;  // never transmitted
  for (uint32_t i = 1; i < 15; ++i) record.words[i] = i;
  return record;
}

TEST(FecParams, SizeQuery) {
  EXPECT_EQ(fecParamsEncode(numberedRecord(), nullptr, 0), 112u);
}

TEST(FecParams, EncodesTheFixedIdentifierOrder) {
  std::vector<uint8_t> buf(120, 0xEE);
  EXPECT_EQ(fecParamsEncode(numberedRecord(), buf.data(), buf.size()), 112u);

  // The whole 112-byte list: identifier, length 4, the word (little-endian).
  const uint16_t ids[14] = {1, 2, 13, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 16};
  std::vector<uint8_t> expected;
  for (uint32_t i = 0; i < 14; ++i) {
    const uint8_t field[8] = {static_cast<uint8_t>(ids[i]), 0, 4, 0, static_cast<uint8_t>(i + 1), 0, 0, 0};
    expected.insert(expected.end(), field, field + 8);
  }
  ASSERT_EQ(expected.size(), 112u);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 112), expected);
  EXPECT_EQ(buf[112], 0xEE);
}

TEST(FecParams, ShortBufferIsNotWrittenPastItsEnd) {
  std::vector<uint8_t> buf(20, 0xEE);
  EXPECT_EQ(fecParamsEncode(numberedRecord(), buf.data(), 16), 112u);
  EXPECT_EQ(buf[16], 0xEE);
}

}  // namespace
