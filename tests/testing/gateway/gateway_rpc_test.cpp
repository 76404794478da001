#include "testing/gateway/gateway_rpc.h"

#include <gtest/gtest.h>

#include <vector>

namespace gateway_rpc_test {

using krv::gateway::GatewayRpcMessage;

// Two messages in one payload: type 0x0054 sequence 0x0102 with "AB", then
// type 0x003C sequence 3 with nothing.
const std::vector<uint8_t> kTwoMessages = {0x54, 0x00, 0x00, 0x00, 0x02, 0x01, 0x02, 0x00, 'A', 'B',
                                           0x3C, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};

TEST(GatewayRpcTest, SplitsAndEncodesSeveralMessagesPerPayload) {
  std::vector<GatewayRpcMessage> messages;
  ASSERT_EQ(krv::gateway::gatewayRpcSplit(kTwoMessages.data(), kTwoMessages.size(), &messages), kStatusSuccess);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].type, 0x54);
  EXPECT_EQ(messages[0].sequence, 0x0102);
  EXPECT_EQ(messages[0].payload, (std::vector<uint8_t>{'A', 'B'}));
  EXPECT_EQ(messages[1].type, 0x3C);
  EXPECT_TRUE(messages[1].payload.empty());
  std::vector<uint8_t> encoded;
  ASSERT_EQ(krv::gateway::gatewayRpcEncode(messages, &encoded), kStatusSuccess);
  EXPECT_EQ(encoded, kTwoMessages);
}

TEST(GatewayRpcTest, RefusesLengthsPastThePayloadAndLeftoverBytes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {{"length past the end", {0x54, 0, 0, 0, 1, 0, 0x03, 0x00, 'A', 'B'}},
               {"leftover bytes", {0x54, 0, 0, 0, 1, 0, 0, 0, 0xEE}},
               {"a cut header", {0x54, 0, 0}}};
  for (const Case& c : cases) {
    std::vector<GatewayRpcMessage> messages;
    EXPECT_EQ(krv::gateway::gatewayRpcSplit(c.bytes.data(), c.bytes.size(), &messages), kStatusCheckFailed)
        << c.name;
    EXPECT_TRUE(messages.empty()) << c.name;
  }
}

TEST(GatewayRpcTest, MultipartPartsCarryIdTypeTotalOffsetAndLength) {
  GatewayRpcMessage inner;
  inner.type = 84;
  inner.sequence = 9;
  inner.payload = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // 20 bytes with its header
  const auto parts = krv::gateway::gatewayRpcMultipart(0x0707, inner, 12, 40);
  ASSERT_EQ(parts.size(), 2u);
  const std::vector<uint8_t> first = {0x07, 0x07, 84, 0,  20, 0, 0, 0, 0,  0, 0, 0, 12, 0, 0, 0,
                                      84,   0,    0,  0,  9,  0, 12, 0, 1, 2, 3, 4};
  const std::vector<uint8_t> second = {0x07, 0x07, 84, 0, 20, 0, 0, 0, 12, 0, 0, 0, 8, 0, 0, 0,
                                       5,    6,    7,  8, 9,  10, 11, 12};
  EXPECT_EQ(parts[0].type, 81);
  EXPECT_EQ(parts[0].sequence, 40);
  EXPECT_EQ(parts[0].payload, first);
  EXPECT_EQ(parts[1].sequence, 41);
  EXPECT_EQ(parts[1].payload, second);
}

}  // namespace gateway_rpc_test
