#include "testing/gateway/gateway_settings_rpc.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "transport/frame/hvx_control_block.h"
#include "testing/gateway/gateway_rpc.h"

namespace gateway_settings_rpc_test {

using krv::gateway::GatewayRpcMessage;
using Bytes = std::vector<uint8_t>;

class RecordingSession : public krv::gateway::GatewaySession {
 public:
  uint32_t clientId() const override { return 1; }
  const uint8_t* clientIdentity() const override { return identity; }
  Status sendData(const uint8_t* payload, size_t length, bool) override {
    std::vector<GatewayRpcMessage> m;
    EXPECT_EQ(krv::gateway::gatewayRpcSplit(payload, length, &m), kStatusSuccess);
    sent.insert(sent.end(), m.begin(), m.end());
    return kStatusSuccess;
  }
  uint8_t identity[32] = {};
  std::vector<GatewayRpcMessage> sent;
};

Bytes message(uint16_t type, const Bytes& payload) {
  Bytes out;
  EXPECT_EQ(krv::gateway::gatewayRpcEncode({GatewayRpcMessage{type, 0, 0, payload}}, &out), kStatusSuccess);
  return out;
}

TEST(GatewaySettings, BuildersMatchHandWrittenBytes) {
  EXPECT_EQ(krv::gateway::gatewaySettingsItem(2, 0x041D, {'2', '0', 0}),
            (Bytes{0x02, 0x00, 0x1D, 0x04, 0x03, 0x00, 0x00, 0x00, '2', '0', 0}));
  krv::gateway::GatewaySettingsOptions o;
  o.cookie = {'c', 0};
  o.addresses = {{"10.9.0.5", 24}};
  o.dnsServers = {"10.0.0.53"};
  o.version[0] = 2, o.version[1] = 8, o.version[2] = 10, o.version[3] = 80, o.version[4] = 3;
  const Bytes expected = {
      0x01, 0, 0, 0, 0x02, 0, 0, 0, 'c', 0,                                           // cookie
      0x0E, 0, 0, 0, 0x0C, 0, 0, 0, 0, 0, 0, 0, 10, 9, 0, 5, 24, 0, 0, 0,              // item 14
      0x0A, 0, 0, 0, 0x06, 0, 0, 0, 6, 0, 10, 0, 0, 53,                                // item 10
      0x0D, 0, 0, 0, 0x0C, 0, 0, 0, 0, 0, 2, 0, 8, 0, 10, 0, 80, 0, 3, 0,              // item 13
  };
  EXPECT_EQ(krv::gateway::gatewayBuildSettingsPush(o), expected);
  EXPECT_EQ(krv::gateway::gatewayBuildPolicyAnswer(0x3039, "!OK"), (Bytes{0x39, 0x30, 0, 0, '!', 'O', 'K', 0}));
}

// The pushed domains: option 15 names the first, option 119 lists them all
// in DNS wire form; the push carries them as the DHCPv4 options item.
TEST(GatewaySettings, DomainsArePushedAsDhcpOptions) {
  EXPECT_EQ(krv::gateway::gatewayDomainOptions({}), Bytes{});
  Bytes options = krv::gateway::gatewayDomainOptions({"corp.test", "lab"});
  EXPECT_EQ(options, (Bytes{15, 9, 'c', 'o', 'r', 'p', '.', 't', 'e', 's', 't',                  // option 15
                            119, 16, 4, 'c', 'o', 'r', 'p', 4, 't', 'e', 's', 't', 0, 3, 'l', 'a', 'b', 0}));

  // A list longer than one option goes on in a second option 119.
  const std::vector<std::string> many(20, "abcdefghijklmno.test");  // 22 bytes each in wire form
  options = krv::gateway::gatewayDomainOptions(many);
  const size_t second = 2 + 20 + 2 + 255;
  ASSERT_EQ(options.size(), second + 2 + 20 * 22 - 255);
  EXPECT_EQ(options[22], 119);
  EXPECT_EQ(options[23], 255);
  EXPECT_EQ(options[second], 119);
  EXPECT_EQ(options[second + 1], 20 * 22 - 255);

  krv::gateway::GatewaySettingsOptions o;
  o.cookie = {'c', 0};
  o.domains = {"corp.test"};
  const Bytes push = krv::gateway::gatewayBuildSettingsPush(o);
  const Bytes item = krv::gateway::gatewaySettingsItem(12, 0, krv::gateway::gatewayDomainOptions(o.domains));
  EXPECT_NE(std::search(push.begin(), push.end(), item.begin(), item.end()), push.end());
}

// The server address list goes as a control block whose one settings item
// holds a record of setting 0x801 with the text, as the client reads it.
TEST(GatewaySettings, TheServerAddressListIsOneSettingsRecordInAControlBlock) {
  const std::string text = "<S><IPL>10.201.0.1:5008</IPL></S>";
  const std::vector<uint8_t> block = krv::gateway::gatewayServerAddressListBlock(text);
  HvxControlBlock opened{};
  ASSERT_EQ(hvxControlBlockOpen(block.data(), block.size(), &opened), kStatusSuccess);
  HvxControlCursor cursor;
  hvxControlCursorInit(&cursor, opened);
  HvxControlItem item;
  ASSERT_TRUE(hvxControlCursorNext(&cursor, &item));
  EXPECT_EQ(item.type, kHvxControlSettings);
  ASSERT_EQ(item.valueLength, 16 + text.size());
  const uint8_t* r = item.value;
  const uint32_t dataLength = r[0] | r[1] << 8 | r[2] << 16 | static_cast<uint32_t>(r[3]) << 24;
  EXPECT_EQ(dataLength, text.size());
  EXPECT_EQ(r[4], 1);  // one entry
  EXPECT_EQ(std::vector<uint8_t>(r + 8, r + 16),
            (std::vector<uint8_t>{0, 0, 0x08, 0x01, 0, 0, 0, static_cast<uint8_t>(text.size())}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 16), text.size()), text);
  EXPECT_FALSE(hvxControlCursorNext(&cursor, &item));
  EXPECT_TRUE(krv::gateway::gatewayServerAddressListBlock(std::string(0xFFFF, 'x')).empty()) << "too long for one item";
}

