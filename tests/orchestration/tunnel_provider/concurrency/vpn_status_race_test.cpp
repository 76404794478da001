// The system VPN statuses change on the provider's queues and an engine
// thread (start, its completion, reasserting, stop) while 8 application
// clients (VpnManagerClient over the control socket, following the status
// posts) list the profiles: every list answers a status of the table, every
// change is posted once, and each client ends at the last status.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "system_vpn/vpn_manager_client.h"
#include "platform/notify/notify.h"
#include "orchestration/tunnel_provider/packet_tunnel_provider_impl.h"
#include "orchestration/tunnel_provider/provider_host_service.h"
#include "tests/orchestration/tunnel_provider/provider_fixture.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/threaded_app_queues.h"

namespace vpn_status_race_test {

using provider_fixture::ProviderTest;
using namespace krv::netext;

TEST_F(ProviderTest, StatusChangesRaceListsFromEightClients) {
  krv::testing::FakeSessionCore session{krv::testing::FakeSessionCore::Rpc::Inline};
  const std::string folder = temp_.file("Container/VPNConfigurations");
  const std::string notify = temp_.file("notify");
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
  parts.vpnStatusChanged = [&posts, notify] {
    posts.fetch_add(1);
    krv::platform::notify::post(notify, kSystemVpnStatusNotification, ::getuid());
  };
  Status status = kStatusFail;
  auto service = krv::provider::ProviderHostService::create(std::move(parts), &status);
  ASSERT_TRUE(service) << statusName(status);

  krv::testing::ThreadedAppQueues app;
  std::vector<std::unique_ptr<VpnManagerClientImpl>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<VpnManagerClientImpl>(
        app.dispatcher(), VpnManagerClientImpl::Options{temp_.file("provider.sock"), notify, ::getuid(), 30'000}));
    clients.back()->addStatusObserver([](const std::string&, int32_t) {});
  }
  // One list of a client, waited for: whether it answered one valid profile.
  auto listOnce = [](VpnManagerClient& client) {
    auto answered = std::make_shared<std::promise<bool>>();
    std::future<bool> result = answered->get_future();
    client.loadAllFromPreferences([answered](const std::vector<ControlProfileEntry>& managers, const OptionalError& e) {
      answered->set_value(!e && managers.size() == 1 && managers[0].vpnStatus >= kVpnStatusDisconnected);
    });
    return result.wait_for(std::chrono::seconds(60)) == std::future_status::ready && result.get();
  };

  std::atomic<bool> done{false};
  std::atomic<int> lists{0};
  std::atomic<int> badAnswers{0};
  std::vector<std::thread> listers;
  for (auto& client : clients) {
    listers.emplace_back([&, c = client.get()] {
      while (!done.load()) {
        if (!listOnce(*c)) badAnswers.fetch_add(1);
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
    dispatch_.pump();
    applier_.join();  // 1, once the tunnel's settings are off
  }
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a watchdog
  while (lists.load() < 100 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  done.store(true);
  for (auto& t : listers) t.join();
  EXPECT_GE(lists.load(), 100);
  EXPECT_EQ(badAnswers.load(), 0);
  EXPECT_EQ(posts.load(), kRounds * 6);
  for (auto& client : clients) {
    EXPECT_TRUE(listOnce(*client));
    EXPECT_EQ(client->connectionStatus("Work"), kVpnStatusDisconnected);
  }
  clients.clear();
  service.reset();
}

}  // namespace vpn_status_race_test
