#include "session/settings/session_settings.h"

#include <gtest/gtest.h>

#include <cstring>

#include "session/rpc/rpc_engine_thread.h"
#include "services/session/client_device.h"
#include "session/connect/session_connect.h"
#include "session/disconnect_reasons.h"
#include "services/session/session_policy_state.h"
#include "session/settings/pushed_settings.h"
#include "session/settings/session_policy.h"
#include "session/settings/settings_events.h"
#include "session/settings/settings_items.h"
#include "base/ip/address_text.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/fake_diags_notifications.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/policy_image_builder.h"
#include "config/config_store.h"
#include "config/numbered_settings.h"
#include "config/settings_encryption.h"

namespace session_settings_test {

namespace ev = krv::settingsev;
using Bytes = std::vector<uint8_t>;
using krv::ConfigScope;

Bytes item(uint16_t type, uint16_t id, const Bytes& data) {
  Bytes out = {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(id),
               static_cast<uint8_t>(id >> 8)};
  const uint32_t n = static_cast<uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}
Bytes text(const char* s) { return Bytes(s, s + std::strlen(s) + 1); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes address4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t prefix) {
  return {0, 0, 0, 0, a, b, c, d, prefix, 0, 0, 0};
}
Bytes dns4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {0, 0, a, b, c, d}; }
Bytes version(uint16_t pmaj, uint16_t pmin, uint16_t vmaj, uint16_t vmin) {
  Bytes r(12, 0);
  const uint16_t f[4] = {pmaj, pmin, vmaj, vmin};
  for (int i = 0; i < 4; ++i) {
    r[2 + 2 * i] = static_cast<uint8_t>(f[i]);
    r[3 + 2 * i] = static_cast<uint8_t>(f[i] >> 8);
  }
  return r;
}

// The cookie section at the end of a message 35 payload.
Bytes cookieOf(const Bytes& sync) {
  if (sync.size() < 54) return {};
  return Bytes(sync.begin() + 54, sync.end());
}

class SessionSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.profile->set("corp");
    krv::configSetCurrentSubkey("gw1");
    ASSERT_EQ(krv::configEnsureEncryptionKey(1, 0), kStatusSuccess);
    sessionSettingsResetForTesting();
    sessionPushedSettingsResetForTesting();
    sessionPolicyResetForTesting();
    device.connectionHandle = 7;
    core.currentDevice = &device;
  }
  void TearDown() override {
    sessionReleaseUsers(&device);
    core.currentDevice = nullptr;
    sessionSettingsResetForTesting();
    sessionPushedSettingsResetForTesting();
    sessionPolicyResetForTesting();
  }

  Bytes sync() {
    device.settingsState = 0;
    core.clearSentMessages();
    sessionRequestSettings(&device, kStatusSuccess);
    const auto sent = core.sentMessages(kRpcMsgSettingsSync);
    return sent.empty() ? Bytes{} : sent.back().payload;
  }
  void push(const Bytes& items) {
    EXPECT_EQ(sessionHandleSettingsPush(&device, items.data(), static_cast<uint32_t>(items.size())), kStatusSuccess);
  }
  Bytes standardPush(const char* cookie = "cookie-1") {
    return cat({item(kItemCookie, 0, text(cookie)), item(kItemSetting, 1053, text("20")),
                item(kItemSetting, 1318, text("3")), item(kItemSetting, 1208, text("10.0.0.53;10.0.0.54")),
                item(kItemAddress4, 0, address4(10, 9, 0, 5, 24)), item(kItemDns4, 0, dns4(10, 0, 0, 53)),
                item(kItemServerVersion, 0, version(2, 8, 10, 80))});
  }
  std::string storedText(uint16_t id) {
    SecureWideString out;
    if (failed(krv::configGetUserStringAlloc(id, out))) return "<absent>";
    return utf16ToStdString(out.data(), out.size());
  }

  krv::testing::ConfigTestEnv env;
  krv::testing::FakeSessionCore core{krv::testing::FakeSessionCore::Rpc::Inline};
  krv::testing::FakePolicyEngine policy;
  ClientDevice device;
};

