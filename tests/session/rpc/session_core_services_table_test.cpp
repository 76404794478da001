// The session core's services answered three ways, one row per service:
// with nothing installed (the stopped engine's answers), by the daemon's
// SessionCoreServicesImpl while its device has no connection, and by the
// same implementation once the device is connected (a tunnel connection,
// pushed settings, virtual addresses, the adapter up). A service the
// implementation answered with the stopped answer shows as a row whose
// connected column equals its stopped column.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_snapshot.h"
#include "session/state/vpn_connection_state.h"
#include "services/session/client_device.h"
#include "session/connect/session_connect.h"
#include "services/session/session_pushed_settings.h"
#include "services/session/session_services.h"
#include "session/state/connection_state.h"
#include "session/vpn_addresses.h"
#include "tests/session/rpc/rpc_fixture.h"

namespace session_core_services_table_test {

using rpc_fixture::RpcThreadTest;

SilSockAddress sock(const char* text, uint16_t port = 0) {
  SilSockAddress s{};
  const SilAddress a = silAddressFromText(text);
  std::memcpy(s.m_address.raw, a.m_address.raw, sizeof a.m_address.raw);
  s.m_address.ipv4.port = port;
  return s;
}

std::string sockText(const SilSockAddress& s) {
  SilAddress a{};
  std::memcpy(a.m_address.raw, s.m_address.head.address.raw, sizeof a.m_address.raw);
  a.m_address.ipv4.pad = 0;
  return silAddressText(a);
}

std::string number(uint64_t v) { return std::to_string(v); }

struct Row {
  const char* service;
  std::function<std::string()> ask;
  const char* stopped;
  const char* idle;       // the implementation, no connection
  const char* connected;  // the implementation, connected
};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"clientGetSessionInfo",
       [] {
         ClientSessionInfo info{};
         const Status s = clientGetSessionInfo(&info);
         return number(uint32_t(s)) + " " + number(info.compressionEnabled) + number(info.autoCompressionEnabled) +
                number(info.autoCompressionCurrent) + " class " + number(info.securityClass);
       },
       "0 000 class 0", "0 000 class 0", "0 111 class 3"},
      {"clientGetPeerAddresses",
       [] {
         SilSockAddress server{}, local{};
         if (failed(clientGetPeerAddresses(&server, &local))) return std::string("none");
         return sockText(server) + " " + sockText(local);
       },
       "none", " ", "192.0.2.1 198.51.100.7"},
      {"clientIsTunnelDnsServer",
       [] {
         const SilSockAddress dns = sock("10.0.0.53", 53), other = sock("10.0.0.54", 53);
         return number(clientIsTunnelDnsServer(&dns)) + number(clientIsTunnelDnsServer(&other));
       },
       "00", "00", "10"},
      {"virtualAdapterUp", [] { return number(virtualAdapterUp()); }, "0", "0", "1"},
      {"vpnGetTunnelMtu", [] { return number(vpnGetTunnelMtu()); }, "0", "0", "1392"},
      {"clientTakeRoamedFlag",
       [] {
         const bool first = clientTakeRoamedFlag();
         return number(first) + number(clientTakeRoamedFlag());
       },
       "00", "00", "10"},
      {"clientDisableEncryptedDns", [] { return number(clientDisableEncryptedDns()); }, "1", "1", "0"},
      {"clientReputationTimeoutAction", [] { return number(clientReputationTimeoutAction()); }, "0", "0", "1"},
      {"dnsConnectorModeEnabled", [] { return number(dnsConnectorModeEnabled()); }, "0", "0", "1"},
      {"clientDatagramTimeLimitMs", [] { return number(clientDatagramTimeLimitMs()); }, "0", "3", "2000"},
      {"clientIsInitialised", [] { return number(clientIsInitialised()); }, "0", "1", "1"},
      {"vpnNeedsSynthesizedIpv6Vip", [] { return number(vpnNeedsSynthesizedIpv6Vip()); }, "0", "0", "0"},
      {"clientShowBalloonText", [] { clientShowBalloonText(u"Disconnected"); return std::string("-"); }, "-", "-",
       "-"},
      {"clientPostSendDeviceInfo", [] { return number(uint32_t(clientPostSendDeviceInfo())); }, "2147483666", "0",
       "0"},
  };
  return table;
}

std::vector<std::string> answers() {
  std::vector<std::string> out;
  for (const Row& r : rows()) out.push_back(std::string(r.service) + ": " + r.ask());
  return out;
}

