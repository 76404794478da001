// VpnManagerClient, one test table over both implementations: the real
// client against the provider host service over its control socket (the
// memory packet flow, the daemon's queues pumped by the test), and the
// memory double. The client's own queues run threaded, so its completions
// and status observers come on a real main queue.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "system_vpn/vpn_manager_client.h"
#include "platform/notify/notify.h"
#include "orchestration/tunnel_provider/packet_tunnel_provider_impl.h"
#include "orchestration/tunnel_provider/provider_host_service.h"
#include "tests/orchestration/tunnel_provider/provider_fixture.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/memory_vpn_manager_client.h"
#include "tests/fixtures/threaded_app_queues.h"

namespace vpn_manager_client_test {

using provider_fixture::ProviderTest;
using namespace krv::netext;
using namespace std::chrono_literals;
using krv::platform::PlistValue;

// The application's side, and what reached its completions and observers.
class AppSide : public krv::testing::ThreadedAppQueues {
 public:
  std::vector<std::pair<std::string, int32_t>> changes;  // what the observers saw
  bool changesOffMain = false;
};

// What the shared table needs of each implementation.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual VpnManagerClient& client() = 0;
  // The profile's tunnel comes up after a start.
  virtual void tunnelUp() = 0;
  // A stop asked for completes.
  virtual void stopCompletes() = 0;
  // The daemon is not there.
  virtual void serviceGone() = 0;
};

class SocketBackend final : public Backend {
 public:
  SocketBackend(ProviderTest& test, const std::string& root, krv::testing::ManualDispatch& daemonQueues,
                krv::netext::MemoryPacketFlow& flow, krv::netext::RecordingSettingsApplier& applier, AppSide& app)
      : queues_(daemonQueues) {
    (void)test;
    krv::provider::ProviderHostService::Parts parts;
    parts.dispatcher = &daemonQueues.dispatcher();
    parts.flow = &flow;
    parts.applier = &applier;
    parts.configurationFolder = root + "/Container/VPNConfigurations";
    parts.socketPath = root + "/provider.sock";
    parts.engineHost = [] { return new krv::testing::RecordingEngineHost(); };
    const std::string notify = root + "/notify";
    parts.vpnStatusChanged = [notify] {
      krv::platform::notify::post(notify, kSystemVpnStatusNotification, ::getuid());
    };
    VpnConfiguration work;
    work.name = "Work";
    work.serverAddress = "gw.example.test";
    EXPECT_EQ(VpnConfigurationStore(parts.configurationFolder).save(work), kStatusSuccess);
    Status status = kStatusFail;
    service_ = krv::provider::ProviderHostService::create(std::move(parts), &status);
    EXPECT_TRUE(service_) << statusName(status);
    client_ = std::make_unique<VpnManagerClientImpl>(
        app.dispatcher(), VpnManagerClientImpl::Options{root + "/provider.sock", notify, ::getuid(), 10'000});
    EXPECT_TRUE(client_->observingStatusChanges());
  }
  ~SocketBackend() override {
    client_.reset();
    service_.reset();
  }
  VpnManagerClient& client() override { return *client_; }
  void tunnelUp() override {
    queues_.pump();  // the provider's start runs
    if (service_ && service_->provider()) service_->provider()->completePendingStart();
    queues_.pump();
  }
  void stopCompletes() override { queues_.pump(); }
  void serviceGone() override { service_.reset(); }

 private:
  krv::testing::ManualDispatch& queues_;
  std::unique_ptr<krv::provider::ProviderHostService> service_;
  std::unique_ptr<VpnManagerClientImpl> client_;
};

class MemoryBackend final : public Backend {
 public:
  explicit MemoryBackend(AppSide& app) : client_(app.dispatcher()) {
    VpnConfiguration work;
    work.name = "Work";
    work.serverAddress = "gw.example.test";
    client_.saveToPreferences(work, nullptr);
  }
  VpnManagerClient& client() override { return client_; }
  void tunnelUp() override { client_.setStatus("Work", kVpnStatusConnected); }
  void stopCompletes() override {
    if (client_.connectionStatus("Work") == kVpnStatusDisconnecting) client_.setStatus("Work", kVpnStatusDisconnected);
  }
  void serviceGone() override { client_.setServiceRunning(false); }

 private:
  krv::testing::MemoryVpnManagerClient client_;
};

enum class Kind { kSocket, kMemory };

class VpnManagerClientTable : public ProviderTest, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    app_ = std::make_unique<AppSide>();
    if (GetParam() == Kind::kSocket) {
      backend_ = std::make_unique<SocketBackend>(*this, temp_.path(), dispatch_, flow_, applier_, *app_);
    } else {
      backend_ = std::make_unique<MemoryBackend>(*app_);
    }
    client().addStatusObserver([app = app_.get()](const std::string& profile, int32_t status) {
      const bool main = app->onMain();
      app->record([&] {
        app->changes.emplace_back(profile, status);
        app->changesOffMain = app->changesOffMain || !main;
      });
    });
  }
  void TearDown() override {
    backend_.reset();
    app_.reset();
    ProviderTest::TearDown();
  }
  VpnManagerClient& client() { return backend_->client(); }