TEST_F(SessionSettingsTest, FirstSyncIsFreshThenAPushIsStoredAppliedAndTheNextSyncCarriesItsCookie) {
  const Bytes first = sync();
  ASSERT_EQ(first.size(), 54u);
  EXPECT_EQ(cookieOf(first), Bytes{});
  EXPECT_EQ(device.settingsState, 1u);
  EXPECT_EQ(device.outstandingPolicyRequests, 1u);

  krv::testing::EventCapture capture;
  push(standardPush());
  EXPECT_EQ(device.settingsState, 3u);
  EXPECT_EQ(sessionStoredCookie("Settings"), text("cookie-1"));
  EXPECT_EQ(storedText(1053), "20");
  // The applier ran over the stored table.
  const SessionPushedSettings& s = sessionPushedSettings();
  EXPECT_EQ(s.disconnectTimeoutMs, 20'000u);
  EXPECT_EQ(s.tcpProxyMode, 0u) << "a pushed 3 counts as 0";
  SecureString dnsText;
  silSockAddressFormat(&s.defaultPopDnsServer, &dnsText, 0);
  EXPECT_NE(std::string(dnsText.c_str()).find("10.0.0.53"), std::string::npos) << dnsText.c_str();
  // The network configuration is applied and kept.
  const SessionSettingsState& st = sessionSettingsState();
  ASSERT_TRUE(st.haveApplied);
  EXPECT_EQ(st.applied.ipCount, 1u);
  EXPECT_EQ(st.applied.dnsCount, 1u);
  EXPECT_TRUE(st.serverVersionCurrent);
  EXPECT_TRUE(s.serverMulticastCapable) << "the multicast proxies read the same version check";
  const auto stored = krv::configCopyBinary("VirtualAddress", nullptr, ConfigScope::ProfileState);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), 2936u);
  EXPECT_EQ(std::memcmp(stored->data(), &st.applied, 2936), 0);
  EXPECT_EQ(capture.count(ev::EV_ZAN_NO_DNS_SERVERS), 0u);
  bool notified29 = false;
  for (const auto& n : core.notifications()) notified29 |= n.first == 29;
  EXPECT_TRUE(notified29);

  EXPECT_EQ(cookieOf(sync()), text("cookie-1"));
}

TEST_F(SessionSettingsTest, AfterAnUpgradeTheCookieIsEmpty) {
  sync();
  push(standardPush());
  const std::u16string older = u"14.0.1";
  krv::configSetWideString(older.data(), static_cast<uint32_t>(older.size()), "LastVersion", "Settings",
                           ConfigScope::ProfileCurrentSubkey);
  EXPECT_EQ(cookieOf(sync()), Bytes{});
  EXPECT_TRUE(sessionStoredCookie("Settings").empty());
}

TEST_F(SessionSettingsTest, ADynamicUpdateOverwritesTheCookiesUnlessTheSettingKeepsThem) {
  sync();
  push(standardPush());
  const Bytes userPush = cat({item(kItemCookie, 0, text("user-cookie")), item(kItemSetting, 1041, text("1"))});
  ASSERT_EQ(sessionHandleUserSettingsPush(&device, userPush.data(), static_cast<uint32_t>(userPush.size())),
            kStatusSuccess);
  EXPECT_EQ(sessionStoredCookie("UserSettings"), text("user-cookie"));

  const Bytes keeps = item(kItemSetting, 24875, text("token"));
  sessionHandleDynamicSettings(&device, keeps.data(), static_cast<uint32_t>(keeps.size()));
  EXPECT_EQ(sessionStoredCookie("Settings"), text("cookie-1"));

  krv::testing::EventCapture capture;
  const Bytes update = item(kItemSetting, 1041, text("0"));
  sessionHandleDynamicSettings(&device, update.data(), static_cast<uint32_t>(update.size()));
  const Bytes marker = text("--overwritten by dynamic settings update--");
  ASSERT_EQ(marker.size(), 43u);
  EXPECT_EQ(sessionStoredCookie("Settings"), marker);
  EXPECT_EQ(sessionStoredCookie("UserSettings"), marker);
  EXPECT_TRUE(capture.reported(ev::EV_ZAN_SETTINGS_DYNAMIC_UPDATE_ONE, uint32_t{1041}));
  EXPECT_EQ(cookieOf(sync()), marker);
}

