#include "orchestration/tunnel_provider/provider_host_service.h"

#include <atomic>

#include "orchestration/tunnel_provider/packet_tunnel_provider_impl.h"
#include "session/connect/session_connect.h"
#include "session/state/connection_state.h"
#include "core/heap.h"
#include "services/session/client_device.h"
#include "tests/orchestration/tunnel_provider/provider_fixture.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/fake_tunnel_protocol.h"

namespace provider_host_service_test {

using provider_fixture::ProviderTest;
using namespace krv::netext;

class HostServiceTest : public ProviderTest {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    VpnConfigurationStore store(temp_.file("configs"));
    VpnConfiguration c;
    c.name = "Work";
    c.serverAddress = "gw.example.test";
    ASSERT_EQ(store.save(c), kStatusSuccess);
    krv::provider::ProviderHostService::Parts parts;
    parts.dispatcher = &dispatch_.dispatcher();
    parts.flow = &flow_;
    parts.applier = &applier_;
    parts.configurationFolder = temp_.file("configs");
    parts.socketPath = temp_.file("provider.sock");
    parts.vpnStatusChanged = [this] { ++told_; };
    parts.engineHost = [this] {
      host_ = new krv::testing::RecordingEngineHost();
      return host_;
    };
    Status status = kStatusFail;
    service_ = krv::provider::ProviderHostService::create(std::move(parts), &status);
    ASSERT_TRUE(service_) << statusName(status);
  }
  void TearDown() override {
    service_.reset();
    ProviderTest::TearDown();
  }
  ProviderControlResponse send(ProviderControlRequest r) {
    ProviderControlResponse response;
    EXPECT_EQ(sendProviderControlRequest(temp_.file("provider.sock"), r, &response), kStatusSuccess);
    dispatch_.pump();
    return response;
  }
  krv::testing::FakeSessionCore session_{krv::testing::FakeSessionCore::Rpc::Inline};
  std::unique_ptr<krv::provider::ProviderHostService> service_;
  std::atomic<int> told_{0};  // status changes the applications were told of
};

TEST_F(HostServiceTest, StartStatusAndStopOverTheControlSocket) {
  ProviderControlRequest start;
  start.command = ControlCommand::kStart;
  start.profile = "Work";
  start.options = krv::platform::PlistValue::Dictionary{};
  EXPECT_EQ(send(start).status, kStatusPending);
  ASSERT_TRUE(service_->provider());
  EXPECT_EQ(service_->provider()->serverAddress(), "gw.example.test");
  EXPECT_EQ(VpnExtensionInfo::getProfileName(), "Work");
  EXPECT_TRUE(VpnExtensionInfo::isAppPresent());

  krv::testing::FakeSessionCore::Accessors a;
  a.connectionState = 3;
  session_.setAccessors(a);
  ProviderControlResponse status = send(ProviderControlRequest{});
  EXPECT_EQ(status.providerState, "Started State");
  EXPECT_EQ(status.connectionState, 3u);
  EXPECT_FALSE(status.error.has_value());

  // A second start of the running tunnel goes to its session, which has
  // nothing to open: the answer says what the session does.
  const ProviderControlResponse again = send(start);
  EXPECT_EQ(again.status, kStatusAlreadyExists);
  EXPECT_EQ(again.note, "the tunnel of \"Work\" runs: its session is connected; the start changes nothing");
  EXPECT_FALSE(send(ProviderControlRequest{}).error.has_value());

  ProviderControlRequest stop;
  stop.command = ControlCommand::kStop;
  stop.stopReason = 6;
  send(stop);
  EXPECT_EQ(host_->stops(), std::vector<uint32_t>{126});
  EXPECT_EQ(send(ProviderControlRequest{}).providerState, "Stopped State");
}