  // The managers and the error of one load.
  std::pair<std::vector<ControlProfileEntry>, OptionalError> loadAll() {
    auto done = std::make_shared<std::optional<std::pair<std::vector<ControlProfileEntry>, OptionalError>>>();
    AppSide* app = app_.get();
    client().loadAllFromPreferences([app, done](const std::vector<ControlProfileEntry>& m, const OptionalError& e) {
      app->record([&] { *done = std::make_pair(m, e); });
    });
    EXPECT_TRUE(app_->waitFor([&] { return done->has_value(); }));
    return done->value_or(std::make_pair(std::vector<ControlProfileEntry>{}, OptionalError{}));
  }
  // The error of one request with a completion.
  OptionalError outcome(const std::function<void(VpnManagerClient::Completion)>& request) {
    auto done = std::make_shared<std::optional<OptionalError>>();
    AppSide* app = app_.get();
    request([app, done](const OptionalError& e) { app->record([&] { *done = e; }); });
    EXPECT_TRUE(app_->waitFor([&] { return done->has_value(); }));
    return done->value_or(vpnManagerError("no answer"));
  }
  bool sawChange(const std::string& profile, int32_t status) {
    return app_->waitFor([&] {
      for (const auto& c : app_->changes) {
        if (c == std::make_pair(profile, status)) return true;
      }
      return false;
    });
  }

  std::unique_ptr<AppSide> app_;
  krv::testing::FakeSessionCore session_{krv::testing::FakeSessionCore::Rpc::Inline};
  std::unique_ptr<Backend> backend_;
};

TEST_P(VpnManagerClientTable, SaveLoadAllAndRemove) {
  VpnConfiguration lab;
  lab.name = "6F1C2B3A-0D4E-4F5A-8B6C-7D8E9F0A1B2C";
  lab.serverAddress = "gw-lab.example.test";
  lab.localizedDescription = "Lab";
  EXPECT_FALSE(outcome([&](auto done) { client().saveToPreferences(lab, done); }));
  auto [managers, error] = loadAll();
  ASSERT_FALSE(error);
  ASSERT_EQ(managers.size(), 2u);
  EXPECT_EQ(managers[0].name, lab.name);  // in the store's order
  EXPECT_EQ(managers[0].configuration, lab);
  EXPECT_EQ(managers[0].vpnStatus, kVpnStatusDisconnected);
  EXPECT_EQ(managers[1].name, "Work");
  EXPECT_EQ(client().connectionStatus("Work"), kVpnStatusDisconnected);

  EXPECT_FALSE(outcome([&](auto done) { client().removeFromPreferences(lab.name, done); }));
  EXPECT_EQ(loadAll().first.size(), 1u);
  const OptionalError again = outcome([&](auto done) { client().removeFromPreferences(lab.name, done); });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->domain, kVpnManagerErrorDomain);
  EXPECT_EQ(again->code, 0);
  EXPECT_EQ(again->description, vpnRequestFailedText(kStatusNotFound));
}

