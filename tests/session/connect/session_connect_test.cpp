#include "session/connect/session_connect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "transport/engine/hvx_engine.h"
#include "services/session/client_device.h"
#include "session/connect/session_connect_events.h"
#include "session/disconnect_reasons.h"
#include "session/state/connection_state.h"
#include "session/state/vpn_connection_state.h"
#include "core/heap.h"
#include "config/config_store.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/fake_tunnel_protocol.h"

namespace session_connect_test {

TEST(ReconnectDelay, SoftReasonsWaitBetweenTAndTPlusATenth) {
  const uint32_t soft = lookupDisconnectReasonFlags(7);  // 0x42
  for (uint32_t r : {0u, 1u, 2999u, 3000u, 0xFFFFFFFFu}) {
    const uint64_t d = sessionReconnectDelayMs(7, soft, 30'000, r, 1);
    EXPECT_GE(d, 30'000u);
    EXPECT_LT(d, 33'000u);
  }
  EXPECT_EQ(sessionReconnectDelayMs(68, lookupDisconnectReasonFlags(68), 30'000, 12345, 1024), 1u);
  // The back-off multiplies only under flag 0x100.
  EXPECT_EQ(sessionReconnectDelayMs(7, soft, 30'000, 0, 8), 30'000u);
  EXPECT_EQ(sessionReconnectDelayMs(7, soft | kReasonFlagBackoff, 30'000, 0, 8), 240'000u);
}

TEST(ReconnectDelay, RetryTimeoutIsClampedSoNothingDividesByZeroOrWraps) {
  EXPECT_EQ(sessionReconnectDelayMs(7, 0, 0, 5, 1), 10u);  // T = 10, T/10 = 1
  EXPECT_EQ(sessionReconnectDelayMs(7, 0, 3, 5, 1), 10u);
  const uint64_t day = 24ull * 60 * 60 * 1000;
  EXPECT_EQ(sessionReconnectDelayMs(7, 0, UINT64_MAX, 0, 1), day);
  const uint64_t most = sessionReconnectDelayMs(7, kReasonFlagBackoff, UINT64_MAX, 0xFFFFFFFFu, UINT32_MAX);
  EXPECT_LT(most, 1024 * (day + day / 10));
  EXPECT_GE(most, 1024 * day);
}

TEST(ReconnectDelay, BackoffDoublesToTheCapAndResetsWithoutTheFlag) {
  uint32_t b = 1;
  std::vector<uint32_t> seen;
  for (int i = 0; i < 12; ++i) seen.push_back(b = sessionNextBackoff(b, kReasonFlagBackoff));
  EXPECT_EQ(seen, (std::vector<uint32_t>{2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 1024, 1024}));
  EXPECT_EQ(sessionNextBackoff(b, 0), 1u);
}

TEST(DisconnectPlan, ByTheReasonsFlags) {
  struct Case {
    const char* name;
    uint32_t reason;
    bool reopen;
    uint32_t refs;
    bool latch;
    bool ignoreFatal;
    DisconnectAction action;
    uint32_t reopenMode;
    uint32_t finalReason;
  };
  const Case cases[] = {
      {"soft, wanted: reconnect later", 7, false, 1, false, false, DisconnectAction::kReconnectLater, 0, 7},
      {"soft, nobody wants it", 7, false, 0, false, false, DisconnectAction::kStayDown, 0, 7},
      {"hard", 6, false, 1, false, false, DisconnectAction::kHard, 0, 6},
      {"hard made soft by IgnoreFatalDisconnect", 6, false, 1, false, true, DisconnectAction::kReconnectLater, 0, 6},
      {"always hard despite IgnoreFatalDisconnect", 2, false, 1, false, true, DisconnectAction::kHard, 0, 2},
      {"reopen flag with a reopening end", 33, true, 1, false, false, DisconnectAction::kReopen, 8, 33},
      {"reopen flag without", 33, false, 1, false, false, DisconnectAction::kReconnectLater, 0, 33},
      {"reconnect at once", 12, false, 1, false, false, DisconnectAction::kReconnectLater, 2, 12},
      {"latched: every reason becomes 97", 7, false, 1, true, false, DisconnectAction::kHard, 0, 97},
  };
  for (const Case& c : cases) {
    const DisconnectPlan p = planDisconnect(c.reason, c.reopen, c.refs, c.latch, c.ignoreFatal, 30'000, 0, 1);
    EXPECT_EQ(p.action, c.action) << c.name;
    EXPECT_EQ(p.reopenMode, c.reopenMode) << c.name;
    EXPECT_EQ(p.reason, c.finalReason) << c.name;
  }
  const DisconnectPlan first97 = planDisconnect(97, false, 1, false, false, 30'000, 0, 1);
  EXPECT_TRUE(first97.setsLatch);
  EXPECT_TRUE(first97.flags & kReasonFlagQuiet);
}

class SessionConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast), kStatusSuccess);
    sessionConnectResetForTesting();
    connectionStateResetForTesting();
    setSessionCoreReady(true);
    SessionConnectHooks hooks;
    hooks.clientStopping = [this] { return stopping_; };
    hooks.random = [] { return 1234u; };
    hooks.providerDisconnected = [this](uint32_t reason) { providerReasons_.push_back(reason); };
    hooks.reconnectTimer = [this](ClientDevice* d, uint64_t delay) { timers_.push_back({d, delay}); };
    setSessionConnectHooks(hooks);
    device_.connectRefCount = 1;
  }
  void TearDown() override {
    while (tunnel_.completeHeldOpen(kStatusCancelled, 0)) {
    }
    sessionConnectResetForTesting();
    connectionStateResetForTesting();
    EXPECT_TRUE(heapIsEmpty(utilityHeap()));
    heapsDestroy();
  }
  std::vector<uint32_t> codes() {
    std::vector<uint32_t> out;
    for (const auto& d : tunnel_.dispatched()) out.push_back(d.code);
    return out;
  }
  // The close request's reason word.
  uint32_t closeReason(const krv::testing::FakeTunnelProtocol::Dispatched& d) {
    uint32_t reason = 0;
    if (d.data.size() >= 12) std::memcpy(&reason, d.data.data() + 8, 4);
    return reason;
  }

  krv::testing::FakeSessionCore session_{krv::testing::FakeSessionCore::Rpc::Inline};
  krv::testing::FakeTunnelProtocol tunnel_;
  krv::testing::EventCapture events_;
  ClientDevice device_;
  bool stopping_ = false;
  std::vector<uint32_t> providerReasons_;
  std::vector<std::pair<ClientDevice*, uint64_t>> timers_;
};

TEST_F(SessionConnectTest, OpenCarriesTheClientsIdentityAndStoresTheHandle) {
  tunnel_.openHandle = 77;
  device_.serverAddress.m_address.ipv4.addr_family = kSilFamilyIpv4;
  device_.serverAddress.m_address.ipv4.addr_b[0] = 10;
  device_.serverAddress.m_address.ipv4.addr_b[3] = 9;
  EXPECT_EQ(sessionConnect(&device_, 4, 0), kStatusPending);
  ASSERT_EQ(codes(), std::vector<uint32_t>{0x2000});
  const auto dispatched = tunnel_.dispatched();
  const auto& open = dispatched[0];
  ASSERT_EQ(open.data.size(), sizeof(krv::hvx::HvxOpenParameters));
  krv::hvx::HvxOpenParameters p;
  std::memcpy(&p, open.data.data(), sizeof p);
  EXPECT_EQ(p.context, reinterpret_cast<uintptr_t>(&device_));
  EXPECT_EQ(p.flags, 4u);
  EXPECT_EQ(std::memcmp(&p.serverAddress, &device_.serverAddress, sizeof p.serverAddress), 0)
      << "the open carries the device's copy of the server record";
  EXPECT_EQ(device_.connectionHandle, 77u);
  EXPECT_TRUE(device_.connecting);  // until the first device-information report
  EXPECT_TRUE(events_.reported(krv::sessionconnectev::EV_ZAN_CONNECT_REQUEST_SUCCESS, 77u));
  // A second connect while connected opens nothing.
  EXPECT_EQ(sessionConnect(&device_, 0, 0), kStatusSuccess);
  EXPECT_EQ(codes().size(), 1u);
}

TEST_F(SessionConnectTest, AServerFailoverReopensQuietlyTowardsTheTargetOnce) {
  tunnel_.openHandle = 77;
  ASSERT_EQ(sessionConnect(&device_, 0, 0), kStatusPending);
  ClientDevice::PeerInformation info{};
  info.target.m_address.ipv4.addr_family = kSilFamilyIpv4;
  info.target.m_address.ipv4.addr_b[0] = 10;
  info.target.m_address.ipv4.addr_b[3] = 2;
  info.targetSource.m_address.ipv4.addr_family = kSilFamilyIpv4;
  info.targetSource.m_address.ipv4.addr_b[0] = 10;
  info.targetSource.m_address.ipv4.addr_b[3] = 7;
  info.attempts = 2;

  ClientDevice::PeerInformation none{};  // no IP target: nothing happens
  sessionServerFailover(&device_, &none, sizeof none);
  EXPECT_EQ(codes().size(), 1u);

  tunnel_.openHandle = 78;
  sessionServerFailover(&device_, &info, sizeof info);
  ASSERT_EQ(codes(), (std::vector<uint32_t>{0x2000, 0x2001, 0x2000}));
  EXPECT_EQ(closeReason(tunnel_.dispatched()[1]), kReasonServerFailover);
  krv::hvx::HvxOpenParameters p;
  std::memcpy(&p, tunnel_.dispatched()[2].data.data(), sizeof p);
  EXPECT_EQ(p.flags & 0xC, kConnectModeFailover) << "the open takes the override addresses";
  EXPECT_EQ(std::memcmp(&p.overrideServerAddress, &info.target, sizeof info.target), 0);
  EXPECT_EQ(std::memcmp(&p.overrideSourceAddress, &info.targetSource, sizeof info.targetSource), 0);
  EXPECT_EQ(p.linkSelectionValue, 2u) << "the attempts go on counting";
  EXPECT_EQ(device_.connectionHandle, 78u);
  EXPECT_EQ(device_.disconnectReason, kReasonServerFailover);
  EXPECT_TRUE(providerReasons_.empty()) << "no notification";
  EXPECT_EQ(silFamily(device_.peerInformation.target), kSilFamilyNone) << "handed over once";

  // The next open goes where the server record says.
  sessionClose(&device_, 55, false, false);
  ASSERT_EQ(sessionConnect(&device_, 0, 0), kStatusPending);
  std::memcpy(&p, tunnel_.dispatched().back().data.data(), sizeof p);
  EXPECT_EQ(silFamily(p.overrideServerAddress), kSilFamilyNone);
}

TEST_F(SessionConnectTest, ACloseAskedForWhileTheOpenRunsIsCarriedOutWhenItCompletes) {
  tunnel_.holdOpens = true;
  ASSERT_EQ(sessionConnect(&device_, 0, 0), kStatusPending);
  EXPECT_EQ(sessionCloseConnection(&device_, 55), kStatusSuccess);
  EXPECT_EQ(codes(), std::vector<uint32_t>{0x2000});  // nothing to close yet
  ASSERT_TRUE(tunnel_.completeHeldOpen(kStatusSuccess, 9));
  ASSERT_EQ(codes(), (std::vector<uint32_t>{0x2000, 0x2001}));
  EXPECT_EQ(closeReason(tunnel_.dispatched()[1]), 55u);
  EXPECT_EQ(device_.connectionHandle, 0u);
}

TEST_F(SessionConnectTest, AFailedOpenEndsWithReasonThreeAndAReconnect) {
  tunnel_.holdOpens = true;
  ASSERT_EQ(sessionConnect(&device_, 0, 0), kStatusPending);
  ASSERT_TRUE(tunnel_.completeHeldOpen(kStatusFail, 0));
  EXPECT_FALSE(device_.connecting);
  EXPECT_EQ(device_.connectionHandle, 0u);
  EXPECT_EQ(device_.disconnectReason, 3u);
  // Reason 3 is hard (0x5): no reconnect, the provider is told.
  EXPECT_EQ(providerReasons_, std::vector<uint32_t>{3});
  EXPECT_TRUE(timers_.empty());
  EXPECT_FALSE(isSessionCoreReady());
}

TEST_F(SessionConnectTest, SoftDropsReconnectWithBackoffUnderItsFlag) {
  ASSERT_EQ(sessionConnect(&device_, 0, 0), kStatusPending);
  sessionDisconnect(&device_, 68, false, true);
  ASSERT_EQ(timers_.size(), 1u);
  EXPECT_EQ(timers_.back().second, 1u);  // reason 68: 1 ms
  EXPECT_EQ(sessionBackoffMultiplier(), 1u);

  setIgnoreFatalDisconnect(true);  // 6 becomes soft with back-off
  sessionDisconnect(&device_, 6, false, true);
  EXPECT_EQ(timers_.back().second, 1 * (1234 % 3000 + 30'000u));
  EXPECT_EQ(sessionBackoffMultiplier(), 2u);
  sessionDisconnect(&device_, 6, false, true);
  EXPECT_EQ(timers_.back().second, 2 * (1234 % 3000 + 30'000u));
  EXPECT_EQ(sessionBackoffMultiplier(), 4u);
  sessionDisconnect(&device_, 7, false, true);  // without 0x100: reset
  EXPECT_EQ(timers_.back().second, 1234 % 3000 + 30'000u);
  EXPECT_EQ(sessionBackoffMultiplier(), 1u);
  setIgnoreFatalDisconnect(false);
  EXPECT_TRUE(device_.reconnectScheduled);

  // The timer's expiry opens again.
  device_.connectionHandle = 0;
  device_.connecting = false;
  sessionReconnectTimerFired(&device_);
  EXPECT_FALSE(device_.reconnectScheduled);
  EXPECT_EQ(codes().back(), 0x2000u);
}

// The tunnel protocol ends a connection: what its indication leaves behind.
void connectionEnded(ClientDevice* device, uint32_t reason) {
  device->connectionHandle = 0;
  device->connecting = false;
  sessionDisconnect(device, reason, false, true);
}

// A drop that reconnects later says when, why, with which multiplier and
// which attempt it will be; each timer expiry that opens again is the next
// attempt. A reopen at once is an attempt too, and its timer, firing on a
// device that is opening already, adds none.
TEST_F(SessionConnectTest, EachReconnectIsLoggedWithItsDelayAndAttempt) {
  namespace ev = krv::sessionconnectev;
  ASSERT_EQ(sessionConnect(&device_, 0, 0), kStatusPending);
  connectionEnded(&device_, 69);
  ASSERT_EQ(timers_.size(), 1u);
  const uint64_t delay = 1234 % 3000 + 30'000u;
  EXPECT_EQ(timers_.back().second, delay);
  EXPECT_TRUE(events_.reported(ev::EV_ZAN_RECONNECT_SCHEDULED, delay, 69u, 1u, 1u)) << events_.dump();
  EXPECT_TRUE(events_.reported(ev::EV_ZAN_CIRCUIT_DROPPED, 0u, 69u, 34069u));
  sessionReconnectTimerFired(&device_);
  EXPECT_TRUE(events_.reported(ev::EV_ZAN_RECONNECT_ATTEMPT, 1u));
  EXPECT_EQ(codes(), (std::vector<uint32_t>{0x2000, 0x2000}));

  // The second drop, with the back-off flag: the multiplier it waits with.
  setIgnoreFatalDisconnect(true);
  connectionEnded(&device_, 6);
  setIgnoreFatalDisconnect(false);
  EXPECT_TRUE(events_.reported(ev::EV_ZAN_RECONNECT_SCHEDULED, delay, 6u, 1u, 2u)) << events_.dump();
  sessionReconnectTimerFired(&device_);
  EXPECT_TRUE(events_.reported(ev::EV_ZAN_RECONNECT_ATTEMPT, 2u));
  EXPECT_EQ(device_.reconnectAttempts, 2u);

  // Reason 12 opens again at once (and arms the timer besides).
  connectionEnded(&device_, 12);
  EXPECT_TRUE(events_.reported(ev::EV_ZAN_RECONNECT_ATTEMPT, 3u));
  EXPECT_EQ(events_.count(ev::EV_ZAN_RECONNECT_SCHEDULED), 2u) << "no delay to announce";
  sessionReconnectTimerFired(&device_);
  EXPECT_EQ(device_.reconnectAttempts, 3u);
  EXPECT_EQ(events_.count(ev::EV_ZAN_RECONNECT_ATTEMPT), 3u);

  // Switched off: the count starts again.
  session_.currentDevice = &device_;
  sessionApplyConnectionState(false, 0, 0);
  session_.currentDevice = nullptr;
  EXPECT_EQ(device_.reconnectAttempts, 0u);
}

// A start of the running tunnel: a device with a reconnect pending opens at
// once and its timer is cancelled; one that nobody wanted gets a connect
// reference and opens; one with a connection open or opening, or a session
// core that is not ready, is left as it is.
TEST_F(SessionConnectTest, AStartConnectsNowOnlyADeviceWithNoConnection) {
  namespace ev = krv::sessionconnectev;
  uint64_t due = 99;
  EXPECT_EQ(sessionConnectNow(nullptr, &due), kStatusNotFound);
  ASSERT_EQ(sessionConnect(&device_, 0, 0), kStatusPending);
  EXPECT_EQ(sessionConnectNow(&device_, &due), kStatusAlreadyExists) << "connected";
  EXPECT_EQ(due, 0u);
  device_.connectionHandle = 0;
  EXPECT_EQ(sessionConnectNow(&device_, &due), kStatusAlreadyExists) << "opening";
  EXPECT_EQ(codes().size(), 1u);

  device_.connecting = false;
  sessionDisconnect(&device_, 69, false, true);
  ASSERT_TRUE(device_.reconnectScheduled);
  setSessionCoreReady(false);
  EXPECT_EQ(sessionConnectNow(&device_, &due), kStatusNotActive);
  EXPECT_TRUE(device_.reconnectScheduled);
  setSessionCoreReady(true);

  EXPECT_EQ(sessionConnectNow(&device_, &due), kStatusSuccess);
  EXPECT_GT(due, 0u);
  EXPECT_LE(due, 1234 % 3000 + 30'000u);
  EXPECT_FALSE(device_.reconnectScheduled);
  ASSERT_FALSE(timers_.empty());
  EXPECT_EQ(timers_.back().second, 0u) << "the pending reconnect's timer is cancelled";
  EXPECT_EQ(codes(), (std::vector<uint32_t>{0x2000, 0x2000}));
  EXPECT_TRUE(events_.reported(ev::EV_ZAN_RECONNECT_NOW, 1u, due)) << events_.dump();
  EXPECT_EQ(device_.reconnectAttempts, 1u);

  // Nobody wanted the device: the start does.
  connectionEnded(&device_, 7);
  device_.connectRefCount = 0;
  device_.reconnectScheduled = false;
  EXPECT_EQ(sessionConnectNow(&device_, &due), kStatusSuccess);
  EXPECT_EQ(due, 0u);
  EXPECT_EQ(device_.connectRefCount, 1u);
  EXPECT_EQ(codes().back(), 0x2000u);
  EXPECT_EQ(codes().size(), 3u);

  // From another thread's side, for the current device.
  connectionEnded(&device_, 69);
  session_.currentDevice = &device_;
  EXPECT_EQ(sessionPostConnectNow(&due), kStatusSuccess);
  EXPECT_EQ(codes().size(), 4u);
  EXPECT_EQ(sessionPostConnectNow(&due), kStatusAlreadyExists);
  session_.currentDevice = nullptr;
}

TEST_F(SessionConnectTest, StoppingAndTheLatchEndConnectsWithTheirReasons) {
  stopping_ = true;
  EXPECT_EQ(sessionConnect(&device_, 0, 0), kStatusSuccess);
  EXPECT_EQ(device_.disconnectReason, 112u);
  EXPECT_TRUE(codes().empty());
  stopping_ = false;
  sessionDisconnect(&device_, 97, false, true);
  EXPECT_EQ(sessionConnect(&device_, 0, 0), kStatusSuccess);
  EXPECT_EQ(device_.disconnectReason, 97u);
  sessionDisconnect(&device_, 7, false, true);
  EXPECT_EQ(device_.disconnectReason, 97u);  // every later reason is 97
  EXPECT_TRUE(codes().empty());
}

TEST_F(SessionConnectTest, ConnectReferences) {
  device_.connectRefCount = 0;
  sessionAddConnectRef(&device_, 0);
  EXPECT_EQ(device_.connectRefCount, 1u);
  EXPECT_EQ(codes(), std::vector<uint32_t>{0x2000});
  sessionReleaseConnectRef(&device_);
  ASSERT_EQ(timers_.size(), 1u);
  EXPECT_EQ(timers_[0].second, 10'000u);  // A_DisconnectTimeout
  // With no reference left the timer closes with reason 55.
  sessionReconnectTimerFired(&device_);
  ASSERT_EQ(codes(), (std::vector<uint32_t>{0x2000, 0x2001}));
  EXPECT_EQ(closeReason(tunnel_.dispatched()[1]), 55u);
  EXPECT_EQ(device_.disconnectReason, 55u);
}

TEST_F(SessionConnectTest, EventTable) {
  EXPECT_TRUE(krv::testing::eventTableWellFormed(krv::sessionconnectev::kSessionConnectEvents));
}

}  // namespace session_connect_test

namespace session_connect_test {

TEST_F(SessionConnectTest, TheConnectionCheckSetsConnectedOrUnreachable) {
  tunnel_.openHandle = 5;
  ASSERT_EQ(sessionConnect(&device_, 0, 0), kStatusPending);
  device_.connecting = false;  // the first device-information report went out
  device_.connected = true;
  tunnel_.reachable = 1;
  sessionConnectionCheck(&device_);
  EXPECT_EQ(device_.deviceState, 3u);
  EXPECT_EQ(clientConnectionStateOf(&device_), kConnectionStateConnected);
  // The server goes silent: the tunnel protocol marks the connection unreachable.
  tunnel_.reachable = 0;
  sessionConnectionCheck(&device_);
  EXPECT_EQ(device_.deviceState, 4u);
  EXPECT_EQ(clientConnectionStateOf(&device_), kConnectionStateUnreachable);
  EXPECT_EQ(tunnel_.reachabilityQueries(), (std::vector<uint32_t>{5, 5}));
  // The change is told at Info, once each way.
  namespace ev = krv::sessionconnectev;
  EXPECT_TRUE(events_.reported(ev::EV_ZAN_CONNECTION_NOT_ANSWERING, 5u)) << events_.dump();
  sessionConnectionCheck(&device_);
  EXPECT_EQ(events_.count(ev::EV_ZAN_CONNECTION_NOT_ANSWERING), 1u);
  tunnel_.reachable = 1;
  sessionConnectionCheck(&device_);
  EXPECT_TRUE(events_.reported(ev::EV_ZAN_CONNECTION_ANSWERS_AGAIN, 5u));
  tunnel_.reachable = 0;
  // Without a connection nothing is asked.
  ClientDevice idle;
  sessionConnectionCheck(&idle);
  EXPECT_EQ(tunnel_.reachabilityQueries().size(), 4u);
  EXPECT_EQ(session_.stateRecomputes.load(), 4);
}

}  // namespace session_connect_test

namespace session_connect_test {

class ConnectionStateWorkTest : public SessionConnectTest {
 protected:
  void SetUp() override {
    SessionConnectTest::SetUp();
    setSessionCoreReady(false);
    device_.connectRefCount = 0;
    session_.currentDevice = &device_;
  }
  void TearDown() override {
    session_.currentDevice = nullptr;
    SessionConnectTest::TearDown();
  }
};

TEST_F(ConnectionStateWorkTest, OnConnectsOffClosesAndBypassReleasesTheReference) {
  tunnel_.openHandle = 12;
  sessionApplyConnectionState(true, 0, 0);
  EXPECT_TRUE(isSessionCoreReady());
  EXPECT_EQ(device_.connectRefCount, 1u);
  EXPECT_EQ(codes(), std::vector<uint32_t>{0x2000});
  EXPECT_EQ(device_.connectionHandle, 12u);
  // A second "on" while ready adds no reference and opens nothing.
  sessionApplyConnectionState(true, 0, 0);
  EXPECT_EQ(device_.connectRefCount, 1u);
  EXPECT_EQ(codes().size(), 1u);

  // Off with the global bypass: closed with reason 50, the reference released, state 5.
  sessionApplyConnectionState(false, 1, 0);
  ASSERT_EQ(codes(), (std::vector<uint32_t>{0x2000, 0x2001}));
  EXPECT_EQ(closeReason(tunnel_.dispatched()[1]), 50u);
  EXPECT_EQ(device_.connectRefCount, 0u);
  EXPECT_FALSE(isSessionCoreReady());
  EXPECT_TRUE(isGlobalBypassTraffic());
  EXPECT_EQ(clientConnectionStateOf(&device_), kConnectionStatePassthrough);

  // On again clears the bypass and connects.
  sessionApplyConnectionState(true, 0, 7);
  EXPECT_FALSE(isGlobalBypassTraffic());
  EXPECT_EQ(codes().back(), 0x2000u);
  krv::hvx::HvxOpenParameters p;
  const auto dispatched = tunnel_.dispatched();
  std::memcpy(&p, dispatched.back().data.data(), sizeof p);
  EXPECT_EQ(p.flags, 4u);  // with a reason: connect mode 4
}

// A stop while the session's open still runs (the server slow to answer,
// or not there yet), then a start before that open ends: the stopped
// session's open is closed when it ends, whichever way it ends, and the
// start gets an open of its own, on which the messages held meanwhile (its
// settings request) leave; a second stop before the open ends takes the
// start back.
TEST_F(ConnectionStateWorkTest, AStartWhileAStoppedSessionsOpenRunsGetsItsOwnOpen) {
  std::vector<uint32_t> flushedOn;  // the handle each flush of the held messages went out on
  SessionConnectHooks hooks;
  hooks.clientStopping = [this] { return stopping_; };
  hooks.providerDisconnected = [this](uint32_t reason) { providerReasons_.push_back(reason); };
  hooks.reconnectTimer = [this](ClientDevice* d, uint64_t delay) { timers_.push_back({d, delay}); };
  hooks.flushPendingMessages = [&](ClientDevice* d) { flushedOn.push_back(d->connectionHandle); };
  setSessionConnectHooks(hooks);
  struct Case {
    const char* name;
    Status firstOpen;        // how the stopped session's open ends
    bool stopAgain;          // a stop after the start, before the open ends
    std::vector<uint32_t> requests;  // what reaches the tunnel protocol
    std::vector<uint32_t> flushedOn;
  } cases[] = {
      {"the open succeeds", kStatusSuccess, false, {0x2000, 0x2001, 0x2000}, {10}},
      {"the open fails", kStatusFail, false, {0x2000, 0x2000}, {10}},
      {"stopped again", kStatusSuccess, true, {0x2000, 0x2001}, {9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel_.clearDispatched();
    providerReasons_.clear();
    flushedOn.clear();
    tunnel_.holdOpens = true;
    sessionApplyConnectionState(true, 0, 0);
    ASSERT_TRUE(device_.connecting);
    sessionApplyConnectionState(false, 0, 0);
    sessionApplyConnectionState(true, 0, 0);
    if (c.stopAgain) sessionApplyConnectionState(false, 0, 0);
    ASSERT_TRUE(tunnel_.completeHeldOpen(c.firstOpen, 9));
    EXPECT_EQ(codes(), c.requests);
    if (codes()[1] == 0x2001) EXPECT_EQ(closeReason(tunnel_.dispatched()[1]), kDisconnectReasonManual);
    EXPECT_TRUE(providerReasons_.empty()) << "the stopped session's open ends nothing of the start";
    EXPECT_EQ(device_.connecting, !c.stopAgain);
    if (!c.stopAgain) {
      ASSERT_TRUE(tunnel_.completeHeldOpen(kStatusSuccess, 10));
      EXPECT_EQ(device_.connectionHandle, 10u);
    }
    EXPECT_EQ(flushedOn, c.flushedOn) << "the held messages leave on the start's own open";
    sessionApplyConnectionState(false, 1, 0);
    device_ = ClientDevice{};
    session_.currentDevice = &device_;
  }
}

}  // namespace session_connect_test

namespace session_connect_test {

TEST_F(SessionConnectTest, CloseForgetsTheAppliedConfigurationAndTheInterfaceName) {
  krv::testing::ConfigTestEnv config;
  config.profile->set("Work");
  ASSERT_EQ(krv::configSetDword(1, "HvxInterfaceName", nullptr, krv::ConfigScope::ProfileSettings), kStatusSuccess);
  ASSERT_EQ(sessionConnect(&device_, 0, 0), kStatusPending);
  device_.vnicConfig.ipCount = 1;
  sessionClose(&device_, 55, false, false);
  EXPECT_EQ(codes().back(), 0x2001u);
  EXPECT_EQ(device_.vnicConfig.ipCount, 0u);
  EXPECT_EQ(device_.disconnectReason, 55u);
  uint32_t v = 0;
  EXPECT_NE(krv::configGetDword(&v, "HvxInterfaceName", nullptr, krv::ConfigScope::ProfileSettings), kStatusSuccess);
}

}  // namespace session_connect_test

namespace session_connect_test {

// The open's answer hands the held messages on: with the handle after a
// success (they leave), without one after a failure (they fail).
TEST_F(SessionConnectTest, TheOpensAnswerReleasesTheHeldMessages) {
  std::vector<uint32_t> flushedWithHandle;
  SessionConnectHooks hooks;
  hooks.random = [] { return 1u; };
  hooks.reconnectTimer = [](ClientDevice*, uint64_t) {};
  hooks.flushPendingMessages = [&](ClientDevice* d) {
    flushedWithHandle.push_back(d->connectionHandle);
    d->connecting = false;
  };
  setSessionConnectHooks(hooks);
  tunnel_.holdOpens = true;
  ASSERT_EQ(sessionConnect(&device_, 0, 0), kStatusPending);
  EXPECT_TRUE(flushedWithHandle.empty()) << "nothing leaves while the open runs";
  ASSERT_TRUE(tunnel_.completeHeldOpen(kStatusSuccess, 31));
  EXPECT_EQ(flushedWithHandle, std::vector<uint32_t>{31});
  EXPECT_FALSE(device_.connecting);

  sessionCloseConnection(&device_, 50);
  ASSERT_EQ(sessionConnect(&device_, 0, 0), kStatusPending);
  ASSERT_TRUE(tunnel_.completeHeldOpen(kStatusFail, 0));
  EXPECT_EQ(flushedWithHandle, (std::vector<uint32_t>{31, 0}));
}

// The identifier unit's own connection is how the identifier is obtained:
// its open carries the engine's fallback identity, the client's none.
TEST_F(SessionConnectTest, OnlyTheIdentifierUnitsOpenCarriesAnIdentity) {
  SessionConnectHooks hooks;
  hooks.fallbackIdentity = [](uint8_t* identity) { std::memcpy(identity + 16, "Pitcher", 7); };
  setSessionConnectHooks(hooks);
  ClientDevice unit;
  unit.kind = kClientDeviceKindIdentifier;
  ASSERT_EQ(sessionConnect(&unit, 0, 0), kStatusPending);
  ASSERT_EQ(sessionConnect(&device_, 0, 0), kStatusPending);
  const auto dispatched = tunnel_.dispatched();
  ASSERT_EQ(dispatched.size(), 2u);
  krv::hvx::HvxOpenParameters forUnit;
  krv::hvx::HvxOpenParameters forClient;
  std::memcpy(&forUnit, dispatched[0].data.data(), sizeof forUnit);
  std::memcpy(&forClient, dispatched[1].data.data(), sizeof forClient);
  EXPECT_EQ(forUnit.flags & 1u, 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(forUnit.identity) + 16, 7), "Pitcher");
  const uint8_t zero[sizeof forClient.identity] = {};
  EXPECT_EQ(std::memcmp(forClient.identity, zero, sizeof zero), 0);
  sessionCloseConnection(&unit, 50);
}

class LocalStateCheckTest : public ConnectionStateWorkTest {
 protected:
  void SetUp() override {
    ConnectionStateWorkTest::SetUp();
    vpnConnectionStateResetForTesting();
    SessionConnectHooks hooks;
    hooks.connectAdapter = [this] { ++adapterConnects_; };
    hooks.schedulePolicyEvaluation = [this](uint32_t trigger) { triggers_.push_back(trigger); };
    setSessionConnectHooks(hooks);
    setSessionCoreReady(true);
    device_.connectionHandle = 8;
    device_.settingsState = 3;
  }
  void TearDown() override {
    device_.connectionHandle = 0;
    vpnConnectionStateResetForTesting();
    ConnectionStateWorkTest::TearDown();
  }
  int adapterConnects_ = 0;
  std::vector<uint32_t> triggers_;
};

// What holds the session back from counting as connected: each leaves it
// unconnected and asks nothing of the adapter or the VPN state.
TEST_F(LocalStateCheckTest, SettingsPolicyRequestsAndTheInventoryGateHoldTheSessionBack) {
  struct Case {
    const char* name;
    uint32_t settingsState;
    uint32_t policyRequests;
    uint32_t gate;
  };
  const Case cases[] = {
      {"settings not applied", 1, 0, 0},
      {"a policy request outstanding", 3, 1, 0},
      {"an inventory gate", 3, 0, 9},
  };
  sessionSetAdapterUp(true);
  for (const Case& c : cases) {
    device_.settingsState = c.settingsState;
    device_.outstandingPolicyRequests = c.policyRequests;
    device_.inventoryGate = c.gate;
    EXPECT_TRUE(sessionLocalStateCheck(&device_)) << c.name;
    EXPECT_FALSE(device_.connected) << c.name;
  }
  EXPECT_EQ(adapterConnects_, 0);
  EXPECT_EQ(session_.reportsScheduled.load(), 0);
  EXPECT_TRUE(session_.routeUpdates().empty());
  EXPECT_EQ(vpnConnectionStateWord(), kVpnStateUnknown);
}

TEST_F(LocalStateCheckTest, AppliedSettingsAndTheAdapterUpMakeTheSessionConnectedThenTheTunnelUp) {
  // The adapter is not up yet: it is asked to connect.
  EXPECT_TRUE(sessionLocalStateCheck(&device_));
  EXPECT_EQ(adapterConnects_, 1);
  EXPECT_FALSE(device_.connected);

  // Its report that it is up brings the check back: connected, the first
  // device-information report scheduled, the routes asked for.
  sessionSetAdapterUp(true);
  EXPECT_TRUE(sessionLocalStateCheck(&device_));
  EXPECT_TRUE(device_.connected);
  EXPECT_EQ(triggers_, std::vector<uint32_t>{0x2004});
  EXPECT_EQ(session_.reportsScheduled.load(), 1);
  EXPECT_EQ(session_.routeUpdates(), std::vector<std::string>{"tunnel established"});
  EXPECT_NE(vpnConnectionStateWord(), kVpnStateUp) << "the routes come first";

  // Another check before the adapter answers changes nothing.
  EXPECT_TRUE(sessionLocalStateCheck(&device_));
  EXPECT_NE(vpnConnectionStateWord(), kVpnStateUp) << "the routes are not answered yet";

  // The adapter's answer to the route update: the tunnel is up, once; after
  // reconnects, their count is told and starts again.
  device_.reconnectAttempts = 2;
  sessionSetAdapterUp(true);
  EXPECT_TRUE(sessionLocalStateCheck(&device_));
  EXPECT_EQ(vpnConnectionStateWord(), kVpnStateUp);
  EXPECT_TRUE(events_.reported(krv::sessionconnectev::EV_ZAN_RECONNECTED, 2u));
  EXPECT_EQ(device_.reconnectAttempts, 0u);
  EXPECT_TRUE(sessionLocalStateCheck(&device_));
  EXPECT_EQ(session_.routeUpdates().size(), 1u);
  EXPECT_EQ(triggers_.size(), 1u) << "connected once";
  EXPECT_EQ(adapterConnects_, 1);
  device_.connecting = false;
  EXPECT_EQ(clientConnectionStateOf(&device_), kConnectionStateConnected);

  // A device that is not the current one is checked but not reported as current.
  ClientDevice other;
  EXPECT_FALSE(sessionLocalStateCheck(&other));
}

// The tunnel counts as up, and the session as connected for the user, only
// once the tunnel's settings are on the interface: an update of the routes
// that never succeeds keeps it connecting.
TEST_F(LocalStateCheckTest, TheTunnelIsUpOnlyOnceItsSettingsAreOnTheInterface) {
  bool applied = false;
  SessionConnectHooks hooks;
  hooks.connectAdapter = [this] { ++adapterConnects_; };
  hooks.schedulePolicyEvaluation = [this](uint32_t trigger) { triggers_.push_back(trigger); };
  hooks.tunnelSettingsApplied = [&applied] { return applied; };
  setSessionConnectHooks(hooks);
  device_.connectRefCount = 1;
  device_.connecting = false;
  sessionSetAdapterUp(true);

  // Checks before the adapter reports the update (one that failed never
  // does), and after it while the settings with the session's addresses
  // are not on the interface: connecting, the routes asked once.
  for (int check = 0; check < 4; ++check) {
    SCOPED_TRACE(check);
    if (check == 3) sessionSetAdapterUp(true);
    EXPECT_TRUE(sessionLocalStateCheck(&device_));
    EXPECT_TRUE(device_.connected);
    EXPECT_NE(vpnConnectionStateWord(), kVpnStateUp);
    EXPECT_EQ(clientConnectionStateOf(&device_), kConnectionStateConnecting);
  }
  EXPECT_EQ(session_.routeUpdates(), std::vector<std::string>{"tunnel established"}) << "asked once";

  applied = true;
  EXPECT_TRUE(sessionLocalStateCheck(&device_));
  EXPECT_EQ(vpnConnectionStateWord(), kVpnStateUp);
  EXPECT_EQ(clientConnectionStateOf(&device_), kConnectionStateConnected);
  device_.connectRefCount = 0;
}

}  // namespace session_connect_test

namespace session_connect_test {

// The inventory gate and the periodic inventory, over a recording of what
// the session core asks: the inventory sender's sequence moves on with each
// inventory sent, as the sender's does.
class InventoryGateTest : public ConnectionStateWorkTest {
 protected:
  void SetUp() override {
    ConnectionStateWorkTest::SetUp();
    vpnConnectionStateResetForTesting();
    SessionConnectHooks hooks;
    hooks.random = [] { return 0u; };
    hooks.reconnectTimer = [](ClientDevice*, uint64_t) {};
    hooks.connectAdapter = [] {};
    hooks.sendInventory = [this] { sent_.push_back(sequence_++); };
    hooks.inventorySequence = [this] { return sequence_; };
    hooks.inventoryTimer = [this](uint64_t delay) { timer_.push_back(delay); };
    hooks.resetEvaluatedConnectionState = [this] { ++evaluatedResets_; };
    hooks.policyUpdateState = [this] { return policyUpdateState_; };
    setSessionConnectHooks(hooks);
  }
  void TearDown() override {
    vpnConnectionStateResetForTesting();
    ConnectionStateWorkTest::TearDown();
  }
  // The server acknowledged the inventory: what the inventory sender does.
  void acknowledge(uint32_t sequence) {
    if (device_.inventoryGate != 0 && sequence >= device_.inventoryGate) device_.inventoryGate = 0;
    sessionCheckAllDevices();
  }

  uint32_t sequence_ = 5;
  uint32_t policyUpdateState_ = 0;
  int evaluatedResets_ = 0;
  std::vector<uint32_t> sent_;
  std::vector<uint64_t> timer_;
};

// The first switch-on gates the session on the inventory its connection
// sends: connected only once the server has acknowledged that one. A later
// switch-on of the same run sets no gate; switching off stops the periodic
// inventory.
TEST_F(InventoryGateTest, TheFirstSwitchOnWaitsForTheInventoryItsConnectionSends) {
  sessionApplyConnectionState(true, 0, 0);
  EXPECT_EQ(device_.inventoryGate, 5u);
  EXPECT_TRUE(events_.reported(krv::sessionconnectev::EV_ZAN_SWITCH_LOCAL_MODE, 5u));
  EXPECT_TRUE(events_.reported(krv::sessionconnectev::EV_ZAN_ZANCTL_CONNECT_CIRCUIT, 5u));
  EXPECT_EQ(evaluatedResets_, 2);  // the switch-on and the connect
  EXPECT_EQ(sent_, std::vector<uint32_t>{5});
  EXPECT_EQ(timer_, std::vector<uint64_t>{5 * 60'000u});

  device_.settingsState = 3;
  sessionSetAdapterUp(true);
  sessionCheckAllDevices();  // the gate holds it back, and asks for the inventory again
  EXPECT_FALSE(device_.connected);
  EXPECT_EQ(sent_, (std::vector<uint32_t>{5, 6}));
  acknowledge(4);  // an older inventory opens nothing
  EXPECT_FALSE(device_.connected);
  acknowledge(5);
  EXPECT_TRUE(device_.connected);
  EXPECT_EQ(sent_.size(), 3u) << "one more ask while the older answer came";

  sessionApplyConnectionState(false, 0, 0);
  EXPECT_EQ(timer_.back(), 0u) << "switching off stops the periodic inventory";
  sessionApplyConnectionState(true, 0, 0);
  EXPECT_EQ(device_.inventoryGate, 0u) << "only the first switch-on since the start";
  sessionConnectEngineStopped();
  EXPECT_EQ(timer_.back(), 0u);
  sessionApplyConnectionState(false, 0, 0);
  sessionApplyConnectionState(true, 0, 0);
  EXPECT_NE(device_.inventoryGate, 0u) << "a new start gates again";
}

// Each tick of the periodic inventory sends one and arms the next, at the
// pushed interval (at least a minute); a tick under the global bypass does
// neither.
TEST_F(InventoryGateTest, ThePeriodicInventoryTicksUntilTheGlobalBypass) {
  sessionConnectSettings().inventoryIntervalMinutes = 2;
  sessionInventoryTimerFired();
  EXPECT_EQ(sent_, std::vector<uint32_t>{5});
  EXPECT_EQ(timer_, std::vector<uint64_t>{120'000u});
  sessionConnectSettings().inventoryIntervalMinutes = 0;
  sessionInventoryTimerFired();
  EXPECT_EQ(timer_.back(), 60'000u);
  setGlobalBypass(1);
  sessionInventoryTimerFired();
  EXPECT_EQ(sent_.size(), 2u);
  EXPECT_EQ(timer_.size(), 2u);
}

// A drop whose reason carries the gate flag (72: 0x15) makes the next
// connection wait for an inventory; a drop without it (68) leaves the gate
// alone.
TEST_F(InventoryGateTest, AReasonWithTheGateFlagGatesTheNextConnection) {
  device_.connectRefCount = 1;
  setSessionCoreReady(true);
  sessionDisconnect(&device_, 68, false, true);
  EXPECT_EQ(device_.inventoryGate, 0u);
  sessionDisconnect(&device_, 72, false, true);
  EXPECT_EQ(device_.inventoryGate, 5u);
  EXPECT_TRUE(events_.reported(krv::sessionconnectev::EV_ZAN_ZANCTL_CIRCUIT_DROPPED, 5u));
  sequence_ = 9;
  setSessionCoreReady(true);
  ASSERT_EQ(sessionConnect(&device_, 0, 0), kStatusPending);
  EXPECT_EQ(device_.inventoryGate, 9u) << "renewed with the inventory the connection sends";
  EXPECT_EQ(sent_, std::vector<uint32_t>{9});
}

// The first time in the process's life the policies are applied, the gate
// awaits an inventory taken with them, sent at once (once, not again by the
// gate's own ask).
TEST_F(InventoryGateTest, TheFirstAppliedPoliciesSendAnInventoryAndWaitForIt) {
  device_.settingsState = 3;
  device_.connectionHandle = 8;
  sessionSetAdapterUp(true);
  policyUpdateState_ = 3;
  sessionLocalStateCheck(&device_);
  EXPECT_EQ(device_.inventoryGate, 5u);
  EXPECT_TRUE(events_.reported(krv::sessionconnectev::EV_POLICY_DO_DEVCAPS_REQUEST, 5u));
  EXPECT_EQ(sent_, std::vector<uint32_t>{5});
  EXPECT_FALSE(device_.connected);
  acknowledge(5);
  EXPECT_TRUE(device_.connected);
  EXPECT_EQ(sent_.size(), 1u) << "only once in the process's life";
  device_.connectionHandle = 0;
}

}  // namespace session_connect_test

namespace session_connect_test {

// A start arrives on the control socket's thread: the session core answers
// from its engine thread, and a refused post is answered without waiting.
TEST(SessionConnectNowPost, TheEngineThreadAnswersTheAskingThread) {
  ASSERT_EQ(heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast), kStatusSuccess);
  sessionConnectResetForTesting();
  connectionStateResetForTesting();
  setSessionCoreReady(true);
  ClientDevice device;
  device.connectionHandle = 3;  // connected: the start changes nothing
  uint64_t due = 5;
  {
    krv::testing::FakeSessionCore engine(krv::testing::FakeSessionCore::Rpc::Thread);
    engine.currentDevice = &device;
    EXPECT_EQ(sessionPostConnectNow(&due), kStatusAlreadyExists);
    EXPECT_EQ(due, 0u);
  }
  {
    krv::testing::FakeSessionCore engine(krv::testing::FakeSessionCore::Rpc::Refuse);
    engine.currentDevice = &device;
    EXPECT_EQ(sessionPostConnectNow(&due), kStatusNotActive);
  }
  sessionConnectResetForTesting();
  connectionStateResetForTesting();
  EXPECT_TRUE(heapIsEmpty(utilityHeap()));
  heapsDestroy();
}

}  // namespace session_connect_test