TEST_F(SessionSettingsTest, APushWithoutDnsServersIsReportedAndStillApplied) {
  sync();
  krv::testing::EventCapture capture;
  push(cat({item(kItemCookie, 0, text("c")), item(kItemAddress4, 0, address4(10, 9, 0, 5, 24))}));
  EXPECT_EQ(capture.count(ev::EV_ZAN_NO_DNS_SERVERS), 1u);
  EXPECT_EQ(device.settingsState, 3u);
  EXPECT_EQ(sessionSettingsState().applied.ipCount, 1u);
}

TEST_F(SessionSettingsTest, ATruncatedPushKeepsWhatCameBeforeTheError) {
  sync();
  Bytes p = cat({item(kItemCookie, 0, text("c")), item(kItemSetting, 1053, text("42")),
                 item(kItemSetting, 1054, text("77"))});
  p.resize(p.size() - 2);
  krv::testing::EventCapture capture;
  push(p);
  EXPECT_EQ(storedText(1053), "42");
  EXPECT_EQ(storedText(1054), "<absent>");
  EXPECT_EQ(capture.count(ev::EV_ZANRPC_MISMATCHED_LENGTH), 1u);
  EXPECT_EQ(device.settingsState, 3u);
}

TEST_F(SessionSettingsTest, SettingValuesMustHoldTheirNulAndSecretsAreMaskedAndEncrypted) {
  sync();
  krv::testing::EventCapture capture;
  push(cat({item(kItemCookie, 0, text("c")), item(kItemSetting, 1054, Bytes{'9', '9'}),
            item(kItemSetting, 1200, text("s3cret")), item(kItemSetting, 4242, text("unknown"))}));
  EXPECT_EQ(storedText(1054), "<absent>");
  EXPECT_EQ(storedText(1200), "s3cret");
  EXPECT_TRUE(capture.reported(ev::EV_ZAN_SETTINGS_PUSH, uint32_t{1200}, "***"));
  // Nothing in the store holds the secret in the clear.
  const auto all = krv::configCopyAll();
  ASSERT_TRUE(all.has_value());
  for (const auto& [key, value] : *all) {
    (void)value;
    EXPECT_EQ(key.find("s3cret"), std::string::npos);
  }
  char16_t buffer[16];
  uint32_t count = 16;
  EXPECT_EQ(krv::configGetWideString(buffer, &count, "000004B0", "Settings", ConfigScope::ProfileCurrentSubkey),
            kStatusFail) << "an encrypted setting is not stored as plain text";
}

TEST_F(SessionSettingsTest, DigestReportWaitsForThePushThenSendsTheCookieItems) {
  sessionRequestSettings(&device, kStatusSuccess);
  core.clearSentMessages();
  sessionReportSettingsDigest(&device, 0x21);
  EXPECT_TRUE(core.sentMessages(kRpcMsgDigestReport).empty());
  push(standardPush());
  const auto sent = core.sentMessages(kRpcMsgDigestReport);
  ASSERT_EQ(sent.size(), 1u);
  // Sent as the push begins, before its items are stored.
  EXPECT_EQ(sent[0].payload, buildDigestReportPayload(0x21, {}));
  EXPECT_EQ(device.outstandingDigestReports, 1u);
  core.failSends = true;
  sessionReportSettingsDigest(&device, 0x21);
  EXPECT_EQ(device.outstandingDigestReports, 1u) << "a failed send leaves the counter as it was";
}

