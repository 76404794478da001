// The gateway's binding layer against hand-written bytes.
#include "testing/gateway/auth/gateway_auth.h"

#include <gtest/gtest.h>

namespace gateway_auth_test {

using krv::gateway::Bytes;
using krv::gateway::GwAuthMessage;
using krv::gateway::GwSecurityHeader;

TEST(GatewayAuthCodecTest, BodiesAsTheServerReadsThem) {
  // head 19, SMR version {16, 8, 5, 19}, in-range test {42, 4}.
  const Bytes body{0x13, 0, 0, 0, 0x10, 0, 0x08, 0, 0x05, 0, 0x13, 0, 0x2A, 0, 0x04, 0};
  auto m = krv::gateway::gwAuthDecodeBody(body);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->head, 19u);
  ASSERT_EQ(m->attributes.size(), 2u);
  EXPECT_EQ(m->attributes[0].type, 16);
  EXPECT_EQ(m->attributes[0].value, (Bytes{5, 0, 19, 0}));
  EXPECT_EQ(m->attributes[1].type, 42);
  EXPECT_TRUE(m->attributes[1].value.empty());
  EXPECT_EQ(krv::gateway::gwAuthEncodeBody(*m), body);

  struct Case {
    const char* what;
    Bytes bytes;
    bool ok;
    size_t attributes;
  };
  Bytes nineteen{0, 0, 0, 0}, eighteen{0, 0, 0, 0};
  for (int i = 0; i < 19; ++i) nineteen.insert(nineteen.end(), {0x2A, 0, 4, 0});
  for (int i = 0; i < 18; ++i) eighteen.insert(eighteen.end(), {0x2A, 0, 4, 0});
  const Case cases[] = {
      {"head only", {0, 0, 0, 0}, false, 0},
      {"trailing three bytes", {0, 0, 0, 0, 0x2A, 0, 4, 0, 1, 2, 3}, true, 1},
      {"length 3", {0, 0, 0, 0, 0x2A, 0, 3, 0}, false, 0},
      {"length past the end", {0, 0, 0, 0, 0x2A, 0, 9, 0, 1}, false, 0},
      {"end attribute", {0, 0, 0, 0, 0x2A, 0, 4, 0, 0, 0, 4, 0, 0x13, 0, 2, 0}, true, 1},
      {"18 attributes", eighteen, true, 18},
      {"19 attributes", nineteen, false, 0},
  };
  for (const Case& c : cases) {
    auto d = krv::gateway::gwAuthDecodeBody(c.bytes);
    EXPECT_EQ(d.has_value(), c.ok) << c.what;
    if (d) {
      EXPECT_EQ(d->attributes.size(), c.attributes) << c.what;
    }
  }
}

TEST(GatewayAuthCodecTest, SecurityHeaders) {
  const Bytes signedHeader{0x04, 0x01, 0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 0, 0, 0x2A, 0, 0x04, 0};
  auto h = krv::gateway::gwAuthDecodeHeader(signedHeader);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->flag, 1u);
  EXPECT_EQ(h->signature, (Bytes{0xAA, 0xBB, 0xCC, 0xDD}));
  EXPECT_EQ(h->message, (Bytes{0, 0, 0, 0, 0x2A, 0, 0x04, 0}));
  EXPECT_EQ(krv::gateway::gwAuthEncodeHeader(*h), signedHeader);
  // K + 6 not below the length: no message.
  EXPECT_FALSE(krv::gateway::gwAuthDecodeHeader(Bytes{0x02, 0x01, 0xAA, 0xBB, 0, 0, 0, 0}));
  EXPECT_FALSE(krv::gateway::gwAuthDecodeHeader(Bytes{0x00}));
  EXPECT_TRUE(krv::gateway::gwAuthDecodeHeader(Bytes{0x00, 0x00, 0, 0, 0, 0, 0x2A}));
}

TEST(GatewayAuthPeerTest, DeliveryReportsInOrder) {
  krv::gateway::GatewayBindingPeer peer;
  EXPECT_TRUE(peer.takeClientHeader(Bytes{0, 0, 0, 0, 0, 0, 0x2B, 0, 4, 0}, 7));
  EXPECT_TRUE(peer.takeClientHeader(Bytes{0, 0, 0, 0, 0, 0, 0x02, 0x40, 6, 0, 0, 0}, 8));
  EXPECT_FALSE(peer.takeClientHeader(Bytes{0, 0, 0, 0, 0, 0, 0x2B, 0, 9, 0}, 9));  // malformed: no report
  const auto reports = peer.takeDeliveryReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].messageId, 43u);
  EXPECT_EQ(reports[0].sequence, 7u);
  EXPECT_EQ(reports[1].messageId, 0x4002u);
  EXPECT_TRUE(peer.takeDeliveryReports().empty());
  GwAuthMessage reply;
  reply.attributes.push_back({42, {}});
  EXPECT_EQ(peer.makeHeader(reply, 1), (Bytes{0, 0, 0, 0, 0, 0, 0x2A, 0, 4, 0}));
}

}  // namespace gateway_auth_test
