// The system VPN statuses change on the provider's queues (start, its
// completion, reasserting, stop) while 8 clients list the profiles over the
// control socket: every list answers a status of the table, and every change
// is posted once.
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "provider/packet_tunnel/packet_tunnel_provider_impl.h"
#include "provider/packet_tunnel/provider_host_service.h"
#include "tests/provider/packet_tunnel/provider_fixture.h"
#include "tests/support/fake_session_core.h"

namespace vpn_status_race_test {

using provider_fixture::ProviderTest;
using namespace krv::netext;

TEST_F(ProviderTest, StatusChangesRaceListsFromEightClients) {
  krv::testing::FakeSessionCore session{krv::testing::FakeSessionCore::Rpc::Inline};
  const std::string folder = temp_.file("Container/VPNConfigurations");
  VpnConfiguration work;
  work.name = "Work";
  work.serverAddress = "gw.example.test";
  ASSERT_EQ(VpnConfigurationStore(folder).save(work), kStatusSuccess);
  std::atomic<int> posts{0};
  krv::provider::ProviderHostService::Parts parts;
  parts.dispatcher = &dispatch_.dispatcher();
  parts.flow = &flow_;
  parts.applier = &applier_;
  parts.configurationFolder = folder;
  parts.socketPath = temp_.file("provider.sock");
  parts.engineHost = [] { return new krv::testing::RecordingEngineHost(); };
  parts.vpnStatusChanged = [&posts] { posts.fetch_add(1); };
  Status status = kStatusFail;
  auto service = krv::provider::ProviderHostService::create(std::move(parts), &status);
  ASSERT_TRUE(service) << statusName(status);

  std::atomic<bool> done{false};
  std::atomic<int> lists{0};
  std::atomic<int> badAnswers{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      ProviderControlRequest list;
      list.command = ControlCommand::kList;
      while (!done.load()) {
        ProviderControlResponse response;
        const Status sent = sendProviderControlRequest(temp_.file("provider.sock"), list, &response, 30000);
        if (sent != kStatusSuccess) continue;  // turned away while the most were served
        if (response.profiles.size() != 1 || response.profiles[0].vpnStatus < kVpnStatusDisconnected) {
          badAnswers.fetch_add(1);
        }
        lists.fetch_add(1);
      }
    });
  }
  auto send = [&](ControlCommand c) {
    ProviderControlRequest r;
    r.command = c;
    r.profile = "Work";
    if (c == ControlCommand::kStart) r.options = krv::platform::PlistValue::Dictionary{};
    ProviderControlResponse response;
    EXPECT_EQ(sendProviderControlRequest(temp_.file("provider.sock"), r, &response, 30000), kStatusSuccess);
  };
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    send(ControlCommand::kStart);  // 2
    dispatch_.pump();
    std::thread connect([&] { service->provider()->completePendingStart(); });  // 3, from an engine thread
    connect.join();
    std::thread reassert([&] {
      service->provider()->setReasserting();  // 4
      service->provider()->setConnected();    // 3
    });
    reassert.join();
    send(ControlCommand::kStop);  // 5
    dispatch_.pump();             // 1
  }
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a watchdog
  while (lists.load() < 100 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  done.store(true);
  for (auto& t : clients) t.join();
  EXPECT_EQ(badAnswers.load(), 0);
  EXPECT_EQ(posts.load(), kRounds * 6);
  EXPECT_EQ(service->vpnStatus("Work"), kVpnStatusDisconnected);
  service.reset();
}

}  // namespace vpn_status_race_test
