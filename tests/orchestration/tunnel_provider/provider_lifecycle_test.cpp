#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "adapter/vnic/vnic_work.h"
#include "tests/orchestration/tunnel_provider/provider_fixture.h"
#include "tests/adapter/vnic/vnic_work_fixture.h"

namespace provider_lifecycle_test {

using provider_fixture::ProviderTest;
using krv::provider::kProviderErrorDomain;

TEST(ProviderStateTable, EveryCell) {
  struct Cell {
    uint32_t event, from, to;
  };
  const Cell cells[] = {
      {kProviderEventStart, kProviderStateStopped, kProviderStateStarted},
      {kProviderEventStart, kProviderStateStarted, kProviderStateInvalid},
      {kProviderEventStart, kProviderStateStopping, kProviderStateInvalid},
      {kProviderEventStart, kProviderStateInvalid, kProviderStateStopped},
      {kProviderEventStop, kProviderStateStopped, kProviderStateInvalid},
      {kProviderEventStop, kProviderStateStarted, kProviderStateStopping},
      {kProviderEventStop, kProviderStateStopping, kProviderStateInvalid},
      {kProviderEventStop, kProviderStateInvalid, kProviderStateStopped},
      {kProviderEventStopDone, kProviderStateStopped, kProviderStateInvalid},
      {kProviderEventStopDone, kProviderStateStarted, kProviderStateInvalid},
      {kProviderEventStopDone, kProviderStateStopping, kProviderStateStopped},
      {kProviderEventStopDone, kProviderStateInvalid, kProviderStateStopped},
  };
  for (const Cell& c : cells) {
    EXPECT_EQ(providerNextState(c.event, c.from), c.to) << "event " << c.event << " from " << c.from;
  }
  EXPECT_EQ(providerNextState(3, kProviderStateStopped), kProviderStateInvalid);
  EXPECT_EQ(providerNextState(kProviderEventStart, 4), kProviderStateInvalid);
}

TEST(ProviderStateTable, RefusedEventLeavesTheState) {
  providerStateResetForTesting();
  EXPECT_FALSE(providerStateTransition(kProviderEventStop, nullptr, "s"));
  EXPECT_EQ(providerStateGet(), kProviderStateStopped);
  EXPECT_TRUE(providerStateTransition(kProviderEventStart, nullptr, "s"));
  EXPECT_TRUE(tessaruTunnelIsStarted());
  EXPECT_STREQ(providerStateName(providerStateGet()), "Started State");
  providerStateResetForTesting();
}

TEST(ProviderStopReasons, MapToDisconnectReasons) {
  const std::pair<int64_t, uint32_t> rows[] = {{0, 0},  {1, 50}, {2, 2},  {3, 50},  {4, 50},  {5, 50},
                                               {6, 126}, {7, 34}, {8, 50}, {12, 50}, {-1, 50}};
  for (const auto& [stop, reason] : rows) EXPECT_EQ(disconnectReasonForStopReason(stop), reason) << stop;
}

TEST_F(ProviderTest, StartWaitsForTheTunnelAndCompletesOnce) {
  makeProvider();
  auto result = start();
  EXPECT_EQ(providerStateGet(), kProviderStateStarted);
  EXPECT_EQ(host_->starts, 1);
  EXPECT_EQ(result->calls, 0);
  EXPECT_TRUE(provider_->hasPendingStart());
  EXPECT_TRUE(VpnExtensionInfo::isAppPresent());
  const auto notes = extension_.notifications();
  EXPECT_NE(std::find(notes.begin(), notes.end(), krv::provider::kNotificationAppConfig), notes.end());
  EXPECT_EQ(host_->callList(), (std::vector<std::string>{"loadDeviceIdentifier", "postStarted"}));

  provider_->completePendingStart();
  provider_->completePendingStart();
  EXPECT_EQ(result->calls, 1);
  EXPECT_FALSE(result->error.has_value());
  EXPECT_EQ(textCount("Startup Successful"), 1u);
}

// The engine reports the tunnel connected once its settings are on the
// interface: that, not the adapter's connect, answers the start.
TEST_F(ProviderTest, TheTunnelConnectedCompletesTheStart) {
  makeProvider();
  auto result = start();
  EXPECT_EQ(result->calls, 0);
  provider_->setConnected();
  EXPECT_EQ(result->calls, 1);
  EXPECT_FALSE(result->error.has_value());
  provider_->setConnected();
  EXPECT_EQ(result->calls, 1);
}

TEST_F(ProviderTest, StartAsksTheVirtualAdapterToConnectAtOnce) {
  vnic_work_fixture::RecordingVnicWorkHost adapter;
  krv::vnic::setVnicWorkHost(&adapter);
  ASSERT_EQ(krv::vnic::vnicConfigure(), kStatusSuccess);
  ASSERT_EQ(krv::vnic::vnicStart(), kStatusSuccess);
  adapter.holdNextConnect();
  makeProvider();
  auto result = start();
  adapter.waitHeld();  // the adapter's connect is running, posted by the start
  adapter.release();
  EXPECT_TRUE(provider_->hasPendingStart()) << "only the adapter's applied settings finish the start";
  EXPECT_EQ(result->calls, 0);
  krv::vnic::vnicShutdown();
  krv::vnic::vnicCleanup();
  krv::vnic::setVnicWorkHost(nullptr);
  EXPECT_EQ(adapter.count("connect"), 1u);
}

TEST_F(ProviderTest, StartBySystemClearsTheAppPresentFlag) {
  makeProvider();
  VpnExtensionInfo::setAppPresent(true);
  start(false);
  EXPECT_FALSE(VpnExtensionInfo::isAppPresent());
}

TEST_F(ProviderTest, StartWhileStartedFailsWithCodeZeroAndLeavesTheTunnel) {
  makeProvider();
  auto first = start();
  auto second = start();
  ASSERT_EQ(second->calls, 1);
  ASSERT_TRUE(second->error.has_value());
  EXPECT_EQ(*second->error,
            (krv::netext::ProviderError{kProviderErrorDomain, 0, "Cannot start tunnel because it is already started."}));
  EXPECT_EQ(providerStateGet(), kProviderStateStarted);
  EXPECT_EQ(host_->starts, 1);
  EXPECT_TRUE(host_->stops().empty());
  EXPECT_EQ(first->calls, 0);  // the first start still waits
}

TEST_F(ProviderTest, StartFailures) {
  struct Case {
    const char* name;
    bool withCompletion;
    Status conversion;
    Status hostStart;
    int64_t expectedCode;
    uint32_t stateAfter;
  };
  const Case cases[] = {
      {"no completion handler", false, kStatusSuccess, kStatusSuccess, 19, kProviderStateStopping},
      {"profile conversion failed", true, kStatusFail, kStatusSuccess, 37, kProviderStateStopping},
      {"host start failed", true, kStatusSuccess, kStatusFail, 61, kProviderStateStarted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    providerStateResetForTesting();
    provider_.reset();
    releaseKeptHost();
    makeProvider();
    host_->conversionStatus = c.conversion;
    host_->startStatus = c.hostStart;
    host_->lastReason = 61;
    const uint32_t cancelsBefore = system_->cancelCount();
    if (c.withCompletion) {
      auto result = start();
      ASSERT_EQ(result->calls, 1);
      ASSERT_TRUE(result->error.has_value());
      EXPECT_EQ(result->error->domain, kProviderErrorDomain);
      EXPECT_EQ(result->error->code, c.expectedCode);
      EXPECT_EQ(providerStateGet(), c.stateAfter);
    } else {
      system_->start(krv::platform::PlistValue::Dictionary{}, nullptr);
      // The provider queue runs the start; the cancel's stop waits behind it.
      dispatch_.dispatcher().pump();
      EXPECT_EQ(system_->cancelCount(), cancelsBefore + 1);
      ASSERT_TRUE(system_->lastCancelError().has_value());
      EXPECT_EQ(system_->lastCancelError()->code, c.expectedCode);
      EXPECT_EQ(textCount("missing completion handler"), 1u);
    }
  }
}

// A start the tunnel never came up for is answered at the stop, as a failure
// with the stop's disconnect reason (never as a start that succeeded).
TEST_F(ProviderTest, SystemStopMapsTheReasonAndCompletesAWaitingStart) {
  const std::pair<int64_t, uint32_t> rows[] = {{6, 126}, {12, 50}, {7, 34}, {2, 2}};
  for (const auto& [stopReason, disconnectReason] : rows) {
    SCOPED_TRACE(stopReason);
    provider_.reset();
    releaseKeptHost();
    providerStateResetForTesting();
    makeProvider();
    auto result = start();
    EXPECT_EQ(stop(stopReason), 1);
    EXPECT_EQ(host_->stops(), std::vector<uint32_t>{disconnectReason});
    EXPECT_EQ(providerStateGet(), kProviderStateStopped);
    EXPECT_EQ(result->calls, 1);
    ASSERT_TRUE(result->error.has_value());
    EXPECT_EQ(result->error->code, disconnectReason);
    // The tunnel's settings came off before the stop was answered.
    ASSERT_FALSE(applier_.applied().empty());
    EXPECT_FALSE(applier_.applied().back().has_value());
  }
  const auto notes = extension_.notifications();
  EXPECT_NE(std::find(notes.begin(), notes.end(), krv::provider::kNotificationStopped), notes.end());
}

TEST_F(ProviderTest, StopWhileNotStartedOnlyLogsAndCompletes) {
  makeProvider();
  EXPECT_EQ(stop(1), 1);
  EXPECT_TRUE(host_->stops().empty());
  EXPECT_EQ(textCount("Aborting Stop tunnel for (reason 1) - the tunnel is not started"), 1u);
}

TEST_F(ProviderTest, EngineDisconnectStopsAndTheSystemStopIsRefused) {
  makeProvider();
  start();
  provider_->setConnected();
  ASSERT_TRUE(vpnRunningLockHeld());
  provider_->setDisconnected(51);
  EXPECT_FALSE(vpnRunningLockHeld());
  dispatch_.pump();  // the stop on the global queue, then the system's stop request
  EXPECT_EQ(host_->stops(), std::vector<uint32_t>{51});
  ASSERT_TRUE(system_->lastCancelError().has_value());
  EXPECT_EQ(system_->lastCancelError()->code, 51);
  EXPECT_EQ(providerStateGet(), kProviderStateStopped);
  EXPECT_EQ(textCount("Aborting Stop tunnel for (reason 2) - the tunnel is not started"), 1u);

  provider_->setDisconnected(52);
  EXPECT_EQ(textCount("Aborting setDisconnected for (reason 52) - the tunnel is not connected"), 1u);
}

TEST_F(ProviderTest, RunningLockIsPrivateHeldOnceAndTakenAgainAfterADisconnect) {
  makeProvider();
  start();
  provider_->setConnected();
  provider_->setConnected();
  EXPECT_TRUE(vpnRunningLockHeld());
  EXPECT_EQ(textCount("Vpn Running Lock has been acquired"), 1u);
  EXPECT_EQ(textCount("Failed to acquire the Vpn Running Lock"), 1u);
  const std::string path = *krv::platform::appGroupContainerPath(kProviderAppGroup) + "/" + kVpnRunningFileName;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  provider_->setDisconnected(50);
  dispatch_.pump();
  EXPECT_EQ(textCount("Vpn Running Lock has been released"), 1u);
  provider_->setConnected();
  EXPECT_EQ(textCount("Vpn Running Lock has been acquired"), 2u);
}

// Whether another process finds the file's exclusive lock taken.
bool lockedInAnotherProcess(const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) ::_exit(2);
    ::_exit(::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST_F(ProviderTest, AnotherProcessSeesTheRunningLockHeld) {
  makeProvider();
  provider_->setConnected();
  const std::string path = *krv::platform::appGroupContainerPath(kProviderAppGroup) + "/" + kVpnRunningFileName;
  EXPECT_TRUE(lockedInAnotherProcess(path));
  setVpnRunning(false);
  EXPECT_FALSE(lockedInAnotherProcess(path));
}

TEST_F(ProviderTest, ContentFilterProbe) {
  makeProvider();
  EXPECT_FALSE(provider_->isContentFilterRunning());
  EXPECT_FALSE(provider_->isContentFilterRunning());  // no file: retried, still false
  const std::string path =
      *krv::platform::appGroupContainerPath(kProviderAppGroup) + "/" + kContentFilterRunningFileName;
  krv::testing::writeTextFile(path, "");
  EXPECT_FALSE(provider_->isContentFilterRunning());  // the file now opens; nobody holds its lock
  const int holder = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  EXPECT_TRUE(provider_->isContentFilterRunning());
  ::close(holder);
  EXPECT_FALSE(provider_->isContentFilterRunning());
}

TEST_F(ProviderTest, LastProviderGoingWhileStartedDisconnectsBeforeTheHostGoes) {
  makeProvider(/*keepHost=*/false);
  auto journal = journal_;
  host_->onDestroy = [journal] { journal->push_back("destroyed"); };
  auto result = start();
  provider_.reset();
  const std::vector<std::string> tail(journal->end() - 4, journal->end());
  EXPECT_EQ(tail, (std::vector<std::string>{"postIpcReset", "disconnect", "stop 50", "destroyed"}));
  ASSERT_TRUE(system_->lastCancelError().has_value());
  EXPECT_EQ(system_->lastCancelError()->code, 50);
  EXPECT_EQ(providerStateGet(), kProviderStateStopped);
  EXPECT_EQ(result->calls, 1);
  EXPECT_EQ(textCount("dealloc has been called while the VPN is running"), 1u);
}

TEST_F(ProviderTest, AProviderGoingWhileAnotherHoldsTheHostLeavesTheTunnel) {
  makeProvider();
  auto result = start();
  provider_.reset();
  EXPECT_TRUE(host_->stops().empty());
  EXPECT_EQ(providerStateGet(), kProviderStateStarted);
  EXPECT_EQ(result->calls, 1);  // the waiting start is still answered once
}

TEST_F(ProviderTest, FirstProviderFindingTheTunnelNotStoppedOnlyWarns) {
  providerStateTransition(kProviderEventStart, nullptr, "");
  makeProvider(/*keepHost=*/false);
  EXPECT_EQ(textCount("Error initializing first provider: Tunnel not stopped (state = Started State)"), 1u);
  EXPECT_EQ(providerStateGet(), kProviderStateStarted);
  providerStateResetForTesting();
}

TEST_F(ProviderTest, SleepAndWakeReachTheHost) {
  makeProvider();
  auto slept = std::make_shared<int>(0);
  system_->sleep([slept] { ++*slept; });
  system_->wake();
  dispatch_.pump();
  EXPECT_EQ(*slept, 1);
  EXPECT_EQ(host_->callList(), (std::vector<std::string>{"sleep", "wake"}));
}

}  // namespace provider_lifecycle_test
