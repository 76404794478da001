// The gateway's datagram-policy and membership side, pinned by hand-written
// vectors: 70 decoded (IPv4 and IPv6, with the name fields), answered 71 by
// command, 72 answered or withheld, 78 recorded, and malformed messages
// counted.
#include <gtest/gtest.h>

#include <vector>

#include "testing/gateway/gateway_datagram_policy.h"

namespace gateway_datagram_policy_test {

using namespace krv::gateway;
using Bytes = std::vector<uint8_t>;

Bytes tlv4(uint16_t id, uint32_t v) {
  return {static_cast<uint8_t>(id), 0, 4, 0, static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
}

// Policy 0x0102, application 7, UDP 10.8.0.2:5000 -> 192.0.2.7:9000, expiry 3000, port id 1.
Bytes policy4() {
  Bytes m = {2, 0, 17, 0, 0, 0, 0, 0, 0x02, 0x01, 0, 0, 7, 0, 0, 0,
             12, 0, 2, 0, 10, 8, 0, 2, 0x13, 0x88, 0, 0,
             12, 0, 2, 0, 192, 0, 2, 7, 0x23, 0x28, 0, 0};
  for (const Bytes& t : {tlv4(3, 3000), tlv4(9, 1)}) m.insert(m.end(), t.begin(), t.end());
  return m;
}

struct Captured {
  std::vector<std::pair<uint16_t, Bytes>> out;
  GatewayDatagramPolicyServer::Sink sink() {
    return [this](uint16_t t, Bytes p) { out.emplace_back(t, std::move(p)); };
  }
};

TEST(GatewayDatagramPolicy, DecodesSeventyAndAnswersByCommand) {
  Captured c;
  GatewayDatagramPolicyServer server(c.sink());
  const Bytes m = policy4();
  server.onClientMessage(kGwAddDatagramPolicy, m.data(), m.size());
  ASSERT_EQ(c.out.size(), 1u);
  EXPECT_EQ(c.out[0].first, kGwAddDatagramPolicyReply);
  EXPECT_EQ(c.out[0].second, (Bytes{0x02, 0x01, 0, 0, 0, 0, 0, 0}));
  const auto p = server.policies().at(0x0102);
  EXPECT_EQ(p.protocol, 17);
  EXPECT_EQ(p.appId, 7u);
  EXPECT_EQ(p.local.port, 5000);
  EXPECT_EQ(p.remote.port, 9000);
  EXPECT_EQ(p.remote.address[0], 192);
  EXPECT_EQ(p.parameters.at(3), 3000u);
  EXPECT_EQ(p.parameters.at(9), 1u);

  server.setAnswer(GwPolicyAnswer::RefuseRealtime);
  server.onClientMessage(kGwAddDatagramPolicy, m.data(), m.size());
  EXPECT_EQ(c.out[1].second, (Bytes{0x02, 0x01, 0, 0, 0, 0, 0xFF, 0xFF}));
  server.setAnswer(GwPolicyAnswer::Refuse);
  server.onClientMessage(kGwAddDatagramPolicy, m.data(), m.size());
  EXPECT_EQ(c.out[2].second, (Bytes{0x02, 0x01, 0, 0, 0xFF, 0xFF, 0, 0}));
}

TEST(GatewayDatagramPolicy, DecodesAnIpv6PolicyWithItsName) {
  Bytes m = {23, 0, 6, 0, 3, 0, 0, 0, 5, 0, 0, 0, 9, 0, 0, 0};
  const Bytes end6 = {24, 0, 23, 0, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0x01, 0xBB, 0, 0};
  m.insert(m.end(), end6.begin(), end6.end());
  m.insert(m.end(), end6.begin(), end6.end());
  const Bytes name = {17, 0, 4, 0, 'a', '.', 'b', 0, 18, 0, 24, 0};
  m.insert(m.end(), name.begin(), name.end());
  m.insert(m.end(), end6.begin(), end6.end());
  GwDatagramPolicy d;
  ASSERT_EQ(gwDecodeDatagramPolicy(m.data(), m.size(), &d), kStatusSuccess);
  EXPECT_EQ(d.family, 23);
  EXPECT_EQ(d.type, 3);
  EXPECT_EQ(d.hostName, "a.b");
  EXPECT_EQ(d.resolved.port, 443);
  EXPECT_EQ(d.resolved.address[15], 7);
}

TEST(GatewayDatagramPolicy, MalformedMessagesAreCountedAndUnanswered) {
  Captured c;
  GatewayDatagramPolicyServer server(c.sink());
  Bytes cut = policy4();
  cut.resize(cut.size() - 1);
  Bytes badName = policy4();
  const Bytes unterminated = {17, 0, 2, 0, 'a', 'b'};
  badName.insert(badName.end(), unterminated.begin(), unterminated.end());
  Bytes wrongSize = policy4();
  wrongSize[16] = 24;
  for (const Bytes* m : {&cut, &badName, &wrongSize}) server.onClientMessage(kGwAddDatagramPolicy, m->data(), m->size());
  const uint8_t shortCancel[3] = {1, 0, 0};
  server.onClientMessage(kGwCancelDatagramPolicy, shortCancel, sizeof shortCancel);
  const uint8_t badReport[6] = {2, 0, 1, 0, 0, 0};
  server.onClientMessage(kGwMulticastMembership, badReport, sizeof badReport);
  EXPECT_EQ(server.malformed(), 5u);
  EXPECT_TRUE(c.out.empty());
}

TEST(GatewayDatagramPolicy, CancelIsAnsweredOrWithheld) {
  Captured c;
  GatewayDatagramPolicyServer server(c.sink());
  const uint8_t cancel[4] = {0x02, 0x01, 0, 0};
  server.onClientMessage(kGwCancelDatagramPolicy, cancel, 4);
  ASSERT_EQ(c.out.size(), 1u);
  EXPECT_EQ(c.out[0], (std::pair<uint16_t, Bytes>{kGwCancelDatagramPolicyReply, {0x02, 0x01, 0, 0, 0, 0}}));
  server.setWithholdCancelReplies(true);
  server.onClientMessage(kGwCancelDatagramPolicy, cancel, 4);
  EXPECT_EQ(c.out.size(), 1u);
  server.releaseCancelReplies();
  EXPECT_EQ(c.out.size(), 2u);
  EXPECT_EQ(server.cancelled().size(), 2u);
}

TEST(GatewayDatagramPolicy, PolicyRepliesAreWithheldUntilReleasedAndKeepTheirOrder) {
  Captured c;
  GatewayDatagramPolicyServer server(c.sink());
  const Bytes first = policy4();
  Bytes second = policy4();
  second[8] = 0x03;  // policy 0x0103
  server.setWithholdPolicyReplies(true);
  server.onClientMessage(kGwAddDatagramPolicy, first.data(), first.size());
  server.setAnswer(GwPolicyAnswer::RefuseRealtime);
  server.onClientMessage(kGwAddDatagramPolicy, second.data(), second.size());
  EXPECT_TRUE(c.out.empty());
  EXPECT_EQ(server.policies().size(), 2u);  // recorded at once; only the answer waits
  server.releasePolicyReplies();
  ASSERT_EQ(c.out.size(), 2u);
  EXPECT_EQ(c.out[0], (std::pair<uint16_t, Bytes>{kGwAddDatagramPolicyReply, {0x02, 0x01, 0, 0, 0, 0, 0, 0}}));
  EXPECT_EQ(c.out[1], (std::pair<uint16_t, Bytes>{kGwAddDatagramPolicyReply, {0x03, 0x01, 0, 0, 0, 0, 0xFF, 0xFF}}));
  server.releasePolicyReplies();
  EXPECT_EQ(c.out.size(), 2u);  // each is sent once
}

TEST(GatewayDatagramPolicy, RecordsMembershipReports) {
  GatewayDatagramPolicyServer server([](uint16_t, Bytes) {});
  const Bytes v4 = {2, 0, 2, 0, 1, 0, 0, 0, 12, 0, 2, 0, 239, 1, 2, 3, 0, 0, 0, 0,
                    2, 0, 0, 0, 12, 0, 2, 0, 239, 1, 2, 4, 0, 0, 0, 0};
  server.onClientMessage(kGwMulticastMembership, v4.data(), v4.size());
  const auto r = server.memberships();
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].entries.size(), 2u);
  EXPECT_EQ(r[0].entries[0].first, 1u);
  EXPECT_EQ(r[0].entries[1].first, 2u);
  EXPECT_EQ(r[0].entries[1].second.address[3], 4);
}

}  // namespace gateway_datagram_policy_test