TEST(GatewaySettings, SyncRequestSections) {
  Bytes p = {3, 0, 0, 0, 1, 0, 0, 0, 16, 0};
  p.insert(p.end(), 16, 0x11);
  p.insert(p.end(), {2, 0, 0, 0, 16, 0});
  p.insert(p.end(), 16, 0x22);
  p.insert(p.end(), {3, 0, 0, 0, 2, 0, 'c', 0});
  krv::gateway::GatewaySyncRequest r;
  ASSERT_TRUE(krv::gateway::gatewayParseSyncRequest(p, &r));
  EXPECT_EQ(r.digest, Bytes(16, 0x11));
  EXPECT_EQ(r.policyHash, Bytes(16, 0x22));
  EXPECT_EQ(r.cookie, (Bytes{'c', 0}));
  p.pop_back();
  EXPECT_FALSE(krv::gateway::gatewayParseSyncRequest(p, &r));
}

TEST(GatewaySettings, AnswersSyncPolicyAndIdentifierMessages) {
  krv::gateway::GatewaySettingsOptions o;
  o.policyDocument = "<policy/>";
  o.multipartSize = 16;
  krv::gateway::SessionSettingsResponder responder(o);
  RecordingSession session;
  Bytes sync = {3, 0, 0, 0, 1, 0, 0, 0, 16, 0};
  sync.insert(sync.end(), 16, 0);
  sync.insert(sync.end(), {2, 0, 0, 0, 16, 0});
  sync.insert(sync.end(), 16, 0);
  sync.insert(sync.end(), {3, 0, 0, 0, 0, 0});
  const Bytes m35 = message(35, sync);
  responder.onRpcData(session, m35.data(), m35.size());
  ASSERT_GT(session.sent.size(), 2u) << "the push comes in several parts";
  for (size_t i = 0; i + 1 < session.sent.size(); ++i) EXPECT_EQ(session.sent[i].type, 81);
  // Then the policy for the hash the synchronisation named (not the document's).
  EXPECT_EQ(session.sent.back().type, 57);
  EXPECT_EQ(session.sent.back().payload,
            krv::gateway::gatewayBuildPolicyAnswer(krv::gateway::kGatewayDeviceUser, "<policy/>"));
  ASSERT_EQ(responder.syncRequests().size(), 1u);

  session.sent.clear();
  Bytes request = {0x39, 0x30, 0, 0};
  request.insert(request.end(), 16, 0);
  const Bytes m56 = message(56, request);
  responder.onRpcData(session, m56.data(), m56.size());
  ASSERT_EQ(session.sent.size(), 1u);
  EXPECT_EQ(session.sent[0].type, 57);
  EXPECT_EQ(session.sent[0].payload, krv::gateway::gatewayBuildPolicyAnswer(0x3039, "<policy/>"));

  uint32_t closedWith = 0xFFFFFFFFu;  // not closed
  responder.setCloser([&](krv::gateway::GatewaySession&, uint32_t reason) { closedWith = reason; });
  session.sent.clear();
  const Bytes m1 = message(1, Bytes(64, 0));
  responder.onRpcData(session, m1.data(), m1.size());
  ASSERT_EQ(session.sent.size(), 1u);
  EXPECT_EQ(session.sent[0].type, 2);
  EXPECT_EQ(session.sent[0].payload.size(), 32u);
  const Bytes m4 = message(4, Bytes(52, 0));
  responder.onRpcData(session, m4.data(), m4.size());
  EXPECT_EQ(closedWith, 0u);
  responder.setIdentifierMode(krv::gateway::GatewayIdentifierMode::kDeny);
  session.sent.clear();
  responder.onRpcData(session, m1.data(), m1.size());
  ASSERT_EQ(session.sent.size(), 1u);
  EXPECT_EQ(session.sent[0].type, 3);
  const Bytes junk = {1, 2, 3};
  responder.onRpcData(session, junk.data(), junk.size());
  EXPECT_EQ(responder.malformed(), 1u);
}