TEST_F(SessionSettingsTest, LegacyPushStoresTheBlobAndAnOldServerIsClosedWithReason44) {
  Bytes p = {6, 0, 0, 0, 10, 1, 2, 3, 6, 0, 0, 0, 255, 255, 255, 0, 12, 0, 0, 0};
  p.insert(p.end(), 10, 0xB1);
  const Bytes v = version(2, 7, 9, 0);
  p.insert(p.end(), {12, 0xFB});
  p.insert(p.end(), v.begin(), v.end());
  sync();
  EXPECT_EQ(rpcHandleServerSettings(&device, p.data(), 1), kStatusFail);
  ASSERT_EQ(rpcHandleServerSettings(&device, p.data(), static_cast<uint32_t>(p.size())), kStatusSuccess);
  EXPECT_TRUE(device.legacySettings);
  EXPECT_EQ(krv::configCopyBinary("RpcSettings", nullptr, ConfigScope::ProfileCurrentSubkey), Bytes(10, 0xB1));
  EXPECT_EQ(sessionSettingsState().applied.ipCount, 1u);
  EXPECT_EQ(sessionSettingsState().applied.ip[0].ipv4.prefix_length, 24);
  EXPECT_EQ(device.disconnectReason, 44u);
  // A current push deletes the legacy blob again.
  push(standardPush());
  EXPECT_FALSE(krv::configCopyBinary("RpcSettings", nullptr, ConfigScope::ProfileCurrentSubkey).has_value());
}

// --- pushed settings ---------------------------------------------------------------------------

TEST_F(SessionSettingsTest, ZeroTrustSpoofRangesDecideSpoofedAddresses) {
  sync();
  push(cat({item(kItemCookie, 0, text("c")), item(kItemSetting, 1321, text("1")),
            item(kItemSetting, 28685, text("100.64.0.0/10")), item(kItemSetting, 28686, text("fd00:64::/32"))}));
  auto spoofed = [](const char* t) {
    SilSockAddress a{};
    silSockAddressParseText(t, std::strlen(t), &a, 0);
    return sessionIsSpoofedAddress(&a);
  };
  EXPECT_TRUE(spoofed("100.64.1.2"));
  EXPECT_FALSE(spoofed("100.128.0.1"));
  EXPECT_TRUE(spoofed("fd00:64::5"));
  EXPECT_FALSE(spoofed("fd00:65::5"));
  push(cat({item(kItemCookie, 0, text("c2")), item(kItemSetting, 28685, text("100.64.0.0/10"))}));
  EXPECT_FALSE(spoofed("100.64.1.2")) << "outside zero-trust mode nothing is spoofed";
}

TEST_F(SessionSettingsTest, PassthruAndBlockListsBecomeDataGatewayPoliciesAndForceAnEvaluation) {
  sync();
  push(cat({item(kItemCookie, 0, text("c")), item(kItemSetting, 1048, text("10.1.0.0/16")),
            item(kItemSetting, 1055, text("10.2.0.0/16"))}));
  EXPECT_EQ(policy.dataGatewayLists(), (std::vector<std::u16string>{u"10.1.0.0/16", u"10.2.0.0/16"}));
  bool forced = false;
  for (const auto& [mask, flags] : policy.evaluations()) forced |= mask == 0 && flags == 1;
  EXPECT_TRUE(forced);
}

// A server that pushes A_ZAN_IgnoreFatalDisconnect makes the hard reasons
// soft with back-off (2 carries the always-hard flag); a later push without
// it makes them hard again.
TEST_F(SessionSettingsTest, IgnoreFatalDisconnectFollowsThePush) {
  sync();
  push(cat({item(kItemCookie, 0, text("c")), item(kItemSetting, 1202, text("1"))}));
  EXPECT_EQ(getDisconnectReasonFlags(6, ignoreFatalDisconnect()), 0x100u);
  EXPECT_EQ(getDisconnectReasonFlags(2, ignoreFatalDisconnect()), 0x205u);
  push(cat({item(kItemCookie, 0, text("c2")), item(kItemSetting, 1053, text("20"))}));
  EXPECT_EQ(getDisconnectReasonFlags(6, ignoreFatalDisconnect()), 0x1u);
}

