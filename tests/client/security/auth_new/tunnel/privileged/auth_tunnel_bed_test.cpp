// The client's authentication engine over the real tunnel against the test
// gateway: alice/CORP logs on with NTLMv2 at SMR 5.15 and the binding is
// bound; both ends derived the same record keys, so RPC data travels
// protected both ways.
#include <sstream>

#include "tests/client/security/auth_new/tunnel/privileged/auth_tunnel_bed_fixture.h"

namespace auth_tunnel_bed_test {

using namespace auth_tunnel_bed;

std::string describe(const std::optional<krv::gateway::GatewayAuthView>& v) {
  if (!v) return "no binding at the gateway";
  std::ostringstream out;
  out << "received";
  for (uint16_t t : v->received) out << " " << t;
  out << "; sent";
  for (uint16_t t : v->sent) out << " " << t;
  out << "; keyed " << v->keyed << " bound " << v->bound << " rejections " << v->rejections << " opened "
      << v->dataOpened << " refused " << v->dataRefused;
  return out.str();
}

TEST_F(AuthTunnelBedTest, AliceLogsOnWithNtlmAndDataFlowsProtectedBothWays) {
  krv::gateway::TestGateway* gateway = startAuthGateway();
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startClient();
  startHost();
  const uint32_t handle = open();
  ASSERT_NE(handle, 0u);
  ASSERT_TRUE(eventually([&] {
    const auto v = gatewayView(gateway);
    return v && v->bound;
  })) << describe(gatewayView(gateway)) << " state " << stateOf(handle) << " disconnects "
       << (disconnectsCopy().empty() ? 0u : disconnectsCopy().front()) << authTrace() << " " << krv::gateway::gatewayStatsJson(gateway->stats());
  EXPECT_EQ(gatewayView(gateway)->account, "CORP\\alice");
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; }))
      << "RPC data allowed once bound; " << hvxGetConnectionStatus(handle);
  const std::vector<uint8_t> message = rpcMessage(77, 1, 40);
  send(handle, message);
  ASSERT_TRUE(eventually([&] { return receivedCopy() == message; }))
      << describe(gatewayView(gateway)) << " received " << receivedCopy().size() << " "
      << krv::gateway::gatewayStatsJson(gateway->stats()) << authTrace(30);
  const auto v = gatewayView(gateway);
  EXPECT_GE(v->dataOpened, 1u) << "the client's payload arrived sealed";
  EXPECT_EQ(v->dataRefused, 0u);
  EXPECT_TRUE(closeConnection(handle));
}

}  // namespace auth_tunnel_bed_test

namespace auth_tunnel_bed_test {

// The gateway program with --auth plays the same conversation: the client
// logs on to it and its data comes back sealed.
TEST_F(AuthTunnelBedTest, TheGatewayProgramWithAuthLetsAliceLogOn) {
  auto process = bed_->spawnGateway({"--listen", std::string(krv::testing::kBedServiceAddress) + ":5008", "--echo-rpc",
                                     "--auth", "--account", "alice:Pa55word@CORP"});
  ASSERT_NE(process, nullptr) << bed_->problem();
  startClient();
  startHost();
  const uint32_t handle = open();
  ASSERT_NE(handle, 0u);
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; })) << authTrace();
  const std::vector<uint8_t> message = rpcMessage(77, 2, 100);
  send(handle, message);
  ASSERT_TRUE(eventually([&] { return receivedCopy() == message; })) << authTrace(30);
  EXPECT_TRUE(closeConnection(handle));
  EXPECT_EQ(process->stop(SIGTERM), 0);
}

}  // namespace auth_tunnel_bed_test