// A policy replaced during the session: the program sends the returned 57
// unasked, and later requests are answered from the new document ("!OK"
// only for a client holding the new one).
TEST(GatewaySettings, AReplacedPolicyIsPushedAndAnswersLaterRequests) {
  krv::gateway::GatewaySettingsOptions o;
  o.policyDocument = "<policy name=\"old\"/>";
  krv::gateway::SessionSettingsResponder responder(o);
  const std::string next = "<policy name=\"new\"/>";
  std::vector<GatewayRpcMessage> pushed;
  const Bytes bytes = responder.replacePolicy(next);
  ASSERT_EQ(krv::gateway::gatewayRpcSplit(bytes.data(), bytes.size(), &pushed), kStatusSuccess);
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].type, 57);
  EXPECT_EQ(pushed[0].payload, krv::gateway::gatewayBuildPolicyAnswer(krv::gateway::kGatewayDeviceUser, next));

  RecordingSession session;
  const auto request = [&](const std::string& held) {
    Bytes r = {0, 0, 0, 0};
    Bytes digest(16);
    unsigned int n = 0;
    const std::string hashed = held + std::string(1, '\0');
    EVP_Digest(hashed.data(), hashed.size(), digest.data(), &n, EVP_md5(), nullptr);
    r.insert(r.end(), digest.begin(), digest.end());
    const Bytes m56 = message(56, r);
    session.sent.clear();
    responder.onRpcData(session, m56.data(), m56.size());
    return session.sent.size() == 1 ? session.sent[0].payload : Bytes();
  };
  EXPECT_EQ(request(o.policyDocument), krv::gateway::gatewayBuildPolicyAnswer(0, next));
  EXPECT_EQ(request(next), krv::gateway::gatewayBuildPolicyAnswer(0, "!OK"));
  EXPECT_EQ(responder.policyUnchanged(), 1u);
}

}  // namespace gateway_settings_rpc_test