std::vector<std::string> expected(const char* Row::*column) {
  std::vector<std::string> out;
  for (const Row& r : rows()) out.push_back(std::string(r.service) + ": " + r.*column);
  return out;
}

// The connection record the tunnel answers for query class 4: compression
// negotiated, automatic compression on and compressing on a slow link,
// security class 3, and the connection's addresses.
std::vector<uint8_t> connectionRecord() {
  std::vector<uint8_t> bytes(sizeof(krv::hvx::HvxConnectionExport));
  auto* r = reinterpret_cast<krv::hvx::HvxConnectionExport*>(bytes.data());
  r->fields.ulSecurityFlags = 0x8;
  r->fields.ulAutoCompressionEnabled = 1;
  r->fields.ulFlags2 = 0x80;
  r->fields.dpClass = 3;
  r->fields.sPeerAddress = sock("192.0.2.1", 5008);
  r->fields.sSourceAddress = sock("198.51.100.7", 40000);
  return bytes;
}

class SessionCoreServicesTable : public RpcThreadTest {
 protected:
  void TearDown() override {
    sessionSetAdapterUp(false);
    sessionPushedSettings() = sessionPushedSettingsInitial();
    RpcThreadTest::TearDown();
  }
  void connect() {
    ClientDevice* d = device();
    ASSERT_NE(d, nullptr);
    d->connectionHandle = 7;
    d->vnicConfig.ip[d->vnicConfig.ipCount++] = makeNetAddress("10.77.0.5", 32);
    d->vnicConfig.dns[d->vnicConfig.dnsCount++] = silAddressFromText("10.0.0.53");
    __atomic_store_n(&d->addressChanged, 1u, __ATOMIC_RELEASE);
    SessionPushedSettings& s = sessionPushedSettings();
    s.disableEncryptedDns = 0;
    s.reputationTimeoutAction = 1;
    s.ztnaMode = true;
    s.datagramExpireTimeMs = 2000;
    sessionSetAdapterUp(true);
    tunnel_.setConnectionRecord(connectionRecord());
  }
};

TEST_F(SessionCoreServicesTable, StoppedIdleAndConnected) {
  EXPECT_EQ(answers(), expected(&Row::stopped));
  configure();
  EXPECT_EQ(answers(), expected(&Row::idle));
  connect();
  EXPECT_EQ(answers(), expected(&Row::connected));
  // The balloons went to the application through the session parts, the
  // device information was asked for once per column with the engine up.
  const std::vector<std::string> steps = parts_.steps();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "balloon Disconnected"), 2);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "deviceInfoNow"), 2);
}

// The re-authentication request names the current device's connection and
// carries the event value 14 where the tunnel engine reads it.
TEST_F(SessionCoreServicesTable, ReauthenticationRequestGoesToTheConnection) {
  clientRequestReauthentication();  // stopped: nothing
  configure();
  clientRequestReauthentication();  // no connection: nothing
  EXPECT_TRUE(tunnel_.dispatched().empty());
  connect();
  clientRequestReauthentication();
  const auto sent = tunnel_.dispatched();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, krv::hvx::HVX_REQ_AUTH_EVENT);
  ASSERT_GE(sent[0].data.size(), 20u);
  uint32_t handle = 0, value = 0;
  std::memcpy(&handle, sent[0].data.data(), 4);
  std::memcpy(&value, sent[0].data.data() + 16, 4);
  EXPECT_EQ(handle, 7u);
  EXPECT_EQ(value, 14u);
}

// The trigger context's time in state counts from the last change of the
// published state, on the timer service's clock.
TEST_F(SessionCoreServicesTable, TimeInStateCountsFromTheLastChange) {
  configure();
  connectionStateResetForTesting();
  EXPECT_EQ(clientMsSinceStateChange(), 0u);  // no change yet
  setSessionCoreReady(true);
  sessionRecomputeState();  // not ready -> idle
  advanceMs(500);
  EXPECT_GE(clientMsSinceStateChange(), 480u);
  EXPECT_LE(clientMsSinceStateChange(), 520u);
  sessionRecomputeState();  // idle again: no change
  advanceMs(200);
  EXPECT_GE(clientMsSinceStateChange(), 680u);
  connect();
  ClientDevice* d = device();
  d->connected = true;
  d->deviceState = 3;
  vpnSetConnectionState(kVpnStateUp);  // the tunnel's settings are on
  sessionRecomputeState();  // connected: a change
  EXPECT_LE(clientMsSinceStateChange(), 20u);
  vpnConnectionStateResetForTesting();
  connectionStateResetForTesting();
}

}  // namespace session_core_services_table_test