TEST_P(VpnManagerClientTable, AnInvalidRecordIsRefused) {
  VpnConfiguration bad;
  bad.name = "no/slashes";
  bad.serverAddress = "gw.example.test";
  const OptionalError error = outcome([&](auto done) { client().saveToPreferences(bad, done); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description, vpnRequestFailedText(kStatusInvalidArg));
  EXPECT_EQ(loadAll().first.size(), 1u);
}

// The statuses of a start and a stop reach the observers on the main queue,
// each after its change.
TEST_P(VpnManagerClientTable, StatusChangesArriveOnTheMainQueue) {
  ASSERT_FALSE(loadAll().second);
  EXPECT_FALSE(client().startVPNTunnel("Work", PlistValue::Dictionary{}));
  EXPECT_TRUE(sawChange("Work", kVpnStatusConnecting));
  backend_->tunnelUp();
  EXPECT_TRUE(sawChange("Work", kVpnStatusConnected));
  EXPECT_EQ(client().connectionStatus("Work"), kVpnStatusConnected);
  EXPECT_FALSE(client().stopRequested("Work"));
  client().stopVPNTunnel("Work");
  EXPECT_TRUE(sawChange("Work", kVpnStatusDisconnecting));
  backend_->stopCompletes();
  EXPECT_TRUE(sawChange("Work", kVpnStatusDisconnected));
  // The end comes with the word that it was asked for, until the next start.
  EXPECT_TRUE(client().stopRequested("Work"));
  std::lock_guard<std::mutex> g(app_->mu);
  EXPECT_EQ(app_->changes, (std::vector<std::pair<std::string, int32_t>>{
                               {"Work", 2}, {"Work", 3}, {"Work", 5}, {"Work", 1}}));
  EXPECT_FALSE(app_->changesOffMain);
}

// A stop while no tunnel runs moves no status, yet the observers hear of it
// with the profile's status, and its count of stop requests grew; a start
// keeps the count and clears the mark.
TEST_P(VpnManagerClientTable, AStopWhileNoTunnelRunsReachesTheObserversAndIsCounted) {
  ASSERT_FALSE(loadAll().second);
  EXPECT_EQ(client().stopRequests("Work"), 0u);
  client().stopVPNTunnel("Work");
  backend_->stopCompletes();
  EXPECT_TRUE(sawChange("Work", kVpnStatusDisconnected));
  EXPECT_TRUE(app_->waitFor([&] { return client().stopRequests("Work") == 1; }));
  EXPECT_TRUE(client().stopRequested("Work"));
  EXPECT_FALSE(client().startVPNTunnel("Work", PlistValue::Dictionary{}));
  EXPECT_TRUE(sawChange("Work", kVpnStatusConnecting));
  EXPECT_FALSE(client().stopRequested("Work"));
  EXPECT_EQ(client().stopRequests("Work"), 1u);
}

TEST_P(VpnManagerClientTable, StartingAMissingProfileFails) {
  const OptionalError error = client().startVPNTunnel("Missing", PlistValue::Dictionary{});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description, vpnRequestFailedText(kStatusNotFound));
}

