// The session settings, the policy hand-off and the identifier exchange
// against the test gateway's responder: the client's messages go to the
// gateway as the tunnel would carry them, and the gateway's answers come
// back through the client's message handlers (multipart included).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "session/rpc/rpc_engine_thread.h"
#include "session/rpc/rpc_messages.h"
#include "services/session/client_device.h"
#include "session/device_identifier/device_identifier_unit.h"
#include "session/settings/session_policy.h"
#include "session/settings/session_settings.h"
#include "session/settings/settings_items.h"
#include "session/settings/pushed_settings.h"
#include "core/heap.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/fake_tunnel_protocol.h"
#include "tests/fixtures/policy_image_builder.h"
#include "tests/fixtures/timer_service_test.h"
#include "testing/gateway/gateway_rpc.h"
#include "testing/gateway/gateway_settings_rpc.h"
#include "config/config_store.h"
#include "config/numbered_settings.h"
#include "config/settings_encryption.h"

namespace session_gateway_test {

using krv::gateway::GatewayRpcMessage;
using Bytes = std::vector<uint8_t>;

Status freeCallBlock(void* context, Status) {
  heapFree(context);
  return kStatusSuccess;
}

void runPostedCall(RequestBlock* block) {
  if (block->requestCode != kRpcRequestCall) return;
  RpcCallFunction f;
  uint64_t a, b;
  uint32_t c;
  std::memcpy(&f, block->data, sizeof f);
  std::memcpy(&a, block->data + 8, 8);
  std::memcpy(&b, block->data + 16, 8);
  std::memcpy(&c, block->data + 24, 4);
  f(a, b, c);
  block->completion = freeCallBlock;
  block->completionContext = block;
}

class RecordingSession : public krv::gateway::GatewaySession {
 public:
  uint32_t clientId() const override { return 1; }
  const uint8_t* clientIdentity() const override { return identity; }
  Status sendData(const uint8_t* payload, size_t length, bool) override {
    std::vector<GatewayRpcMessage> m;
    if (failed(krv::gateway::gatewayRpcSplit(payload, length, &m))) return kStatusCheckFailed;
    sent.insert(sent.end(), m.begin(), m.end());
    return kStatusSuccess;
  }
  uint8_t identity[32] = {};
  std::vector<GatewayRpcMessage> sent;
};

struct Completion {
  int calls = 0;
  Status status = 0;
  uint32_t value = 0;
  int order = 0;
};
int g_order = 0;
void record(void* context, Status status, uint32_t value) {
  auto* c = static_cast<Completion*>(context);
  ++c->calls;
  c->status = status;
  c->value = value;
  c->order = ++g_order;
}

krv::gateway::GatewaySettingsOptions gatewayOptions() {
  krv::gateway::GatewaySettingsOptions o;
  o.cookie = {'g', 'w', '-', '1', 0};
  o.settings = {{1053, "20"}, {1208, "10.0.0.53;10.0.0.54"}};
  o.addresses = {{"10.9.0.5", 24}};
  o.dnsServers = {"10.0.0.53", "10.0.0.54"};
  o.policyDocument = "<policy name=\"corp\"/>";
  o.multipartSize = 40;
  return o;
}

class SessionGatewayTest : public krv::testing::TimerServiceTest {
 protected:
  void SetUp() override {
    TimerServiceTest::SetUp();
    core.answer = runPostedCall;
    env.profile->set("corp");
    krv::configSetCurrentSubkey("gw1");
    ASSERT_EQ(krv::configEnsureEncryptionKey(1, 0), kStatusSuccess);
    sessionSettingsResetForTesting();
    sessionPushedSettingsResetForTesting();
    sessionPolicyResetForTesting();
    sessionSettingsRegisterHandlers();
    device.connectionHandle = 7;
    core.currentDevice = &device;
    policy.setCompiledDocuments(krv::testing::PolicyImageBuilder(u"server", 6).build());
    responder.setCloser([this](krv::gateway::GatewaySession&, uint32_t reason) { closedWith = reason; });
    g_order = 0;
  }
  void TearDown() override {
    sessionReleaseUsers(&device);
    core.currentDevice = nullptr;
    rpcDropMultipart(&device);
    sessionSettingsResetForTesting();
    sessionPushedSettingsResetForTesting();
    sessionPolicyResetForTesting();
    TimerServiceTest::TearDown();
  }