// A stop request marks the profile's end as wanted in the list, before its
// status moves, for every reader (the application restarts only an end that
// nobody asked for); the next start clears the mark.
TEST_F(HostServiceTest, AStoppedTunnelIsListedAsStoppedOnRequestUntilItsNextStart) {
  auto listed = [this] {
    ProviderControlRequest list;
    list.command = ControlCommand::kList;
    const ProviderControlResponse answer = send(list);
    EXPECT_EQ(answer.profiles.size(), 1u);
    return answer.profiles.empty() ? ControlProfileEntry{} : answer.profiles.front();
  };
  ProviderControlRequest start;
  start.command = ControlCommand::kStart;
  start.profile = "Work";
  start.options = krv::platform::PlistValue::Dictionary{};
  EXPECT_EQ(send(start).status, kStatusPending);
  EXPECT_FALSE(listed().stopRequested);
  ProviderControlRequest stop;
  stop.command = ControlCommand::kStop;
  send(stop);
  ASSERT_EQ(send(ProviderControlRequest{}).providerState, "Stopped State");
  // The status reaches disconnected once the settings are off, after the
  // provider's state has moved.
  applier_.join();
  const ControlProfileEntry stopped = listed();
  EXPECT_EQ(stopped.vpnStatus, kVpnStatusDisconnected);
  EXPECT_TRUE(stopped.stopRequested);
  EXPECT_EQ(send(start).status, kStatusPending);
  EXPECT_FALSE(listed().stopRequested);
}

// A stop while no tunnel runs is about every profile: an application may be
// waiting to start one. Each is marked and counted, and the applications are
// told though no status moved; a stop of a running tunnel covers that one.
TEST_F(HostServiceTest, AStopWhileNoTunnelRunsCoversEveryProfileAndIsTold) {
  VpnConfiguration lab;
  lab.name = "Lab";
  lab.serverAddress = "lab.example.test";
  ASSERT_EQ(VpnConfigurationStore(temp_.file("configs")).save(lab), kStatusSuccess);
  auto listed = [this](const std::string& name) {
    ProviderControlRequest list;
    list.command = ControlCommand::kList;
    for (const ControlProfileEntry& e : send(list).profiles) {
      if (e.name == name) return e;
    }
    ADD_FAILURE() << name << " is not listed";
    return ControlProfileEntry{};
  };
  ProviderControlRequest stop;
  stop.command = ControlCommand::kStop;
  const int toldBefore = told_;
  send(stop);
  EXPECT_GT(told_, toldBefore);
  for (const char* name : {"Work", "Lab"}) {
    SCOPED_TRACE(name);
    const ControlProfileEntry e = listed(name);
    EXPECT_EQ(e.vpnStatus, kVpnStatusDisconnected);
    EXPECT_TRUE(e.stopRequested);
    EXPECT_EQ(e.stopRequests, 1u);
  }

  ProviderControlRequest start;
  start.command = ControlCommand::kStart;
  start.profile = "Work";
  start.options = krv::platform::PlistValue::Dictionary{};
  EXPECT_EQ(send(start).status, kStatusPending);
  EXPECT_FALSE(listed("Work").stopRequested);
  send(stop);
  ASSERT_EQ(send(ProviderControlRequest{}).providerState, "Stopped State");
  applier_.join();  // the tunnel has ended once its settings are off
  EXPECT_EQ(listed("Work").stopRequests, 2u);
  EXPECT_TRUE(listed("Work").stopRequested);
  EXPECT_EQ(listed("Lab").stopRequests, 1u) << "the stop of Work's tunnel is not about Lab";

  // With that tunnel ended, a stop covers both again.
  send(stop);
  EXPECT_EQ(listed("Work").stopRequests, 3u);
  EXPECT_EQ(listed("Lab").stopRequests, 2u);
}

// Two profiles: after the first is started and stopped, starting the second
// runs a provider of the second's server, not the first's again.
TEST_F(HostServiceTest, ASecondProfileStartedAfterTheFirstStoppedUsesItsOwnServer) {
  VpnConfigurationStore store(temp_.file("configs"));
  VpnConfiguration b;
  b.name = "Lab";
  b.serverAddress = "gw-lab.example.test";
  ASSERT_EQ(store.save(b), kStatusSuccess);
  ProviderControlRequest start;
  start.command = ControlCommand::kStart;
  start.profile = "Work";
  start.options = krv::platform::PlistValue::Dictionary{};
  EXPECT_EQ(send(start).status, kStatusPending);
  ProviderControlRequest stop;
  stop.command = ControlCommand::kStop;
  send(stop);
  ASSERT_EQ(send(ProviderControlRequest{}).providerState, "Stopped State");
  start.profile = "Lab";
  EXPECT_EQ(send(start).status, kStatusPending);
  ASSERT_TRUE(service_->provider());
  EXPECT_EQ(service_->provider()->serverAddress(), "gw-lab.example.test");
  EXPECT_EQ(VpnExtensionInfo::getProfileName(), "Lab");
  EXPECT_EQ(send(ProviderControlRequest{}).providerState, "Started State");
}

