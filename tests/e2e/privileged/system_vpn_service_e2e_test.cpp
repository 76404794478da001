// The system VPN service as the application sees it, against the real
// krv-extensiond and krv-testgw in the namespace bed: VpnManagerClient over
// the control socket lists a profile that krv-vpnctl added (enabled, shown
// by its name), starts it and follows its status (2, then 3) through the
// daemon's status posts, curl fetches a corp page by name through the
// tunnel, and a stop brings 5, then 1. A profile the client saves is one
// krv-vpnctl lists.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "system_vpn/vpn_manager_client.h"
#include "tests/e2e/tunnel_bed_e2e_fixture.h"
#include "tests/fixtures/threaded_app_queues.h"

namespace krv::e2e {
namespace {

using netext::ControlProfileEntry;
using netext::OptionalError;

constexpr const char* kDnsmasqPath = "/usr/sbin/dnsmasq";
constexpr const char* kCorpName = "www.corp.test";

class SystemVpnServiceE2eTest : public TunnelBedE2eTest {
 protected:
  // The application's client of the daemon's control socket, following the
  // daemon's posts in its notification folder.
  void makeClient() {
    client_ = std::make_unique<netext::VpnManagerClientImpl>(
        app_.dispatcher(), netext::VpnManagerClientImpl::Options{providerSocket(), root() + "/run/notify", 0, 20'000});
    client_->addStatusObserver([this](const std::string& profile, int32_t status) {
      app_.record([&] { statuses_.emplace_back(profile, status); });
    });
  }
  std::pair<std::vector<ControlProfileEntry>, OptionalError> loadAll() {
    std::optional<std::pair<std::vector<ControlProfileEntry>, OptionalError>> answer;
    client_->loadAllFromPreferences([&](const std::vector<ControlProfileEntry>& m, const OptionalError& e) {
      app_.record([&] { answer = std::make_pair(m, e); });
    });
    EXPECT_TRUE(app_.waitFor([&] { return answer.has_value(); }));
    return answer.value_or(std::make_pair(std::vector<ControlProfileEntry>{}, OptionalError{}));
  }
  // Waits until the observers saw `status` for "corp" after the first
  // `from` changes; the index of that change, or -1.
  int waitForStatus(int32_t status, size_t from, std::chrono::seconds bound = std::chrono::seconds(60)) {
    int at = -1;
    app_.waitFor(
        [&] {
          for (size_t i = from; i < statuses_.size(); ++i) {
            if (statuses_[i] == std::make_pair(std::string("corp"), status)) {
              at = static_cast<int>(i);
              return true;
            }
          }
          return false;
        },
        bound);
    return at;
  }
  std::string seen() {
    std::lock_guard<std::mutex> g(app_.mu);
    std::string text;
    for (const auto& [profile, status] : statuses_) text += profile + "=" + std::to_string(status) + " ";
    return text;
  }

  testing::ThreadedAppQueues app_;
  std::vector<std::pair<std::string, int32_t>> statuses_;  // under app_.mu
  std::unique_ptr<netext::VpnManagerClientImpl> client_;
};

TEST_F(SystemVpnServiceE2eTest, TheApplicationListsStartsFollowsAndStopsAProfile) {
  if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  ASSERT_EQ(access(kDnsmasqPath, X_OK), 0) << "dnsmasq is not installed (scripts/bootstrap installs dnsmasq-base)";
  std::unique_ptr<ChildProgram> dns = startCorpNameServer(kCorpName);
  std::unique_ptr<ChildProgram> gateway = startGateway({"--push-domain", "corp.test"});
  ASSERT_TRUE(gateway->running()) << gateway->errors();
  std::unique_ptr<ChildProgram> desktop = startDesktopUser();
  std::unique_ptr<ChildProgram> daemon = startDaemon();
  ASSERT_TRUE(daemon->waitForOutput("running")) << daemon->output() << daemon->errors();
  std::string text;
  ASSERT_EQ(vpnctl(std::string("add corp --server ") + testing::kBedServiceAddress + " --user alice --password-stdin",
                   &text, "Secret-42"),
            0)
      << text;
  makeClient();

  auto [managers, error] = loadAll();
  ASSERT_FALSE(error) << error->description;
  ASSERT_EQ(managers.size(), 1u);
  ASSERT_TRUE(managers[0].configuration);
  EXPECT_TRUE(managers[0].configuration->enabled);
  EXPECT_EQ(netext::displayName(*managers[0].configuration), "corp");
  EXPECT_EQ(managers[0].vpnStatus, netext::kVpnStatusDisconnected);
  ASSERT_TRUE(client_->observingStatusChanges());

  // Started as the application starts it: the provider sees an application
  // start (options given), the status goes 2, then 3.
  EXPECT_FALSE(client_->startVPNTunnel("corp", platform::PlistValue::Dictionary{}));
  const int connecting = waitForStatus(netext::kVpnStatusConnecting, 0);
  ASSERT_GE(connecting, 0) << seen() << "\n" << eventLogText();
  ASSERT_GE(waitForStatus(netext::kVpnStatusConnected, static_cast<size_t>(connecting)), 0)
      << seen() << "\n" << eventLogText();
  std::string trace;
  ASSERT_TRUE(waitForTunnelSettings(&trace)) << trace;

  const std::string page = "<html><body>through the system VPN service</body></html>\n";
  std::string fetched;
  std::string curlErrors;
  EXPECT_EQ(fetchServedPage(std::string("http://") + kCorpName + "/", page, &fetched, &curlErrors), 0) << curlErrors;
  EXPECT_EQ(fetched, page);

  size_t before = 0;
  {
    std::lock_guard<std::mutex> g(app_.mu);
    before = statuses_.size();
  }
  client_->stopVPNTunnel("corp");
  const int disconnecting = waitForStatus(netext::kVpnStatusDisconnecting, before);
  ASSERT_GE(disconnecting, 0) << seen();
  EXPECT_GE(waitForStatus(netext::kVpnStatusDisconnected, static_cast<size_t>(disconnecting)), 0) << seen();
  EXPECT_TRUE(waitForProvider("Stopped State", &text)) << text;

  client_.reset();
  stopAndCheckPrograms(*daemon, *gateway);
  dns->stop(SIGTERM);
  if (HasFailure()) std::cerr << eventLogText();
}

TEST_F(SystemVpnServiceE2eTest, AProfileTheApplicationSavesIsOneTheSystemLists) {
  std::unique_ptr<ChildProgram> desktop = startDesktopUser();
  std::unique_ptr<ChildProgram> daemon = startDaemon();
  ASSERT_TRUE(daemon->waitForOutput("running")) << daemon->output() << daemon->errors();
  makeClient();

  netext::VpnConfiguration lab;
  lab.name = "6F1C2B3A-0D4E-4F5A-8B6C-7D8E9F0A1B2C";  // a profile of the application: its upper-case UUID
  lab.serverAddress = testing::kBedServiceAddress;
  lab.localizedDescription = "Lab";
  lab.providerConfiguration = {{"profileid", platform::PlistValue(lab.name)}};
  std::optional<OptionalError> saved;
  client_->saveToPreferences(lab, [&](const OptionalError& e) { app_.record([&] { saved = e; }); });
  ASSERT_TRUE(app_.waitFor([&] { return saved.has_value(); }));
  EXPECT_FALSE(*saved) << (*saved)->description;

  std::string listed;
  ASSERT_EQ(vpnctl("list", &listed), 0) << listed;
  // Listed by its description, with the record's name that start and remove take.
  EXPECT_NE(listed.find(*lab.localizedDescription + "\t" + testing::kBedServiceAddress + "\t" + lab.name),
            std::string::npos)
      << listed;

  client_.reset();
  const int daemonStatus = daemon->stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(daemonStatus) && WEXITSTATUS(daemonStatus) == 0) << daemon->output() << daemon->errors();
  EXPECT_FALSE(holdsSanitizerReport(daemon->errors())) << daemon->errors();
}

}  // namespace
}  // namespace krv::e2e
