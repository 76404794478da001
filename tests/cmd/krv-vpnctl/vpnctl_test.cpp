// krv-vpnctl as a program: profiles in the app group's store with the
// password in the keychain only, and the control requests it sends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "system_vpn/provider_control.h"
#include "system_vpn/vpn_configuration_store.h"
#include "tests/fixtures/netns.h"
#include "tests/fixtures/temp_dir.h"

namespace vpnctl_test {

using namespace krv::netext;

class VpnctlTest : public ::testing::Test {
 protected:
  std::string env() const {
    return "env KRV_APP_GROUP_ROOT=" + temp_.file("ag") + " KRV_KEYCHAIN_ROOT=" + temp_.file("kc") +
           " KRV_PROVIDER_SOCKET=" + temp_.file("provider.sock") + " ";
  }
  int run(const std::string& arguments, std::string* output = nullptr, const std::string& input = "") {
    const std::string feed = input.empty() ? "" : "printf '%s\\n' '" + input + "' | ";
    return krv::testing::runCommand(feed + env() + KRV_VPNCTL_PATH + " " + arguments, output);
  }
  std::string recordPath() const {
    return temp_.file("ag") + "/Q8RT2ZK5MV.group.com.korvalis.Tessaru/Container/VPNConfigurations/Work.json";
  }
  krv::testing::TempDir temp_;
};

TEST_F(VpnctlTest, AddKeepsThePasswordOutOfTheRecord) {
  std::string out;
  ASSERT_EQ(run("add Work --server gw.example.test --user alice --password-stdin --routing 2 --per-app "
                "--config Mode=full",
                &out, "s3cret-pass"),
            0)
      << out;
  std::ifstream f(recordPath());
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_EQ(text.str().find("s3cret-pass"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(recordPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  VpnConfigurationStore store(temp_.file("ag") + "/Q8RT2ZK5MV.group.com.korvalis.Tessaru/Container/VPNConfigurations");
  VpnConfiguration c;
  ASSERT_EQ(store.load("Work", &c), kStatusSuccess);
  EXPECT_EQ(c.serverAddress, "gw.example.test");
  EXPECT_EQ(c.routingMethod, 2u);
  EXPECT_TRUE(c.perApp);
  EXPECT_EQ(c.passwordReference, (std::vector<uint8_t>{'W', 'o', 'r', 'k'}));

  ASSERT_EQ(run("list", &out), 0);
  EXPECT_EQ(out, "Work\tgw.example.test\n");
  ASSERT_EQ(run("remove Work", &out), 0);
  EXPECT_NE(::access(recordPath().c_str(), F_OK), 0);
}

// The application names its records by an identifier and keeps the name
// people gave in the description: list and status show that, then the
// record's name (which remove and start take).
TEST_F(VpnctlTest, ProfilesTheApplicationMadeShowByTheirDescription) {
  VpnConfigurationStore store(temp_.file("ag") + "/Q8RT2ZK5MV.group.com.korvalis.Tessaru/Container/VPNConfigurations");
  VpnConfiguration c;
  c.name = "5D2C0F4E-9B1A-4E7C-8F00-1A2B3C4D5E6F";
  c.serverAddress = "vpn.example.com";
  c.localizedDescription = "Corporate VPN";
  ASSERT_EQ(store.save(c), kStatusSuccess);
  std::string out;
  ASSERT_EQ(run("list", &out), 0) << out;
  EXPECT_EQ(out, "Corporate VPN\tvpn.example.com\t" + c.name + "\n");

  auto server = ProviderControlServer::create(
      temp_.file("provider.sock"),
      [&](const ProviderControlRequest& r) {
        ProviderControlResponse answer;
        answer.providerState = "Started State";
        if (r.command == ControlCommand::kList) {
          answer.profiles = {{c.name, kVpnStatusConnected, std::nullopt}, {"Home", kVpnStatusDisconnected, std::nullopt}};
        }
        return answer;
      },
      nullptr);
  ASSERT_TRUE(server);
  ASSERT_EQ(run("status", &out), 0) << out;
  EXPECT_NE(out.find("profile Corporate VPN connected (" + c.name + ")\nprofile Home disconnected\n"), std::string::npos)
      << out;
}

TEST_F(VpnctlTest, BadArgumentsAreRefused) {
  for (const char* args : {"", "add", "add ../x --server s", "add Work", "add Work --server s --routing 3",
                           "stop --reason x", "start", "frobnicate"}) {
    std::string out;
    EXPECT_NE(run(args, &out), 0) << args;
  }
}

// status names the connection state and lists the profiles by name with
// their system VPN status (it asks for the list after the status).
TEST_F(VpnctlTest, ControlRequestsReachTheHost) {
  std::vector<ProviderControlRequest> seen;
  auto server = ProviderControlServer::create(
      temp_.file("provider.sock"),
      [&](const ProviderControlRequest& r) {
        seen.push_back(r);
        ProviderControlResponse answer;
        answer.status = r.command == ControlCommand::kStart ? kStatusPending : kStatusSuccess;
        answer.providerState = "Started State";
        answer.connectionState = 3;
        if (r.command == ControlCommand::kList) {
          answer.profiles = {{"Home", kVpnStatusDisconnected, std::nullopt}, {"Work", kVpnStatusConnected, std::nullopt}};
        }
        return answer;
      },
      nullptr);
  ASSERT_TRUE(server);
  std::string out;
  EXPECT_EQ(run("start Work --option a=b", &out), 0) << out;
  EXPECT_EQ(run("stop --reason 6", &out), 0) << out;
  EXPECT_EQ(run("status", &out), 0) << out;
  EXPECT_NE(out.find("provider Started State\n"), std::string::npos) << out;
  EXPECT_NE(out.find("connection state 3 (connected)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("profile Home disconnected\nprofile Work connected\n"), std::string::npos) << out;
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].command, ControlCommand::kStart);
  EXPECT_EQ(seen[0].profile, "Work");
  ASSERT_TRUE(seen[0].options.has_value());
  EXPECT_EQ(seen[0].options->at("a"), krv::platform::PlistValue("b"));
  EXPECT_EQ(seen[1].stopReason, 6);
  EXPECT_EQ(seen[2].command, ControlCommand::kStatus);
  EXPECT_EQ(seen[3].command, ControlCommand::kList);
  server.reset();
  EXPECT_EQ(run("status", &out), 3) << out;  // nobody listens: not running
}

// A request the host refuses exits non-zero and says why on standard error,
// for a script that reads only the exit status and the errors: an unknown
// profile, and a start refused because another profile's tunnel runs.
TEST_F(VpnctlTest, ARefusedRequestSaysWhyOnStandardError) {
  auto server = ProviderControlServer::create(
      temp_.file("provider.sock"),
      [](const ProviderControlRequest& r) {
        ProviderControlResponse answer;
        answer.providerState = "Started State";
        if (r.profile == "nosuchprofile") {
          answer.status = kStatusNotFound;
        } else {
          answer.status = kStatusAlreadyExists;
          answer.error = ProviderError{"com.korvalis.Tessaru.ErrorDomain", 0,
                                       "Cannot start tunnel because it is already started."};
          answer.note = "the tunnel of \"Home\" runs";
        }
        return answer;
      },
      nullptr);
  ASSERT_TRUE(server);
  struct Case {
    const char* arguments;
    const char* reason;
  };
  for (const Case& c : {Case{"start nosuchprofile", "krv-vpnctl: start: no profile nosuchprofile"},
                        Case{"start Work", "Cannot start tunnel because it is already started."}}) {
    const std::string errors = temp_.file("stderr");
    std::string out;
    EXPECT_EQ(krv::testing::runCommand("(" + env() + KRV_VPNCTL_PATH + " " + c.arguments + " 2>" + errors + ")", &out),
              1)
        << c.arguments << "\n" << out;
    std::ifstream file(errors);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find(c.reason), std::string::npos) << c.arguments << ": " << text.str();
  }
}

// --password-stdin with nothing to read (no input, or an empty line) is no
// password: the profile is refused, and nothing is stored.
TEST_F(VpnctlTest, AnEmptyPasswordOnStandardInputStoresNothing) {
  for (const char* feed : {"true", "printf '\\n'"}) {
    std::string out;
    EXPECT_EQ(krv::testing::runCommand(std::string(feed) + " | " + env() + KRV_VPNCTL_PATH +
                                           " add Work --server gw.example.test --user alice --password-stdin",
                                       &out),
              1)
        << feed << "\n" << out;
    EXPECT_NE(out.find("no password"), std::string::npos) << out;
    EXPECT_NE(::access(recordPath().c_str(), F_OK), 0) << feed << ": the profile was stored";
    EXPECT_FALSE(std::filesystem::exists(temp_.file("kc")) && !std::filesystem::is_empty(temp_.file("kc")))
        << feed << ": something went into the keychain";
  }
}

// --help exits 0 and lists the exit statuses; a user the socket keeps out
// gets "not allowed".
TEST_F(VpnctlTest, HelpAndExitStatuses) {
  std::string out;
  EXPECT_EQ(run("--help", &out), 0);
  for (const char* line : {"  0  success", "  1  the request failed", "  2  wrong command line",
                           "  3  the Strandway service (its provider host) is not running",
                           "  4  this user may not make the request"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(run("frobnicate", &out), 2);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto server = ProviderControlServer::create(
      temp_.file("provider.sock"), [](const ProviderControlRequest&) { return ProviderControlResponse{}; }, nullptr);
  ASSERT_TRUE(server);
  ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);
  EXPECT_EQ(krv::testing::runCommand(env() + "setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                         KRV_VPNCTL_PATH + " status 2>&1",
                                     &out),
            4)
      << out;
}

TEST_F(VpnctlTest, TheFilterConfigurationAndTheFilterCommands) {
  std::string out;
  ASSERT_EQ(run("add Work --server gw.example.test --filter-config appwhitelist=com.example.a "
                "--filter-config BlockIfNotConnected=yes --filter-identity-ref 0a0b",
                &out),
            0)
      << out;
  VpnConfigurationStore store(temp_.file("ag") + "/Q8RT2ZK5MV.group.com.korvalis.Tessaru/Container/VPNConfigurations");
  VpnConfiguration c;
  ASSERT_EQ(store.load("Work", &c), kStatusSuccess);
  ASSERT_TRUE(c.filterVendorConfiguration);
  EXPECT_EQ(c.filterVendorConfiguration->at("appwhitelist"), krv::platform::PlistValue("com.example.a"));
  EXPECT_EQ(c.filterVendorConfiguration->at("BlockIfNotConnected"), krv::platform::PlistValue("yes"));
  EXPECT_EQ(c.filterIdentityReference, (std::vector<uint8_t>{0x0a, 0x0b}));
  for (const char* args : {"add Work --server s --filter-config novalue", "add Work --server s --filter-identity-ref x",
                           "filter-start", "filter-start A B", "filter-stop now"}) {
    EXPECT_NE(run(args, &out), 0) << args;
  }

  std::vector<ProviderControlRequest> seen;
  auto server = ProviderControlServer::create(
      temp_.file("provider.sock"),
      [&](const ProviderControlRequest& r) {
        seen.push_back(r);
        return ProviderControlResponse{};
      },
      nullptr);
  ASSERT_TRUE(server);
  EXPECT_EQ(run("filter-start Work", &out), 0) << out;
  EXPECT_EQ(run("filter-stop", &out), 0) << out;
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].command, ControlCommand::kFilterStart);
  EXPECT_EQ(seen[0].profile, "Work");
  EXPECT_EQ(seen[1].command, ControlCommand::kFilterStop);
}

}  // namespace vpnctl_test
