#include "base/packet/byte_reads.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using krv::packetbytes::loadBe64;
using krv::packetbytes::storeBe64;

// 64-bit fields (frame timestamps, flow tags) sit at any offset: the most
// significant byte comes first, both halves keep their place, the top bit
// survives, and the bytes around the field are left alone.
TEST(ByteReads, SixtyFourBitFieldsAreBigEndianAtAnyOffset) {
  struct Case {
    uint64_t value;
    Bytes wire;
  } cases[] = {
      {0x0102030405060708, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
      {0x80000000000000FF, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF}},
      {0x00000000FFFFFFFF, {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Bytes buffer(11, 0xEE);
    storeBe64(buffer.data() + 1, c.value);
    EXPECT_EQ(Bytes(buffer.begin() + 1, buffer.begin() + 9), c.wire);
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(buffer[9], 0xEE);
    EXPECT_EQ(loadBe64(buffer.data() + 1), c.value);
  }
}

}  // namespace
