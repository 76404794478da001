// krv-testgw's command line into a gateway configuration.
#include "testing/gateway/gateway_options.h"

#include <gtest/gtest.h>

#include <cstring>

namespace krv::gateway {
namespace {

TEST(GatewayOptionsTest, EveryOptionReachesTheConfiguration) {
  GatewayProgramOptions o;
  std::string error;
  ASSERT_TRUE(parseGatewayOptions(
      {"--listen", "10.201.0.1:5008", "--listen=[fd71::1]:5008", "--identity", "0123456789abcdefCatcher01234567",
       "--window", "32", "--mtu", "1300", "--heartbeat", "20", "--options", "0x542", "--account", "alice:s3cret@CORP",
       "--account", "bob:pw", "--push-address", "10.9.0.2/32", "--push-route", "fd00::/8", "--push-dns", "10.201.3.2",
       "--push-domain", "corp.test", "--impair", "dir=out,loss=2%,seed=7", "--silence-after", "1500", "--seed", "9",
       "--echo-rpc", "--log-frames", "--control", "/tmp/c", "--ready-file", "/tmp/r", "--rpc-tcp",
       "--rpc-tcp-window", "8192", "--rpc-tcp-ack-threshold", "2048", "--push-policy", "/tmp/p.xml", "--push-server-address", "10.201.0.1:5008",
       "--push-server-address", "[fd71::1]:5008"},
      &o, &error))
      << error;
  const GatewayConfig& c = o.config;
  EXPECT_EQ(c.listen, (std::vector<std::string>{"10.201.0.1:5008", "[fd71::1]:5008"}));  // the defaults replaced
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.identity)), "0123456789abcdefCatcher01234567");
  EXPECT_EQ(c.window, 32);
  EXPECT_EQ(c.mtu, 1300);
  EXPECT_EQ(c.heartbeatSeconds, 20);
  EXPECT_EQ(c.options, 0x542);
  ASSERT_EQ(c.accounts.size(), 2u);
  EXPECT_EQ(c.accounts[0].user, "alice");
  EXPECT_EQ(c.accounts[0].password, "s3cret");
  EXPECT_EQ(c.accounts[0].domain, "CORP");
  EXPECT_EQ(c.accounts[1].domain, "");
  EXPECT_EQ(c.pushAddresses, std::vector<std::string>{"10.9.0.2/32"});
  EXPECT_EQ(c.pushRoutes, std::vector<std::string>{"fd00::/8"});
  EXPECT_EQ(c.pushDns, std::vector<std::string>{"10.201.3.2"});
  EXPECT_EQ(c.pushDomains, std::vector<std::string>{"corp.test"});
  EXPECT_EQ(c.impairment.sides, testing::ImpairmentSides::kDown);
  EXPECT_EQ(c.impairment.profile.lossPpm, 20000u);
  EXPECT_EQ(c.silenceAfterMs, 1500);
  EXPECT_EQ(c.seed, 9u);
  EXPECT_TRUE(c.echoRpc);
  EXPECT_TRUE(c.logFrames);
  EXPECT_EQ(o.controlPath, "/tmp/c");
  EXPECT_EQ(o.readyFile, "/tmp/r");
  EXPECT_EQ(o.pushPolicyFile, "/tmp/p.xml");
  EXPECT_TRUE(o.rpcTcp);
  EXPECT_EQ(o.rpcTcpOptions.window, 8192u);
  EXPECT_EQ(o.rpcTcpOptions.ackThreshold, 2048u);
  EXPECT_EQ(c.pushServerAddresses, (std::vector<std::string>{"10.201.0.1:5008", "[fd71::1]:5008"}));
}