namespace auth_tunnel_bed_test {

// A wrong password: the gateway refuses the AUTHENTICATE, the user is
// rejected (logged once) and asked again with the failure in the prompt;
// the user then disconnects and the connection ends, never opened to data.
TEST_F(AuthTunnelBedTest, AWrongPasswordIsRejectedAndAskedAgainUntilTheUserLeaves) {
  krv::gateway::TestGateway* gateway = startAuthGateway();
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startClient(u"guess");
  startHost(u"alice", u"CORP", u"guess", 1);
  const uint32_t handle = open();
  ASSERT_NE(handle, 0u);
  ASSERT_TRUE(eventually([&] { return passwordPrompts().size() == 2; })) << describe(gatewayView(gateway)) << authTrace();
  EXPECT_EQ(gatewayView(gateway)->rejections, 1u);
  EXPECT_FALSE(gatewayView(gateway)->bound);
  EXPECT_EQ(events_.count(krv::auth::EV_SSI_LOGON_FAILED), 1u);
  const std::vector<uint8_t> again = passwordPrompts().back();
  uint32_t type = 0, status = 0, code = 0;
  std::memcpy(&type, again.data(), 4);
  std::memcpy(&status, again.data() + 32, 4);
  std::memcpy(&code, again.data() + 36, 4);
  EXPECT_EQ(type, 12u) << "a dialog this time";
  EXPECT_EQ(status, 0x80070001u) << "the logon failure shown";
  EXPECT_EQ(code, 1326u);
  EXPECT_NE(hvxGetConnectionStatus(handle), 0u) << "never opened to data";
  ASSERT_EQ(krv::testing::ScriptedPromptHost::answer(
                krv::testing::ScriptedPromptHost::userLeaves(again, AuthEventCode::DLG_USER_DISCONNECT)),
            kStatusSuccess);
  ASSERT_TRUE(eventually([&] { return hvxLookupConnection(handle, 0) == nullptr; })) << authTrace(30);
  EXPECT_EQ(disconnectsCopy().size(), 1u);
}

}  // namespace auth_tunnel_bed_test

namespace auth_tunnel_bed_test {

// An expired password: the gateway asks for a change, the user gives a new
// one in the change prompt, the gateway's account takes it, and the logon
// with the new password binds.
TEST_F(AuthTunnelBedTest, AnExpiredPasswordIsChangedThenAliceIsBound) {
  setSetting(1071, u"0");  // a changed password is used at once
  GatewayAuthConfig config;
  GatewayNtlmAccount account{u"alice", u"CORP", u"OldPass1"};
  account.passwordExpired = true;
  config.accounts.push_back(account);
  krv::gateway::TestGateway* gateway = startAuthGateway(config);
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startClient(u"OldPass1");
  startHost(u"alice", u"CORP", u"OldPass1");
  const uint32_t handle = open();
  ASSERT_NE(handle, 0u);
  ASSERT_TRUE(eventually([&] { return !promptsOfType(1).empty(); })) << describe(gatewayView(gateway)) << authTrace();
  std::vector<uint8_t> reply = promptsOfType(1).back();
  uint32_t status = 0;
  std::memcpy(&status, reply.data() + 32, 4);
  EXPECT_EQ(status, 0x80070014u) << "the password has expired";
  const uint32_t event = static_cast<uint32_t>(AuthEventCode::NEW_NTLM_PASSWORD);
  std::memcpy(reply.data() + 28, &event, 4);
  const std::u16string oldPassword = u"OldPass1", newPassword = u"NewPass2";
  std::memcpy(reply.data() + kNtlmChangePromptOldOffset, oldPassword.data(), oldPassword.size() * 2);
  std::memcpy(reply.data() + kNtlmChangePromptNewOffset, newPassword.data(), newPassword.size() * 2);
  setHostPassword(newPassword);
  ASSERT_EQ(krv::testing::ScriptedPromptHost::answer(reply), kStatusSuccess);
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; }))
      << describe(gatewayView(gateway)) << authTrace(40);
  const auto accounts = auth_->accounts();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].password, u"NewPass2");
  EXPECT_FALSE(accounts[0].passwordExpired);
  EXPECT_EQ(gatewayView(gateway)->account, "CORP\\alice");
  EXPECT_TRUE(closeConnection(handle));
}

}  // namespace auth_tunnel_bed_test