// One tunnel at a time: a start of another profile while the first's tunnel
// runs is refused in its answer, with the provider's words, and the running
// tunnel, its provider and its profile's status stay as they were.
TEST_F(HostServiceTest, AnotherProfilesStartWhileOneRunsIsRefusedInItsAnswer) {
  VpnConfigurationStore store(temp_.file("configs"));
  VpnConfiguration b;
  b.name = "Lab";
  b.serverAddress = "gw-lab.example.test";
  ASSERT_EQ(store.save(b), kStatusSuccess);
  ProviderControlRequest start;
  start.command = ControlCommand::kStart;
  start.profile = "Work";
  start.options = krv::platform::PlistValue::Dictionary{};
  ASSERT_EQ(send(start).status, kStatusPending);
  ASSERT_EQ(send(ProviderControlRequest{}).providerState, "Started State");
  const auto running = service_->provider();

  start.profile = "Lab";
  const ProviderControlResponse refused = send(start);
  EXPECT_EQ(refused.status, kStatusAlreadyExists);
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(refused.error->description, "Cannot start tunnel because it is already started.");
  EXPECT_NE(refused.note.find("\"Work\""), std::string::npos) << refused.note;
  EXPECT_EQ(service_->provider(), running);
  EXPECT_EQ(service_->provider()->serverAddress(), "gw.example.test");
  EXPECT_EQ(VpnExtensionInfo::getProfileName(), "Work");
  EXPECT_EQ(send(ProviderControlRequest{}).providerState, "Started State");
  ProviderControlRequest list;
  list.command = ControlCommand::kList;
  for (const ControlProfileEntry& e : send(list).profiles) {
    if (e.name == "Lab") EXPECT_EQ(e.vpnStatus, kVpnStatusDisconnected) << "a refused start is no attempt";
  }
}

// A fault the settings applier found on the machine and could not mend (the
// machine's resolv.conf lost to the tunnel's text) shows in the status while
// it stands.
class ApplierWithAProblem final : public NetworkSettingsApplier {
 public:
  void apply(const TunnelNetworkSettings*, SettingsCompletion completion) override {
    if (completion) completion(std::nullopt);
  }
  std::optional<std::string> standingProblem() const override { return problem; }
  std::optional<std::string> problem;
};

TEST_F(HostServiceTest, AStandingProblemOfTheMachinesNetworkShowsInTheStatus) {
  ApplierWithAProblem applier;
  krv::provider::ProviderHostService::Parts parts;
  parts.dispatcher = &dispatch_.dispatcher();
  parts.flow = &flow_;
  parts.applier = &applier;
  parts.configurationFolder = temp_.file("configs");
  parts.socketPath = temp_.file("second.sock");
  parts.engineHost = [] { return nullptr; };
  Status status = kStatusFail;
  auto service = krv::provider::ProviderHostService::create(std::move(parts), &status);
  ASSERT_TRUE(service) << statusName(status);
  auto statusNote = [&] {
    ProviderControlResponse response;
    EXPECT_EQ(sendProviderControlRequest(temp_.file("second.sock"), ProviderControlRequest{}, &response),
              kStatusSuccess);
    return response.note;
  };
  EXPECT_EQ(statusNote(), "");
  applier.problem = "resolv.conf /etc/resolv.conf still holds the tunnel's DNS settings";
  EXPECT_NE(statusNote().find("resolv.conf /etc/resolv.conf still holds the tunnel's DNS settings"), std::string::npos);
  service.reset();
}

TEST_F(HostServiceTest, UnknownProfileIsNotStarted) {
  ProviderControlRequest start;
  start.command = ControlCommand::kStart;
  start.profile = "Missing";
  EXPECT_EQ(send(start).status, kStatusNotFound);
  EXPECT_FALSE(service_->provider());
  ProviderControlRequest wake;
  wake.command = ControlCommand::kWake;
  EXPECT_EQ(send(wake).status, kStatusNotActive);  // no provider to wake
}