TEST(GatewayOptionsTest, TheAuthenticationConversationTakesItsAccountsMarks) {
  GatewayProgramOptions o;
  std::string error;
  ASSERT_TRUE(parseGatewayOptions({"--auth", "--auth-smr", "14", "--account", "alice:Pa55word@CORP", "--account",
                                   "bob:OldPass1@CORP", "--password-expired", "bob", "--fr-only=alice",
                                   "--auth-cipher", "10:0"},
                                  &o, &error))
      << error;
  EXPECT_TRUE(o.auth);
  EXPECT_EQ(o.authSmrMinor, 14u);
  EXPECT_EQ(o.authEncryptionId, 10u);
  EXPECT_EQ(o.authRealTimeCipher, 0u);
  ASSERT_EQ(o.config.accounts.size(), 2u);
  EXPECT_TRUE(o.config.accounts[0].fastReconnectOnly);
  EXPECT_FALSE(o.config.accounts[0].passwordExpired);
  EXPECT_TRUE(o.config.accounts[1].passwordExpired);
  EXPECT_FALSE(o.config.accounts[1].fastReconnectOnly);
}

TEST(GatewayOptionsTest, AServerAboveSmr515TakesItsWebLoginAndTokenOptions) {
  GatewayProgramOptions o;
  std::string error;
  ASSERT_TRUE(parseGatewayOptions({"--auth", "--auth-smr", "19", "--auth-token-in-continuity", "--auth-web-login",
                                   "oidc:code:with-colons"},
                                  &o, &error))
      << error;
  EXPECT_EQ(o.authSmrMinor, 19u);
  EXPECT_TRUE(o.authTokenInContinuity);
  EXPECT_EQ(o.authWebLogin, "oidc");
  EXPECT_EQ(o.authWebLoginAnswer, "code:with-colons");
  ASSERT_TRUE(parseGatewayOptions({"--auth-web-login=saml:a", "--auth-web-login-target", "http://10.1.0.2:8080/login",
                                   "--auth-web-login-response=https://10.1.0.2/ACS"},
                                  &o, &error))
      << error;
  EXPECT_EQ(o.authWebLoginTarget, "http://10.1.0.2:8080/login");
  EXPECT_EQ(o.authWebLoginResponse, "https://10.1.0.2/ACS");
  GatewayProgramOptions plain;
  ASSERT_TRUE(parseGatewayOptions({"--auth"}, &plain, &error));
  EXPECT_EQ(plain.authEncryptionId, 7u);
  EXPECT_EQ(plain.authRealTimeCipher, 3u);
  EXPECT_FALSE(plain.authTokenInContinuity);
  EXPECT_TRUE(plain.authWebLogin.empty());
  EXPECT_TRUE(plain.authWebLoginTarget.empty());
  EXPECT_TRUE(plain.authWebLoginResponse.empty());
}

TEST(GatewayOptionsTest, NoOptionsKeepTheDefaults) {
  GatewayProgramOptions o;
  std::string error;
  ASSERT_TRUE(parseGatewayOptions({}, &o, &error));
  EXPECT_EQ(o.config.listen, (std::vector<std::string>{"0.0.0.0:5008", "[::]:5008"}));
  EXPECT_EQ(o.config.options, kGatewayDefaultOptions);
  EXPECT_EQ(o.config.identity[0], 0);
  EXPECT_FALSE(o.help);
  EXPECT_FALSE(o.auth);
}

TEST(GatewayOptionsTest, PushedBaseWindowsAreWindowsOfAtLeastEightFrames) {
  GatewayProgramOptions o;
  std::string error;
  ASSERT_TRUE(parseGatewayOptions({"--push-window", "4096"}, &o, &error)) << error;
  EXPECT_EQ(o.config.pushedWindow, 4096);
  EXPECT_EQ(o.rpcTcpOptions.window, GatewayProgramOptions{}.rpcTcpOptions.window) << "the multiplier alone scales it";
  for (const char* bad : {"7", "65536", "x"}) {
    EXPECT_FALSE(parseGatewayOptions({"--push-window", bad}, &o, &error)) << bad;
  }
}