// The pushed RPC TCP send window becomes the flows' window, still scaled by
// the tunnel's figures; a push without it (or with 0) restores 65536.
TEST_F(SessionSettingsTest, PushedTcpFlowSendWindowBecomesTheRpcTcpWindow) {
  sync();
  push(cat({item(kItemCookie, 0, text("c")), item(kItemSetting, 1315, text("262144"))}));
  EXPECT_EQ(rpcTcpFlowSendWindow(), 262144u);
  push(cat({item(kItemCookie, 0, text("c2")), item(kItemSetting, 1315, text("0"))}));
  EXPECT_EQ(rpcTcpFlowSendWindow(), 65536u);
  push(cat({item(kItemCookie, 0, text("c3")), item(kItemSetting, 1315, text("131072"))}));
  EXPECT_EQ(rpcTcpFlowSendWindow(), 131072u);
  push(cat({item(kItemCookie, 0, text("c4")), item(kItemSetting, 1053, text("20"))}));
  EXPECT_EQ(rpcTcpFlowSendWindow(), 65536u);
}

// --- policy hand-off ---------------------------------------------------------------------------

TEST_F(SessionSettingsTest, TheSamePolicyTwiceLoadsOnceAndOkOnlyReevaluates) {
  policy.setCompiledDocuments(krv::testing::PolicyImageBuilder(u"server", 6).build());
  const Bytes answer = cat({Bytes{0x39, 0x30, 0, 0}, text("<policy/>")});
  ASSERT_EQ(sessionHandlePolicy(&device, answer.data(), static_cast<uint32_t>(answer.size())), kStatusSuccess);
  ASSERT_EQ(sessionHandlePolicy(&device, answer.data(), static_cast<uint32_t>(answer.size())), kStatusSuccess);
  EXPECT_EQ(policy.parsedTexts().size(), 1u);
  EXPECT_EQ(policy.removedTypes(), (std::vector<uint32_t>{6}));
  uint8_t zero[16] = {};
  EXPECT_NE(std::memcmp(sessionPolicyState().policyHash, zero, 16), 0);
  EXPECT_EQ(krv::configCopyBinary("AppliedPolicy", "PolicyData", ConfigScope::ProfileState),
            Bytes(answer.begin() + 4, answer.end()));

  const int triggersBefore = policy.triggerUpdates.load();
  const Bytes ok = cat({Bytes{0x39, 0x30, 0, 0}, text("!OK")});
  ASSERT_EQ(sessionHandlePolicy(&device, ok.data(), static_cast<uint32_t>(ok.size())), kStatusSuccess);
  EXPECT_EQ(policy.parsedTexts().size(), 1u);
  EXPECT_EQ(policy.removedTypes().size(), 1u);
  EXPECT_GT(policy.triggerUpdates.load(), triggersBefore);
  EXPECT_EQ(krv::configCopyBinary("AppliedPolicy", "PolicyData", ConfigScope::ProfileState),
            Bytes(answer.begin() + 4, answer.end()));
  EXPECT_EQ(sessionHandlePolicy(&device, ok.data(), 3), kStatusFail);
}

// A new policy gates the session on the inventory the sender sends next;
// "!OK" (unchanged) leaves the gate as it is.
TEST_F(SessionSettingsTest, ANewPolicyWaitsForTheNextInventory) {
  SessionConnectHooks hooks;
  hooks.inventorySequence = [] { return 41u; };
  setSessionConnectHooks(hooks);
  policy.setCompiledDocuments(krv::testing::PolicyImageBuilder(u"server", 6).build());
  const Bytes answer = cat({Bytes{0x39, 0x30, 0, 0}, text("<policy/>")});
  ASSERT_EQ(sessionHandlePolicy(&device, answer.data(), static_cast<uint32_t>(answer.size())), kStatusSuccess);
  EXPECT_EQ(device.inventoryGate, 41u);
  device.inventoryGate = 0;  // the server acknowledged it
  const Bytes ok = cat({Bytes{0x39, 0x30, 0, 0}, text("!OK")});
  ASSERT_EQ(sessionHandlePolicy(&device, ok.data(), static_cast<uint32_t>(ok.size())), kStatusSuccess);
  EXPECT_EQ(device.inventoryGate, 0u);
  sessionConnectResetForTesting();
}