  // The client's new messages to the gateway, then the gateway's answers to
  // the client, until both sides are quiet.
  void exchange() {
    for (int round = 0; round < 8; ++round) {
      const auto sent = core.sentMessages();
      const bool quiet = sent.size() == delivered && session.sent.empty();
      for (size_t i = delivered; i < sent.size(); ++i) {
        Bytes bytes;
        ASSERT_EQ(krv::gateway::gatewayRpcEncode({GatewayRpcMessage{sent[i].type, 0, sent[i].sequence, sent[i].payload}},
                                                 &bytes),
                  kStatusSuccess);
        responder.onRpcData(session, bytes.data(), bytes.size());
      }
      delivered = sent.size();
      std::vector<GatewayRpcMessage> answers;
      answers.swap(session.sent);
      for (const GatewayRpcMessage& m : answers) toClient(m);
      if (quiet) return;
    }
  }
  void toClient(const GatewayRpcMessage& m) {
    Bytes bytes;
    ASSERT_EQ(krv::gateway::gatewayRpcEncode({m}, &bytes), kStatusSuccess);
    const uint8_t* payload = bytes.data() + 8;
    const uint32_t length = static_cast<uint32_t>(bytes.size() - 8);
    switch (m.type) {
      case 81: {
        RpcHandlerContext context{nullptr, bytes.data(), bytes.data(), bytes.data() + bytes.size(),
                                  static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(bytes.size())};
        rpcMultipartHandler(&device, &context);
        break;
      }
      case 57:
        sessionHandlePolicy(&device, payload, length);
        break;
      case 2:
        pidHandleOffer(payload, length);
        break;
      case 3:
        pidHandleDeny();
        break;
      default:
        ADD_FAILURE() << "unexpected message " << m.type;
    }
  }
  void connect() {
    device.settingsState = 0;
    sessionRequestSettings(&device, kStatusSuccess);
    exchange();
  }
  std::string storedText(uint16_t id) {
    SecureWideString out;
    if (failed(krv::configGetUserStringAlloc(id, out))) return "<absent>";
    return utf16ToStdString(out.data(), out.size());
  }

