#include "base/tlv/tlv_fields.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(TlvAppendField, WritesHeaderAndValueLittleEndian) {
  uint8_t buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  uint64_t offset = 0;
  EXPECT_EQ(tlvAppendField(buf, sizeof buf, &offset, 7, 0, nullptr), kStatusSuccess);
  EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0x07, 0x00, 0x00, 0x00}));
  EXPECT_EQ(offset, 4u);

  uint8_t big[16] = {};
  const uint8_t value[3] = {0xAA, 0xBB, 0xCC};
  offset = 2;
  EXPECT_EQ(tlvAppendField(big, sizeof big, &offset, 0x1234, 3, value), kStatusSuccess);
  EXPECT_EQ(Bytes(big, big + 9), (Bytes{0, 0, 0x34, 0x12, 0x03, 0x00, 0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(offset, 9u);
}

TEST(TlvAppendField, IdentifierIsStoredAsItsLow16Bits) {
  uint8_t buf[4] = {};
  EXPECT_EQ(tlvAppendField(buf, sizeof buf, nullptr, 0x10005, 0, nullptr), kStatusSuccess);
  EXPECT_EQ(buf[0], 5);
  EXPECT_EQ(buf[1], 0);
}

TEST(TlvAppendField, LengthLimits) {
  std::vector<uint8_t> value(65536, 0x5A);
  std::vector<uint8_t> buf(65539 + 8);
  uint64_t offset = 0;
  EXPECT_EQ(tlvAppendField(buf.data(), buf.size(), &offset, 1, 65535, value.data()), kStatusSuccess);
  EXPECT_EQ(offset, 65539u);
  EXPECT_EQ(buf[2], 0xFF);
  EXPECT_EQ(buf[3], 0xFF);
  EXPECT_EQ(buf[65538], 0x5A);

  offset = 0;
  EXPECT_EQ(tlvAppendField(buf.data(), buf.size(), &offset, 1, 65536, value.data()), kStatusInvalidArg);
  EXPECT_EQ(offset, 0u);
}

TEST(TlvAppendField, OneByteShortWritesNothingButAdvances) {
  uint8_t buf[8];
  std::memset(buf, 0xEE, sizeof buf);
  const uint8_t value[4] = {1, 2, 3, 4};
  uint64_t offset = 0;
  EXPECT_EQ(tlvAppendField(buf, 7, &offset, 9, 4, value), kStatusMoreData);
  EXPECT_EQ(offset, 8u);
  for (uint8_t b : buf) EXPECT_EQ(b, 0xEE);
}

TEST(TlvAppendField, SizeQueryAddsUpTheListSize) {
  const uint8_t value[5] = {};
  uint64_t offset = 0;
  EXPECT_EQ(tlvAppendField(nullptr, 0, &offset, 1, 5, value), kStatusMoreData);
  EXPECT_EQ(tlvAppendField(nullptr, 0, &offset, 2, 0, nullptr), kStatusMoreData);
  EXPECT_EQ(offset, 13u);
}

TEST(TlvAppendField, InvalidArgumentsChangeNothing) {
  uint8_t buf[16] = {};
  const uint8_t value[1] = {1};
  struct Case {
    void* buffer;
    uint64_t size;
    bool withOffset;
    uint32_t id;
    uint64_t length;
    const void* value;
  };
  const Case cases[] = {
      {nullptr, 8, true, 1, 1, value},   // null buffer with a size
      {nullptr, 0, false, 1, 1, value},  // no buffer, no offset
      {buf, 16, true, 0xFFFF, 1, value},
      {buf, 16, true, 0x2FFFF, 1, value},  // low bits reserved
      {buf, 16, true, 1, 1, nullptr},      // value missing
  };
  for (const Case& c : cases) {
    uint64_t offset = 3;
    EXPECT_EQ(tlvAppendField(c.buffer, c.size, c.withOffset ? &offset : nullptr, c.id, c.length, c.value),
              kStatusInvalidArg);
    EXPECT_EQ(offset, 3u);
  }
  for (uint8_t b : buf) EXPECT_EQ(b, 0);
}

TEST(TlvEncodeFields, SizeQueryThenEncode) {
  const uint32_t a = 0x01020304;
  const char text[] = "hi";
  uint64_t size = 0;
  EXPECT_EQ(tlvEncodeFields(nullptr, 0, &size, 1, 4, &a, 2, 3, text, 3, 0, nullptr, 0xFFFF), kStatusMoreData);
  EXPECT_EQ(size, 8u + 7u + 4u);

  std::vector<uint8_t> buf(size);
  uint64_t written = 0;
  EXPECT_EQ(tlvEncodeFields(buf.data(), buf.size(), &written, 1, 4, &a, 2, 3, text, 3, 0, nullptr, 0xFFFF),
            kStatusSuccess);
  EXPECT_EQ(written, size);
  EXPECT_EQ(buf, (Bytes{1, 0, 4, 0, 4, 3, 2, 1, 2, 0, 3, 0, 'h', 'i', 0, 3, 0, 0, 0}));
}

TEST(TlvEncodeFields, TerminatorFirstLeavesSizeAlone) {
  uint64_t size = 77;
  uint8_t buf[8] = {};
  EXPECT_EQ(tlvEncodeFields(buf, sizeof buf, &size, 0xFFFF), kStatusSuccess);
  EXPECT_EQ(size, 77u);
}

TEST(TlvEncodeFields, AppendsBehindExistingFieldsAndStopsAtTerminator) {
  uint8_t buf[16] = {};
  const uint8_t v = 9;
  uint64_t size = 4;
  // A 0x1FFFF identifier in the middle ends the run like 0xFFFF.
  EXPECT_EQ(tlvEncodeFields(buf, sizeof buf, &size, 5, 1, &v, 0x1FFFF, 0, nullptr, 6, 1, &v, 0xFFFF), kStatusSuccess);
  EXPECT_EQ(size, 9u);
  EXPECT_EQ(Bytes(buf, buf + 10), (Bytes{0, 0, 0, 0, 5, 0, 1, 0, 9, 0}));
}

TEST(TlvEncodeFields, ShortBufferReportsFullSize) {
  uint8_t buf[10] = {};
  const uint32_t v = 7;
  uint64_t size = 0;
  EXPECT_EQ(tlvEncodeFields(buf, sizeof buf, &size, 1, 4, &v, 2, 4, &v, 0xFFFF), kStatusMoreData);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(buf[0], 1);  // the first field fitted
}

// A list: (3, "a"), (4, ""), (3, "bc").
const Bytes kList = {3, 0, 1, 0, 'a', 4, 0, 0, 0, 3, 0, 2, 0, 'b', 'c'};

TEST(TlvGetField, FirstMatchAndSizeQuery) {
  uint8_t out[8] = {};
  uint64_t length = 0;
  EXPECT_EQ(tlvGetField(kList.data(), kList.size(), 3, out, sizeof out, &length), kStatusSuccess);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(out[0], 'a');

  length = 99;
  EXPECT_EQ(tlvGetField(kList.data(), kList.size(), 3, nullptr, 0, &length), kStatusMoreData);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(tlvGetField(kList.data(), kList.size(), 4, nullptr, 0, &length), kStatusSuccess);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(tlvGetField(kList.data(), kList.size(), 5, out, sizeof out, &length), kStatusNotFound);
  EXPECT_EQ(tlvGetField(kList.data(), 0, 3, out, sizeof out, &length), kStatusNotFound);
}

TEST(TlvGetField, InvalidArguments) {
  uint8_t out[4];
  uint64_t length = 0;
  EXPECT_EQ(tlvGetField(nullptr, 4, 3, out, sizeof out, &length), kStatusInvalidArg);
  EXPECT_EQ(tlvGetField(kList.data(), kList.size(), 3, nullptr, 4, &length), kStatusInvalidArg);
  EXPECT_EQ(tlvGetField(kList.data(), kList.size(), 0xFFFF, out, sizeof out, &length), kStatusInvalidArg);
  EXPECT_EQ(tlvGetField(kList.data(), kList.size(), 3, nullptr, 0, nullptr), kStatusInvalidArg);
}

TEST(TlvGetField, MalformedTail) {
  // Each tail follows the list in a buffer of exactly its size.
  const struct {
    const char* what;
    Bytes tail;
  } tails[] = {
      {"claims 5 bytes, has 1", {9, 0, 5, 0, 'x'}},
      {"claims exactly one byte more than remains", {9, 0, 2, 0, 'x'}},
      {"a header cut short", {9, 0, 1}},
  };
  for (const auto& t : tails) {
    Bytes list = kList;
    list.insert(list.end(), t.tail.begin(), t.tail.end());
    list.shrink_to_fit();
    uint8_t out[8];
    uint64_t length = 0;
    EXPECT_EQ(tlvGetField(list.data(), list.size(), 4, out, sizeof out, &length), kStatusSuccess) << t.what;
    EXPECT_EQ(tlvGetField(list.data(), list.size(), 9, out, sizeof out, &length), kStatusFail) << t.what;
    EXPECT_EQ(tlvGetField(list.data(), list.size(), 1, out, sizeof out, &length), kStatusFail) << t.what;
  }
  uint8_t out[8];
  uint64_t length = 0;
  const Bytes cut = {3, 0, 1};
  EXPECT_EQ(tlvGetField(cut.data(), cut.size(), 3, out, sizeof out, &length), kStatusFail);
}

struct Seen {
  std::vector<uint16_t> ids;
  std::vector<Bytes> values;
  size_t stopAfter = 1000;
};

uint32_t record(uint16_t id, uint16_t length, const uint8_t* value, void* context) {
  auto* seen = static_cast<Seen*>(context);
  seen->ids.push_back(id);
  seen->values.emplace_back(value, value + length);
  return seen->ids.size() < seen->stopAfter ? 1 : 0;
}

TEST(TlvEnumFields, FilterAndEveryField) {
  Seen three;
  EXPECT_EQ(tlvEnumFields(kList.data(), kList.size(), 3, record, &three), kStatusSuccess);
  EXPECT_EQ(three.ids, (std::vector<uint16_t>{3, 3}));
  EXPECT_EQ(three.values[1], (Bytes{'b', 'c'}));

  Seen all;
  EXPECT_EQ(tlvEnumFields(kList.data(), kList.size(), 0xFFFF, record, &all), kStatusSuccess);
  EXPECT_EQ(all.ids, (std::vector<uint16_t>{3, 4, 3}));

  Seen first;
  first.stopAfter = 1;
  EXPECT_EQ(tlvEnumFields(kList.data(), kList.size(), 0xFFFF, record, &first), kStatusSuccess);
  EXPECT_EQ(first.ids.size(), 1u);
}

TEST(TlvEnumFields, MalformedTailAfterCallbacks) {
  // Claims 5 bytes and has 1; claims exactly one byte more than remains (in
  // a buffer of exactly its size).
  for (const Bytes& tail : {Bytes{9, 0, 5, 0, 'x'}, Bytes{9, 0, 2, 0, 'x'}}) {
    Bytes list = kList;
    list.insert(list.end(), tail.begin(), tail.end());
    list.shrink_to_fit();
    Seen seen;
    EXPECT_EQ(tlvEnumFields(list.data(), list.size(), 0xFFFF, record, &seen), kStatusFail);
    EXPECT_EQ(seen.ids.size(), 3u);
  }
  Seen seen;
  EXPECT_EQ(tlvEnumFields(nullptr, 0, 0xFFFF, record, &seen), kStatusSuccess);
  EXPECT_EQ(tlvEnumFields(kList.data(), kList.size(), 0xFFFF, nullptr, &seen), kStatusInvalidArg);
  EXPECT_EQ(tlvEnumFields(nullptr, 3, 0xFFFF, record, &seen), kStatusInvalidArg);
}

TEST(TlvFieldSize, Limits) {
  EXPECT_EQ(tlvFieldSize(0), 4u);
  EXPECT_EQ(tlvFieldSize(65535), 65539u);
  EXPECT_EQ(tlvFieldSize(65536), 0u);
}

TEST(TlvParseField, NeedsFiveBytesAndTheWholeValue) {
  const uint8_t empty[5] = {7, 0, 0, 0, 0xEE};
  uint16_t id = 0;
  uint16_t length = 9;
  const uint8_t* value = nullptr;
  EXPECT_EQ(tlvParseField(empty, 4, &id, &length, &value), kStatusInvalidArg);
  EXPECT_EQ(tlvParseField(empty, 5, &id, &length, &value), kStatusSuccess);
  EXPECT_EQ(id, 7);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(value, empty + 4);

  const uint8_t field[7] = {1, 2, 3, 0, 'a', 'b', 'c'};
  EXPECT_EQ(tlvParseField(field, 6, &id, nullptr, nullptr), kStatusInvalidArg);
  EXPECT_EQ(tlvParseField(field, 7, &id, nullptr, nullptr), kStatusSuccess);
  EXPECT_EQ(id, 0x0201);
  EXPECT_EQ(tlvParseField(field, 7, nullptr, nullptr, nullptr), kStatusInvalidArg);
  EXPECT_EQ(tlvParseField(nullptr, 7, &id, nullptr, nullptr), kStatusInvalidArg);
}

TEST(TlvAppendFieldHeader, WritesHeaderOnly) {
  uint8_t buf[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  uint64_t offset = 2;
  EXPECT_EQ(tlvAppendFieldHeader(buf, sizeof buf, &offset, 0x0102, 300), kStatusSuccess);
  EXPECT_EQ(Bytes(buf, buf + 6), (Bytes{0xEE, 0xEE, 0x02, 0x01, 0x2C, 0x01}));
  EXPECT_EQ(offset, 6u);
  EXPECT_EQ(tlvAppendFieldHeader(buf, sizeof buf, &offset, 1, 1), kStatusMoreData);
  EXPECT_EQ(offset, 10u);
  EXPECT_EQ(tlvAppendFieldHeader(nullptr, 0, &offset, 1, 0), kStatusMoreData);
  EXPECT_EQ(offset, 14u);

  EXPECT_EQ(tlvAppendFieldHeader(buf, sizeof buf, &offset, 0xFFFF, 1), kStatusInvalidArg);
  EXPECT_EQ(tlvAppendFieldHeader(buf, sizeof buf, &offset, 1, 65536), kStatusInvalidArg);
  EXPECT_EQ(tlvAppendFieldHeader(buf, sizeof buf, &offset, 1, 0), kStatusInvalidArg);
  EXPECT_EQ(tlvAppendFieldHeader(nullptr, 4, &offset, 1, 1), kStatusInvalidArg);
  EXPECT_EQ(tlvAppendFieldHeader(nullptr, 0, nullptr, 1, 1), kStatusInvalidArg);
  EXPECT_EQ(offset, 14u);
}

}  // namespace