TEST_F(HostServiceTest, FilterCommandsGoToTheContentFilterWithTheProfilesRecord) {
  ProviderControlRequest filterStart;
  filterStart.command = ControlCommand::kFilterStart;
  filterStart.profile = "Work";
  EXPECT_EQ(send(filterStart).status, kStatusNotActive);  // this service has no content filter

  std::vector<std::pair<ControlCommand, std::string>> calls;
  krv::provider::ProviderHostService::Parts parts;
  parts.dispatcher = &dispatch_.dispatcher();
  parts.flow = &flow_;
  parts.applier = &applier_;
  parts.configurationFolder = temp_.file("configs");
  parts.contentFilter = [&calls](const ProviderControlRequest& r, const VpnConfiguration* c) {
    calls.emplace_back(r.command, c ? c->serverAddress : "none");
    ProviderControlResponse answer;
    answer.status = kStatusFail;
    answer.error = ProviderError{"FilterErrorDomain", 3, "refused"};
    return answer;
  };
  Status status = kStatusFail;
  auto withFilter = krv::provider::ProviderHostService::create(std::move(parts), &status);
  ASSERT_TRUE(withFilter) << statusName(status);
  const ProviderControlResponse started = withFilter->handle(filterStart);
  EXPECT_EQ(started.status, kStatusFail);
  ASSERT_TRUE(started.error);
  EXPECT_EQ(started.error->description, "refused");
  ProviderControlRequest filterStop;
  filterStop.command = ControlCommand::kFilterStop;
  withFilter->handle(filterStop);
  filterStart.profile = "Missing";
  EXPECT_EQ(withFilter->handle(filterStart).status, kStatusNotFound);  // never reaches the filter
  EXPECT_EQ(calls, (std::vector<std::pair<ControlCommand, std::string>>{{ControlCommand::kFilterStart, "gw.example.test"},
                                                                        {ControlCommand::kFilterStop, "none"}}));
  EXPECT_FALSE(withFilter->provider());  // the tunnel was not started
}

// A start of the running tunnel while its session waits for a reconnect:
// the reconnect is made at once (a new open, the timer cancelled) and the
// answer says when it was due; a second start, with the connection opening,
// changes nothing.
TEST_F(HostServiceTest, AStartOfTheRunningTunnelMakesItsPendingReconnectNow) {
  ASSERT_EQ(heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast), kStatusSuccess);
  krv::testing::FakeTunnelProtocol tunnel;
  sessionConnectResetForTesting();
  std::vector<uint64_t> timer;
  SessionConnectHooks hooks;
  hooks.random = [] { return 0u; };
  hooks.reconnectTimer = [&](ClientDevice*, uint64_t delay) { timer.push_back(delay); };
  setSessionConnectHooks(hooks);
  ClientDevice device;
  device.connectRefCount = 1;
  session_.currentDevice = &device;
  setSessionCoreReady(true);
  sessionDisconnect(&device, 69, false, false);  // waits 30 s
  ASSERT_EQ(timer, std::vector<uint64_t>{30'000});

  ProviderControlRequest start;
  start.command = ControlCommand::kStart;
  start.profile = "Work";
  start.options = krv::platform::PlistValue::Dictionary{};
  ASSERT_EQ(send(start).status, kStatusPending);  // the provider starts
  const ProviderControlResponse now = send(start);
  EXPECT_EQ(now.status, kStatusPending);
  EXPECT_EQ(now.note, "the tunnel of \"Work\" runs: its reconnect, due in 30 s, starts now");
  EXPECT_EQ(timer.back(), 0u);
  ASSERT_EQ(tunnel.dispatched().size(), 1u);
  EXPECT_EQ(tunnel.dispatched()[0].code, 0x2000u);
  EXPECT_EQ(send(start).status, kStatusAlreadyExists);
  EXPECT_EQ(tunnel.dispatched().size(), 1u);

  session_.currentDevice = nullptr;
  sessionConnectResetForTesting();
  connectionStateResetForTesting();
  heapsDestroy();
}

}  // namespace provider_host_service_test