  krv::testing::ConfigTestEnv env;
  krv::testing::FakeSessionCore core{krv::testing::FakeSessionCore::Rpc::Inline};
  krv::testing::FakePolicyEngine policy;
  krv::testing::FakeTunnelProtocol tunnel;
  ClientDevice device;
  krv::gateway::SessionSettingsResponder responder{gatewayOptions()};
  RecordingSession session;
  size_t delivered = 0;
  uint32_t closedWith = 0xFFFFFFFFu;  // not closed
};

TEST_F(SessionGatewayTest, AfterConnectTheStoreHoldsThePushAndTheConfigurationIsApplied) {
  connect();
  EXPECT_EQ(device.settingsState, 3u);
  EXPECT_EQ(sessionStoredCookie("Settings"), (Bytes{'g', 'w', '-', '1', 0}));
  EXPECT_EQ(storedText(1053), "20");
  EXPECT_EQ(sessionPushedSettings().disconnectTimeoutMs, 20'000u);
  const SessionSettingsState& st = sessionSettingsState();
  ASSERT_TRUE(st.haveApplied);
  ASSERT_EQ(st.applied.ipCount, 1u);
  EXPECT_EQ(st.applied.ip[0].ipv4.address.addr_b[0], 10);
  EXPECT_EQ(st.applied.ip[0].ipv4.address.addr_b[3], 5);
  EXPECT_EQ(st.applied.ip[0].ipv4.prefix_length, 24);
  ASSERT_EQ(st.applied.dnsCount, 2u);
  EXPECT_EQ(st.applied.dns[1].m_address.ipv4.addr_b[3], 54);
  EXPECT_TRUE(st.serverVersionCurrent);
}

TEST_F(SessionGatewayTest, CookiesAcrossSecondSyncUpgradeAndDynamicUpdate) {
  connect();
  connect();
  ASSERT_EQ(responder.syncRequests().size(), 2u);
  EXPECT_TRUE(responder.syncRequests()[0].cookie.empty());
  EXPECT_EQ(responder.syncRequests()[1].cookie, (Bytes{'g', 'w', '-', '1', 0}));

  const std::u16string older = u"14.0.1";
  krv::configSetWideString(older.data(), static_cast<uint32_t>(older.size()), "LastVersion", "Settings",
                           krv::ConfigScope::ProfileCurrentSubkey);
  connect();
  EXPECT_TRUE(responder.syncRequests()[2].cookie.empty()) << "after an upgrade";

  responder.sendDynamicUpdate(session, 1053, "45");
  exchange();
  EXPECT_EQ(storedText(1053), "45");
  connect();
  const Bytes marker = {'-', '-', 'o', 'v', 'e', 'r', 'w', 'r', 'i', 't', 't', 'e', 'n', ' ', 'b', 'y', ' ', 'd', 'y', 'n',
                        'a', 'm', 'i', 'c', ' ', 's', 'e', 't', 't', 'i', 'n', 'g', 's', ' ', 'u', 'p', 'd', 'a', 't', 'e',
                        '-', '-', 0};
  EXPECT_EQ(responder.syncRequests()[3].cookie, marker);
}

TEST_F(SessionGatewayTest, TheSamePolicyLoadsOnceAndOkOnlyReevaluates) {
  connect();  // the synchronisation's answer brings the document
  exchange();
  EXPECT_EQ(policy.parsedTexts().size(), 1u);
  const uint32_t answers = responder.policyAnswers();
  const uint32_t unchanged = responder.policyUnchanged();
  device.outstandingPolicyRequests = 0;
  ASSERT_EQ(sessionRequestPolicy(&device, "", kDeviceIdentityUser), kStatusSuccess);
  exchange();
  EXPECT_EQ(policy.parsedTexts().size(), 1u);
  EXPECT_EQ(policy.removedTypes().size(), 1u);
  const int triggers = policy.triggerUpdates.load();
  ASSERT_EQ(sessionRequestPolicy(&device, "", kDeviceIdentityUser), kStatusSuccess);
  exchange();
  EXPECT_EQ(responder.policyAnswers() - answers, 2u);
  EXPECT_EQ(responder.policyUnchanged() - unchanged, 2u) << "the client reported the document's hash";
  EXPECT_EQ(policy.parsedTexts().size(), 1u);
  EXPECT_EQ(policy.removedTypes().size(), 1u);
  EXPECT_GT(policy.triggerUpdates.load(), triggers);
}

class IdentifierGatewayTest : public SessionGatewayTest {
 protected:
  void SetUp() override {
    SessionGatewayTest::SetUp();
    PidHooks h;
    h.deviceInformation = [](uint8_t* buffer, uint32_t size) -> uint32_t {
      if (buffer && size >= 8) std::memset(buffer, 0xD1, 8);
      return 8;
    };
    setPidHooks(std::move(h));
    ASSERT_EQ(pidRegisterHandlers(), kStatusSuccess);
    const std::string machine = "machine-1";
    pidSetIdentifier(reinterpret_cast<const uint8_t*>(machine.data()), machine.size());
  }
  void TearDown() override {
    pidClose(50);
    pidDestroy();
    setPidHooks({});
    SessionGatewayTest::TearDown();
  }
};

TEST_F(IdentifierGatewayTest, TheExchangeStoresPidAndBothRequestsGetTheValueLaterFirst) {
  const Bytes offer(32, 0x4B);
  responder.setOffer(offer);
  uint8_t out1[32] = {}, out2[32] = {};
  Completion first, second;
  ASSERT_EQ(pidRequest(out1, record, &first), kStatusPending);
  ASSERT_EQ(pidRequest(out2, record, &second), kStatusPending);
  exchange();
  const auto acceptances = responder.acceptances();
  ASSERT_EQ(acceptances.size(), 1u);
  ASSERT_GE(acceptances[0].size(), 32u);
  EXPECT_EQ(Bytes(acceptances[0].begin(), acceptances[0].begin() + 32), offer);
  ASSERT_EQ(closedWith, 0u) << "an orderly end";
  pidConnectionEnded(closedWith, false);
  uint8_t stored[48];
  uint32_t size = sizeof stored;
  ASSERT_EQ(krv::configGetEncryptedBinary(stored, &size, "PID", nullptr, krv::ConfigScope::Global,
                                          krv::kProtectSetting),
            kStatusSuccess);
  EXPECT_EQ(Bytes(stored, stored + size), offer);
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(first.status, kStatusSuccess);
  EXPECT_EQ(second.status, kStatusSuccess);
  EXPECT_LT(second.order, first.order);
  EXPECT_EQ(Bytes(out1, out1 + 32), offer);
  EXPECT_EQ(Bytes(out2, out2 + 32), offer);
  // The next request is answered from the store.
  uint8_t out3[32] = {};
  Completion third;
  EXPECT_EQ(pidRequest(out3, record, &third), kStatusSuccess);
  EXPECT_EQ(Bytes(out3, out3 + 32), offer);
}

// Ending with reason 161 after the acceptance still makes the offered value
// permanent, but whoever waited for it (the tunnel connection asking for its
// identity) is failed with that reason.
TEST_F(IdentifierGatewayTest, AnEndWithReason161StoresTheValueYetFailsTheWaiters) {
  const Bytes offer(32, 0x5C);
  responder.setOffer(offer);
  responder.setIdentifierEndReason(161);
  uint8_t out[32] = {};
  Completion waiter;
  ASSERT_EQ(pidRequest(out, record, &waiter), kStatusPending);
  exchange();
  ASSERT_EQ(closedWith, 161u);
  pidConnectionEnded(closedWith, false);
  EXPECT_EQ(waiter.calls, 1);
  EXPECT_EQ(waiter.status, static_cast<Status>(0x80000000u));
  EXPECT_EQ(waiter.value, 161u);
  uint8_t stored[48];
  uint32_t size = sizeof stored;
  ASSERT_EQ(krv::configGetEncryptedBinary(stored, &size, "PID", nullptr, krv::ConfigScope::Global,
                                          krv::kProtectSetting),
            kStatusSuccess);
  EXPECT_EQ(Bytes(stored, stored + size), offer);
  // The next connection takes its identity from the store at once.
  uint8_t again[32] = {};
  Completion next;
  EXPECT_EQ(pidRequest(again, record, &next), kStatusSuccess);
  EXPECT_EQ(Bytes(again, again + 32), offer);
}

TEST_F(IdentifierGatewayTest, DenialAndSilence) {
  responder.setIdentifierMode(krv::gateway::GatewayIdentifierMode::kDeny);
  Completion denied;
  uint8_t out[32];
  pidRequest(out, record, &denied);
  exchange();
  EXPECT_EQ(denied.calls, 1);
  EXPECT_EQ(denied.value, kPidReasonDenied);

  pidConnectionEnded(0, false);
  responder.setIdentifierMode(krv::gateway::GatewayIdentifierMode::kSilence);
  Completion silent;
  pidRequest(out, record, &silent);
  exchange();
  EXPECT_EQ(pidState(), kPidStateWaitingForClose);
  advanceMs(60'020);
  EXPECT_EQ(silent.calls, 1);
  EXPECT_EQ(silent.value, kPidReasonTimeout);
}

}  // namespace session_gateway_test