TEST_F(SessionSettingsTest, APolicyThatDoesNotLoadClosesWithReason99OrIsForgotten) {
  const Bytes bad = cat({Bytes{0x39, 0x30, 0, 0}, text("<broken")});
  sessionHandlePolicy(&device, bad.data(), static_cast<uint32_t>(bad.size()));
  EXPECT_EQ(device.disconnectReason, kReasonPolicyIncompatible);

  device.disconnectReason = 0;
  sessionPushedSettings().policyDisconnectIfIncompat = 0;
  krv::testing::EventCapture capture;
  const Bytes other = cat({Bytes{0x39, 0x30, 0, 0}, text("<broken again")});
  sessionHandlePolicy(&device, other.data(), static_cast<uint32_t>(other.size()));
  EXPECT_EQ(device.disconnectReason, 0u);
  uint8_t ones[16];
  std::memset(ones, 0xFF, 16);
  EXPECT_EQ(std::memcmp(sessionPolicyState().policyHash, ones, 16), 0);
  EXPECT_EQ(capture.count(ev::EV_POLICY_LOAD_FAILED), 1u);
}

TEST_F(SessionSettingsTest, PolicyRequestsAreServedOneAtATime) {
  device.authMode = 8;
  device.outstandingPolicyRequests = 1;  // the synchronisation's own
  sessionHandleSessionEvent(&device, kSessionEventSignedIn, kDeviceIdentityUser, "device");
  sessionHandleSessionEvent(&device, kSessionEventSignedIn, 0x51, "alice");
  EXPECT_TRUE(core.sentMessages(kRpcMsgPolicyRequest).empty()) << "one request is outstanding";
  const Bytes ok = cat({Bytes{0x39, 0x30, 0, 0}, text("!OK")});
  sessionHandlePolicy(&device, ok.data(), static_cast<uint32_t>(ok.size()));
  const auto sent = core.sentMessages(kRpcMsgPolicyRequest);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].payload.size(), 20u);
  EXPECT_EQ(sent[0].payload[0], 0x51);
  EXPECT_EQ(device.outstandingPolicyRequests, 1u);
}

TEST_F(SessionSettingsTest, ASecondSignInOfTheSameUserCreatesNoSecondRecord) {
  sessionHandleSessionEvent(&device, kSessionEventSignedIn, 0x51, "alice");
  sessionHandleSessionEvent(&device, kSessionEventSignedIn, 0x51, "alice");
  auto users = sessionUsers(&device);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].refs, 1u) << "each sign-in drops its extra reference";
  EXPECT_TRUE(users[0].announced);
  sessionHandleSessionEvent(&device, kSessionEventSignedIn, kDeviceIdentityUser, "device");
  EXPECT_EQ(sessionUsers(&device).size(), 2u);
  {
    // The diagnostics' snapshot: both known identities of the current device.
    krv::testing::FakeDiagsNotifications diags;
    sessionReportIdentities();
    EXPECT_EQ(diags.notes(), (std::vector<std::string>{"identity 4 1 device 0", "identity 4 0 alice 0"}));
  }
  sessionHandleSessionEvent(&device, kSessionEventSignedOut, 0x51, "alice");
  users = sessionUsers(&device);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].id, kDeviceIdentityUser);
  sessionReleaseUsers(&device);
  EXPECT_TRUE(sessionUsers(&device).empty());
}

}  // namespace session_settings_test