// The multiplier the gateway pushes scales its own RPC TCP window as the
// client's scales with it, whichever order the options come in.
TEST(GatewayOptionsTest, TheWindowMultiplierScalesTheGatewaysRpcTcpWindow) {
  const std::vector<std::vector<std::string>> lines = {
      {"--window-multiplier", "8", "--rpc-tcp", "--rpc-tcp-window", "8192"},
      {"--rpc-tcp-window", "8192", "--rpc-tcp", "--window-multiplier=8"},
  };
  for (const auto& line : lines) {
    GatewayProgramOptions o;
    std::string error;
    ASSERT_TRUE(parseGatewayOptions(line, &o, &error)) << error;
    EXPECT_EQ(o.config.windowMultiplier, 8);
    EXPECT_EQ(o.rpcTcpOptions.window, 8u * 8192);
  }
  GatewayProgramOptions o;
  std::string error;
  ASSERT_TRUE(parseGatewayOptions({"--window-multiplier", "65535", "--rpc-tcp-window", "4294967295"}, &o, &error));
  EXPECT_EQ(o.rpcTcpOptions.window, UINT32_MAX) << "no wrap past 32 bits";
}

TEST(GatewayOptionsTest, BadCommandLinesAreRefusedWithAReason) {
  const std::vector<std::vector<std::string>> lines = {
      {"--bogus"},
      {"extra"},
      {"--listen"},
      {"--listen", "gateway.corp:5008"},
      {"--listen", "10.0.0.1"},
      {"--listen", "10.0.0.1:70000"},
      {"--listen", "fd71::1:5008"},  // IPv6 needs brackets
      {"--identity", "0123456789abcdefg"},
      {"--identity", "0123456789abcdef0123456789abcdef"},  // 32 characters: no room for the zero
      {"--identity", "0123456789abcdefBatcher"},
      {"--window", "7"},
      {"--window", "65536"},
      {"--window-multiplier", "0"},
      {"--window-multiplier", "65536"},
      {"--mtu", "255"},
      {"--options", "0x10000"},
      {"--options", "xyz"},
      {"--account", "nocolon"},
      {"--account", ":pw"},
      {"--push-address", "10.0.0.1"},
      {"--push-route", "10.0.0.0/33"},
      {"--push-route", "fd00::/129"},
      {"--push-dns", "dns.corp"},
      {"--push-server-address", "10.201.0.1"},  // no port
      {"--impair", "loss=101%"},
      {"--silence-after", "-1"},
      {"--echo-rpc=1"},
      {"--rpc-tcp-window", "0"},
      {"--rpc-tcp-ack-threshold", "0"},
      {"--auth=1"},
      {"--auth-smr", "21"},
      {"--auth-web-login", "cas:ticket"},
      {"--auth-web-login", "saml:"},
      {"--auth-web-login", "saml"},
      {"--auth-web-login-target", ""},
      {"--auth-web-login-target", "file:///etc/passwd"},
      {"--auth-web-login-response", "idp.test/acs"},
      {"--auth-web-login-response", "https://" + std::string(0x10000, 'a')},
      {"--auth-token-in-continuity=1"},
      {"--auth-smr", "7"},
      {"--auth-cipher", "7"},
      {"--auth-cipher", "7:5"},
      {"--auth-cipher", "11:3"},
      {"--password-expired", "carol"},  // no such account (yet)
      {"--fr-only", "alice", "--account", "alice:pw"},
  };
  for (const auto& args : lines) {
    GatewayProgramOptions o;
    std::string error;
    EXPECT_FALSE(parseGatewayOptions(args, &o, &error)) << args[0] << (args.size() > 1 ? " " + args[1] : "");
    EXPECT_FALSE(error.empty());
  }
}

// Numbered session settings the push carries, as identifier and text.
TEST(GatewayOptionsTest, PushSettingsAreNumberedAndKeepTheirText) {
  GatewayProgramOptions o;
  std::string error;
  ASSERT_TRUE(parseGatewayOptions({"--push-setting", "1202=1", "--push-setting=1054=0", "--push-setting", "1208="},
                                  &o, &error))
      << error;
  EXPECT_EQ(o.config.pushSettings,
            (std::vector<std::pair<uint16_t, std::string>>{{1202, "1"}, {1054, "0"}, {1208, ""}}));
  for (const char* bad : {"1202", "=1", "0=1", "65536=1", "x=1"}) {
    EXPECT_FALSE(parseGatewayOptions({"--push-setting", bad}, &o, &error)) << bad;
  }
}

}  // namespace
}  // namespace krv::gateway
