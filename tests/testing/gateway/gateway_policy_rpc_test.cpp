// The gateway's policy RPC codec against hand-written byte vectors: the
// decoders of messages 51, 52, 53 and 79, the answer 80 it builds from its
// table of names, the flush 83, and a malformed run of messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/gateway/gateway_policy_rpc.h"

namespace gateway_policy_rpc_test {

using krv::gateway::GatewayAppDefinition;
using krv::gateway::GatewayProcessStart;
using krv::gateway::PolicyRpcResponder;
using Bytes = std::vector<uint8_t>;

class RecordingSession final : public krv::gateway::GatewaySession {
 public:
  uint32_t clientId() const override { return 7; }
  const uint8_t* clientIdentity() const override { return identity_; }
  Status sendData(const uint8_t* payload, size_t length, bool) override {
    sent.emplace_back(payload, payload + length);
    return kStatusSuccess;
  }
  std::vector<Bytes> sent;

 private:
  uint8_t identity_[32] = {};
};

TEST(GatewayPolicyRpc, DecodesAnApplicationDefinition) {
  const Bytes m51 = {
      0x02, 0x00, 0x00, 0x00,                                      // application id 2
      0x03, 0x00, 0x08, 0x00, 0x04, 0x00, 0x03, 0, 0, 0, 0, 0,    // 3: version low 0x00030004
      0x09, 0x00, 0x08, 0x00, '1', 0, '.', 0, '0', 0, 0, 0,       // 9: "1.0"
      0x05, 0x00, 0x04, 0x00, 'a', 0, 0, 0,                       // 5: "a"
      0x0A, 0x00, 0x08, 0x00, 0x03, 0x01, 0, 0, 0, 0, 0, 0,       // 10: kind 259
  };
  GatewayAppDefinition d;
  ASSERT_TRUE(krv::gateway::decodeAppDefinition(m51.data(), m51.size(), &d));
  EXPECT_EQ(d.applicationId, 2u);
  ASSERT_EQ(d.attributes.size(), 4u);
  EXPECT_EQ(d.number(3), 0x00030004u);
  EXPECT_EQ(d.number(10), 259u);
  EXPECT_EQ(d.text(9), "1.0");
  EXPECT_EQ(d.text(5), "a");
  EXPECT_FALSE(d.number(4).has_value());

  const Bytes cut(m51.begin(), m51.end() - 1);
  EXPECT_FALSE(krv::gateway::decodeAppDefinition(cut.data(), cut.size(), &d));
  Bytes oddText = {2, 0, 0, 0, 5, 0, 3, 0, 'a', 0, 0};  // a text length not a multiple of 4
  EXPECT_FALSE(krv::gateway::decodeAppDefinition(oddText.data(), oddText.size(), &d));
}

TEST(GatewayPolicyRpc, DecodesProcessStartsEndsAndRequests) {
  const Bytes m52 = {0x70, 0x11, 0x01, 0x00, 0x02, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  GatewayProcessStart s;
  ASSERT_TRUE(krv::gateway::decodeProcessStart(m52.data(), m52.size(), &s));
  EXPECT_EQ(s.pid, 70000u);
  EXPECT_EQ(s.applicationId, 2u);
  EXPECT_EQ(s.marker, 0xFFFFFFFFu);
  EXPECT_FALSE(krv::gateway::decodeProcessStart(m52.data(), 11, &s));
  uint32_t pid = 0;
  const Bytes m53 = {0x64, 0, 0, 0};
  ASSERT_TRUE(krv::gateway::decodeProcessEnd(m53.data(), m53.size(), &pid));
  EXPECT_EQ(pid, 100u);
  std::string name;
  const Bytes m79 = {'a', '.', 'b', 0};
  ASSERT_TRUE(krv::gateway::decodeReputationRequest(m79.data(), m79.size(), &name));
  EXPECT_EQ(name, "a.b");
  const Bytes inner = {'a', 0, 'b', 0};
  EXPECT_FALSE(krv::gateway::decodeReputationRequest(inner.data(), inner.size(), &name));
}

TEST(GatewayPolicyRpc, AnswersRequestsFromItsTableAndFlushesOnCommand) {
  PolicyRpcResponder responder;
  krv::gateway::GatewayReputation r;
  r.risk = 60;
  r.ttl = 300;
  r.categories = {5, 9};
  r.categoryGroups = {2};
  responder.setReputation("known.example", r);
  RecordingSession session;
  // Two messages in one payload: a process end and a request.
  const Bytes run = {53, 0, 0, 0, 1, 0, 4, 0, 0x64, 0, 0, 0,
                     79, 0, 0, 0, 2, 0, 14, 0, 'k', 'n', 'o', 'w', 'n', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
  responder.onRpcData(session, run.data(), run.size());
  EXPECT_EQ(responder.messages().size(), 2u);
  EXPECT_EQ(responder.messages(53).size(), 1u);
  ASSERT_EQ(session.sent.size(), 1u);
  const Bytes& m80 = session.sent[0];
  ASSERT_EQ(m80.size(), 8u + 92 + 4 + 14);
  EXPECT_EQ(m80[0], 80);
  EXPECT_EQ(m80[6], 92 + 4 + 14);  // payload length
  const uint8_t* p = m80.data() + 8;
  const Bytes record(p, p + 20);
  const Bytes expected = {92, 0, 0x2C, 0x01, 0, 0, 60, 0, 0, 0, 0, 0, 5, 0, 0, 0, 9, 0, 0, 0};
  EXPECT_EQ(record, expected);
  EXPECT_EQ(p[52], 2);  // first category group
  const Bytes field(p + 92, p + 92 + 4);
  EXPECT_EQ(field, (Bytes{1, 0, 14, 0}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 96)), "known.example");

  ASSERT_EQ(responder.sendFlush(session), kStatusSuccess);
  ASSERT_EQ(session.sent.size(), 2u);
  EXPECT_EQ(session.sent[1], (Bytes{83, 0, 0, 0, 2, 0, 0, 0}));

  const Bytes bad = {51, 0, 0, 0, 1, 0, 40, 0, 1, 2};  // claims 40 bytes, carries 2
  responder.onRpcData(session, bad.data(), bad.size());
  EXPECT_EQ(responder.malformed(), 1u);
  EXPECT_EQ(responder.messages().size(), 2u);
}

}  // namespace gateway_policy_rpc_test