TEST_P(VpnManagerClientTable, TheFilterRecordRoundTrips) {
  EXPECT_FALSE(outcome([&](auto done) { client().loadFilterFromPreferences(done); }));
  EXPECT_EQ(client().filterConfiguration(), FilterConfigurationRecord{});  // none stored: disabled, no provider
  FilterConfigurationRecord record;
  record.localizedDescription = "Strandway";
  record.enabled = true;
  record.providerConfiguration = FilterProviderConfiguration{};
  record.providerConfiguration->filterSockets = true;
  record.providerConfiguration->filterDataProviderBundleIdentifier = "com.korvalis.TessaruOSX.Extension";
  client().setFilterConfiguration(record);
  EXPECT_FALSE(outcome([&](auto done) { client().saveFilterToPreferences(done); }));
  client().setFilterConfiguration(FilterConfigurationRecord{});
  EXPECT_FALSE(outcome([&](auto done) { client().loadFilterFromPreferences(done); }));
  EXPECT_EQ(client().filterConfiguration(), record);
}

TEST_P(VpnManagerClientTable, WithoutTheServiceEveryRequestSaysItIsNotRunning) {
  backend_->serviceGone();
  auto [managers, error] = loadAll();
  EXPECT_TRUE(managers.empty());
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, vpnManagerError(kVpnServiceNotRunningText));
  EXPECT_EQ(outcome([&](auto done) { client().loadFilterFromPreferences(done); }),
            vpnManagerError(kVpnServiceNotRunningText));
  EXPECT_EQ(client().startVPNTunnel("Work", PlistValue::Dictionary{}), vpnManagerError(kVpnServiceNotRunningText));
}

// A refusal without words of the service's own reads as a sentence with the
// status's number, never as an internal status name; the service's own
// description and note stand as they are.
TEST(VpnControlOutcome, ARefusalReadsAsASentenceWithItsNumber) {
  ProviderControlResponse refused;
  refused.status = kStatusSecBadRecord;
  const OptionalError bare = controlOutcome(kStatusSuccess, refused);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->description, std::string(kVpnRequestFailedText) + " (error 0x8007000D)");
  EXPECT_EQ(bare->description.find(statusName(kStatusSecBadRecord)), std::string::npos);
  const OptionalError unsent = controlOutcome(kStatusTimeout, ProviderControlResponse{});
  ASSERT_TRUE(unsent);
  EXPECT_EQ(unsent->description.find(statusName(kStatusTimeout)), std::string::npos) << unsent->description;
  EXPECT_EQ(unsent->description.rfind(kVpnRequestFailedText, 0), 0u) << unsent->description;
  refused.note = "the tunnel runs already";
  EXPECT_EQ(controlOutcome(kStatusSuccess, refused), vpnManagerError("the tunnel runs already"));
  EXPECT_FALSE(controlOutcome(kStatusSuccess, ProviderControlResponse{}));
}

// The daemon's stop removes the notification folder and its next start
// makes it anew, without the observer bound in the old one: the client binds
// it again at its next request, and the statuses follow again.
class VpnManagerClientSocket : public VpnManagerClientTable {};

TEST_P(VpnManagerClientSocket, AFolderMadeAnewGetsTheStatusObserverBoundAgain) {
  const std::string folder = temp_.path() + "/notify";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  ASSERT_FALSE(loadAll().second);
  EXPECT_FALSE(client().startVPNTunnel("Work", PlistValue::Dictionary{}));
  EXPECT_TRUE(sawChange("Work", kVpnStatusConnecting)) << "the provider's post reached no observer";
  backend_->tunnelUp();
  EXPECT_TRUE(sawChange("Work", kVpnStatusConnected));
}

// The memory double has no folder.
INSTANTIATE_TEST_SUITE_P(SocketClient, VpnManagerClientSocket, ::testing::Values(Kind::kSocket),
                         [](const ::testing::TestParamInfo<Kind>&) { return std::string("Socket"); });

INSTANTIATE_TEST_SUITE_P(BothClients, VpnManagerClientTable, ::testing::Values(Kind::kSocket, Kind::kMemory),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return info.param == Kind::kSocket ? std::string("Socket") : std::string("Memory");
                         });

}  // namespace vpn_manager_client_test
