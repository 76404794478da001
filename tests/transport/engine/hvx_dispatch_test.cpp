// The engine's lifecycle through a private registry and the dispatcher's
// admission of requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "transport/engine/hvx_engine_events.h"
#include "transport/engine/hvx_settings.h"
#include "transport/engine/hvx_socket_manager.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_tunnel_protocol.h"
#include "tests/fixtures/hvx_engine_fixture.h"

namespace hvx_dispatch_test {

using namespace krv::hvx;
using krv::testing::HvxEngineTest;

class HvxLifecycleTest : public HvxEngineTest {
 protected:
  HvxLifecycleTest() { startEngine_ = false; }
};

TEST_F(HvxLifecycleTest, StartStopAndRestartInstallAndRemoveTheServices) {
  // Stopped: the placeholder answers.
  RequestBlock* r = request(HVX_REQ_WAKE, 0);
  EXPECT_EQ(::hvxDispatchRequest(r), kStatusHvxDown);
  EXPECT_EQ(r->status, kStatusHvxDown);
  EXPECT_EQ(recorder_.timesCompleted(r), 0);

  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(conductor_->start(), kStatusSuccess) << "round " << round;
    EXPECT_EQ(hvxEngineState(), kHvxEngineRunning);
    EXPECT_EQ(hvxEngineFlags() & (kHvxEngineConfiguring | kHvxEngineNotReady | kHvxEngineLocalSetupPending), 0u);
    EXPECT_GE(::hvxDispatchRequest(r), 0);  // through the installed services
    EXPECT_EQ(recorder_.timesCompleted(r), 1);
    r = request(HVX_REQ_WAKE, 0);
    ASSERT_EQ(conductor_->stop(), kStatusSuccess);
    EXPECT_EQ(hvxEngineState(), kHvxEngineDown);
    EXPECT_EQ(::hvxDispatchRequest(r), kStatusHvxDown);
    EXPECT_EQ(recorder_.timesCompleted(r), 0);
  }
  pktFreeChain(r);
}

TEST_F(HvxLifecycleTest, TheHandleSeedComesFromTheInjectedRandomSource) {
  hvxSetRandomSource([](void* buffer, uint32_t length) { std::memset(buffer, 0xAB, length); });
  ASSERT_EQ(conductor_->start(), kStatusSuccess);
  EXPECT_EQ(hvxHandleSeed(), 0x0BABABABu);
  const uint32_t handle = newConnection();
  EXPECT_EQ((handle ^ 0x0BABABABu) & 0xFFFF, 0u) << "entry 0 of block 0";
  releaseConnection(handle);
  hvxSetRandomSource(nullptr);
}

TEST_F(HvxLifecycleTest, TheComponentRecordNamesItsRequirements) {
  const orchestra::Instrument& record = hvxInstrument();
  char text[5];
  orchestra::fourCcText(text, record.code, true);
  EXPECT_STREQ(text, ".hvx");
  EXPECT_STREQ(record.displayName, "HVX");
  ASSERT_EQ(record.requiredCount, 5u);
  const uint32_t expected[] = {fourCc('\0', 't', 'm', 'r'), fourCc('t', 'o', 's', 's'), fourCc('\0', 's', 'i', 'l'),
                               fourCc('a', 'u', 't', 'h'), fourCc('v', 'n', 'i', 'c')};
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(record.requiredCodes[i], expected[i]);
}

// The settings response is held back: the engine stays Configuring.
struct HeldSettings {
  static inline HvxSettingsRequest* held = nullptr;
  static Status fetch(HvxSettingsRequest* request, HvxConnection*) {
    held = request;
    return kStatusSuccess;
  }
};

TEST_F(HvxLifecycleTest, AnOpenQueuedWhileConfiguringRunsAfterTheSettings) {
  static const HvxSettingsProvider provider{HeldSettings::fetch, nullptr};
  HeldSettings::held = nullptr;
  hvxSetSettingsProvider(&provider);
  ASSERT_EQ(conductor_->start(), kStatusSuccess);
  ASSERT_NE(HeldSettings::held, nullptr);
  EXPECT_TRUE(hvxEngineFlags() & kHvxEngineConfiguring);

  RequestBlock* open = request(HVX_REQ_OPEN, sizeof(HvxOpenParameters));
  EXPECT_GE(::hvxDispatchRequest(open), 0);
  hvxKick(hvxWorkQueue());
  EXPECT_EQ(recorder_.timesCompleted(open), 0) << "an open waits while the settings have not arrived";
  EXPECT_EQ(open->ownerQueue, hvxWorkQueue());

  pktComplete(&HeldSettings::held->head, kStatusSuccess);  // the response arrives
  settleEngine();
  EXPECT_FALSE(hvxEngineFlags() & kHvxEngineConfiguring);
  // The open runs now; without a server address or a client record it is
  // completed once.
  EXPECT_EQ(recorder_.timesCompleted(open), 1);
}

// The readiness step: the engine leaves Configuring (and NotReady) only
// when neither the local setup (0x4) nor bit 0x8 holds it back.
TEST_F(HvxLifecycleTest, TheEngineIsConfiguredOnlyWithNothingHoldingItBack) {
  const struct {
    const char* what;
    uint32_t holding;
    bool configured;
  } rows[] = {
      {"nothing holds it", 0, true},
      {"the local setup is pending", kHvxEngineLocalSetupPending, false},
      {"bit 0x8", kHvxEngineHeldBack, false},
      {"both", kHvxEngineLocalSetupPending | kHvxEngineHeldBack, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    hvxSetEngineFlags(kHvxEngineConfiguring | kHvxEngineNotReady | row.holding);
    hvxEngineConfigured();
    const uint32_t flags = hvxEngineFlags();
    EXPECT_EQ((flags & kHvxEngineConfiguring) == 0, row.configured);
    EXPECT_EQ((flags & kHvxEngineNotReady) == 0, row.configured);
    hvxClearEngineFlags(kHvxEngineConfiguring | kHvxEngineNotReady | kHvxEngineLocalSetupPending |
                        kHvxEngineHeldBack);
  }
}

class HvxDispatchTest : public HvxEngineTest {};

TEST_F(HvxDispatchTest, AdmissionTable) {
  const uint32_t handle = newConnection();
  struct Row {
    const char* what;
    uint32_t code;
    uint32_t dataBytes;
    uint32_t handle;
    uint32_t length;
    Status expected;   // the dispatcher's result (>= 0: any room value)
    bool completed;
  };
  const Row rows[] = {
      {"unknown code", 0x2020, 0, 0, 0, kStatusHvxBadRequest, false},
      {"0x2006", 0x2006, 0, 0, 0, kStatusHvxBadRequest, false},
      {"0x2007", 0x2007, 0, 0, 0, kStatusHvxBadRequest, false},
      {"an internal code", kHvxWorkCallRoutine, 0, 0, 0, kStatusHvxBadRequest, false},
      {"open shorter than its parameters", HVX_REQ_OPEN, sizeof(HvxOpenParameters) - 1, 0, 0, kStatusHvxBadRequest,
       false},
      {"send to an unknown handle", HVX_REQ_SEND, 12, handle ^ 0x10000, 10, kStatusHvxBadRequest, false},
      {"send of 65281 bytes", HVX_REQ_SEND, 12, handle, 65281, kStatusHvxMessageTooLong, false},
      {"send of 65280 bytes", HVX_REQ_SEND, 12, handle, 65280, 0, false},
      {"send of length 0 (flush)", HVX_REQ_SEND, 12, handle, 0, 0, true},
      {"close of an unknown handle", HVX_REQ_CLOSE, 16, handle ^ 0x10000, 0, kStatusHvxBadRequest, false},
      {"wake", HVX_REQ_WAKE, 0, 0, 0, 0, true},
      {"reopen sockets", HVX_REQ_REOPEN_SOCKETS, 0, 0, 0, 0, true},
      {"receive off, unknown handle (completed)", HVX_REQ_RECEIVE_OFF, 4, handle ^ 0x10000, 0, kStatusHvxBadRequest, true},
      {"auth event, unknown handle", HVX_REQ_AUTH_EVENT, 32, handle ^ 0x10000, 0, kStatusHvxBadRequest, false},
  };
  for (const Row& row : rows) {
    RequestBlock* r = request(row.code, row.dataBytes);
    if (row.dataBytes >= 4) std::memcpy(r->data, &row.handle, 4);
    if (row.dataBytes >= 12) std::memcpy(r->data + 8, &row.length, 4);
    const Status s = ::hvxDispatchRequest(r);
    settleEngine();
    if (row.expected < 0) {
      EXPECT_EQ(s, row.expected) << row.what;
    } else {
      EXPECT_GE(s, 0) << row.what;
    }
    EXPECT_EQ(recorder_.timesCompleted(r), row.completed ? 1 : 0) << row.what;
    if (row.expected < 0 && !row.completed) {
      EXPECT_EQ(r->status, row.expected) << row.what;
    }
    if (!row.completed && recorder_.timesCompleted(r) == 0 && !r->ownerQueue) pktFreeChain(r);
  }
  releaseConnection(handle);
}

// The quiescence point tests on a virtual clock wait for before they move
// it: never while a pass runs or work waits for the thread.
TEST_F(HvxDispatchTest, TheEngineIsQuietOnlyWhenNoPassRunsAndNothingWaits) {
  ASSERT_TRUE(krv::testing::pollUntil([] { return hvxQuiet(); })) << "quiet once started";
  std::mutex mu;
  std::condition_variable changed;
  bool entered = false, release = false;
  std::thread caller([&] {
    onEngine([&] {
      std::unique_lock<std::mutex> lock(mu);
      entered = true;
      changed.notify_all();
      krv::testing::waitBounded(changed, lock, [&] { return release; }, "the test's release");
    });
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    krv::testing::waitBounded(changed, lock, [&] { return entered; }, "the engine's pass");
  }
  EXPECT_FALSE(hvxQuiet()) << "a pass runs";
  // Work queued meanwhile, its wake-up still to be taken.
  static std::atomic<int> later{0};
  later = 0;
  auto* call = static_cast<HvxCallRequest*>(heapAlloc(fastHeap(), sizeof(HvxCallRequest), 0));
  ASSERT_NE(call, nullptr);
  call->head.requestCode = kHvxWorkCallRoutine;
  call->routine = [](uint64_t, uint64_t) { ++later; };
  ASSERT_GE(pktQueueInsertTail(hvxWorkQueue(), &call->head), 0);
  hvxKick(hvxWorkQueue());
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  changed.notify_all();
  caller.join();
  ASSERT_TRUE(krv::testing::pollUntil([] { return hvxQuiet(); }));
  EXPECT_EQ(later.load(), 1) << "quiet only once the queued work ran";
  const uint64_t wakeups = hvxWakeups();
  EXPECT_TRUE(hvxQuiet());
  EXPECT_EQ(hvxWakeups(), wakeups) << "nothing wakes a quiet engine";
}

// A socket operation marked from another thread (or by the engine thread in
// the middle of a pass) wakes the engine thread, which carries it out; the
// engine is not quiet before it did.
TEST_F(HvxDispatchTest, AMarkedSocketOperationWakesTheEngineAndIsCarriedOutBeforeItIsQuiet) {
  ASSERT_TRUE(krv::testing::pollUntil([] { return hvxQuiet(); }));
  krv::testing::EventCapture events;
  SilSockAddress loopback{};
  loopback.m_address.ipv4.addr_family = kSilFamilyIpv4;
  loopback.m_address.ipv4.addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(hvxSockets()->requestBind(&loopback, kHvxSocketOpOpen), kStatusPending);
  ASSERT_TRUE(krv::testing::pollUntil([] { return hvxQuiet(); }));
  EXPECT_EQ(events.count(EV_HVX_SOCKET_MANAGER_SOCKET_OPEN), 1u) << "opened by a pass the marking woke";
}

TEST_F(HvxDispatchTest, StoppingRefusesWithoutCompleting) {
  ASSERT_EQ(hvxShutdown(), kStatusSuccess);
  EXPECT_EQ(hvxEngineState(), kHvxEngineStopping);
  RequestBlock* r = request(HVX_REQ_WAKE, 0);
  EXPECT_EQ(::hvxDispatchRequest(r), kStatusHvxDown) << "the services are removed at shutdown";
  EXPECT_EQ(krv::hvx::hvxDispatchRequest(r), kStatusHvxStopping);
  EXPECT_EQ(r->status, kStatusHvxStopping);
  EXPECT_EQ(recorder_.timesCompleted(r), 0);
  pktFreeChain(r);
}

TEST_F(HvxDispatchTest, ReopenRequestReopensTheSocketsOnTheNextPass) {
  krv::testing::EventCapture events;
  RequestBlock* r = request(HVX_REQ_REOPEN_SOCKETS, 0);
  EXPECT_EQ(::hvxDispatchRequest(r), 0);
  EXPECT_EQ(recorder_.statusOf(r), kStatusSuccess);
  settleEngine();
  EXPECT_FALSE(hvxEngineFlags() & kHvxEngineReopenRequested);
  EXPECT_TRUE(events.reported(EV_HVX_SOCKET_MANAGER_OPERATION_TRACE, "reopenAllSockets"));
}

TEST_F(HvxDispatchTest, NormalSendsWakeOnlyAtAThresholdPrioritySendsAlways) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  onEngine([&] { c->qorMaxMessageSize = 1000; });
  // Each send is admitted on the engine thread, so the wake is seen before
  // the connection's work runs.
  RequestBlock* flush = nullptr;
  const auto wakes = [&](uint32_t code, uint32_t length) {
    bool woke = false;
    onEngine([&] {
      RequestBlock* r = sendRequest(code, handle, length);
      if (length == 0) flush = r;
      EXPECT_GE(::hvxDispatchRequest(r), 0);
      woke = (c->ulWorkMask & kHvxWorkSend) != 0;
    });
    settleEngine();
    return woke;
  };
  EXPECT_FALSE(wakes(HVX_REQ_SEND, 100)) << "100 of 992 bytes buffered";
  EXPECT_TRUE(wakes(HVX_REQ_SEND_PRIORITY, 1)) << "a priority send always wakes";
  EXPECT_TRUE(wakes(HVX_REQ_SEND, 891)) << "992 bytes buffered reach the message size less 8";
  EXPECT_TRUE(wakes(HVX_REQ_SEND, 0)) << "a flush with the threshold still reached";
  EXPECT_EQ(recorder_.timesCompleted(flush), 1);
  onEngine([&] { EXPECT_EQ(c->ulTxDataBuffered, 992u); });
  releaseConnection(handle);  // the queued sends complete with the release
  EXPECT_TRUE(recorder_.eachCompletedOnce());
}

TEST_F(HvxDispatchTest, ARealTimeSendOnAFullQueueDropsTheOldest) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  onEngine([&] { pktQueueSetLimit(hvxQueue(c, kHvxRTIQ), 3); });  // full at the third
  RequestBlock* sent[3];
  for (RequestBlock*& r : sent) {
    r = sendRequest(HVX_REQ_SEND_REALTIME, handle, 40);
    EXPECT_GE(::hvxDispatchRequest(r), 0);
  }
  uint32_t timeout = 0;
  std::memcpy(&timeout, sent[2]->data + 4, 4);
  EXPECT_EQ(timeout, 500u) << "a real-time send without a timeout gets 500 ms";
  EXPECT_EQ(recorder_.timesCompleted(sent[0]), 1);
  EXPECT_EQ(recorder_.statusOf(sent[0]), kStatusSuccess);
  EXPECT_EQ(recorder_.timesCompleted(sent[1]), 0);
  EXPECT_EQ(recorder_.timesCompleted(sent[2]), 0);
  EXPECT_EQ(pktQueueDepth(hvxQueue(c, kHvxRTIQ)), 2);
  releaseConnection(handle);
  EXPECT_TRUE(recorder_.eachCompletedOnce());
}

TEST_F(HvxDispatchTest, MaximumConnectionsZeroMeansEight) {
  EXPECT_EQ(hvxDefaults().maxConnections, 8u);
  EXPECT_EQ(hvxWorkQueue()->limit, 1032u);
  uint32_t handles[8];
  for (uint32_t& h : handles) h = newConnection();
  onEngine([] {
    HvxConnection* ninth = nullptr;
    EXPECT_EQ(hvxCreateConnection(nullptr, &ninth), kStatusHvxQueueFull);
  });
  for (uint32_t h : handles) releaseConnection(h);
}

TEST_F(HvxDispatchTest, EchoPortZeroBecomes5008AndBadAddressesAreRefused) {
  krv::testing::EventCapture events;
  const auto echo = [&](const char* text, uint16_t port) {
    RequestBlock* r = request(HVX_REQ_ECHO, 32 + sizeof(SilSockAddress));
    SilSockAddress a{};
    a.m_address.ipv4.addr_family = kSilFamilyIpv4;
    inet_pton(AF_INET, text, &a.m_address.ipv4.addr);
    a.m_address.ipv4.port = htons(port);
    std::memcpy(r->data + 32, &a, sizeof a);
    return r;
  };
  RequestBlock* r = echo("192.0.2.7", 0);
  EXPECT_GE(::hvxDispatchRequest(r), 0);
  EXPECT_EQ(recorder_.timesCompleted(r), 1);
  EXPECT_TRUE(events.reported(EV_HVX_ZERO_PORT_SPECIFIED, uint32_t{5008}));
  struct Bad {
    const char* address;
    Status expected;
  } bad[] = {{"0.0.0.0", kStatusHvxIdentityNotSet},
             {"255.255.255.255", kStatusHvxInvalidAddress},
             {"224.0.0.9", kStatusHvxInvalidAddress}};
  for (const Bad& b : bad) {
    RequestBlock* refused = echo(b.address, 9);
    EXPECT_EQ(::hvxDispatchRequest(refused), b.expected) << b.address;
    EXPECT_EQ(recorder_.timesCompleted(refused), 0) << b.address;
    pktFreeChain(refused);
  }
  settleEngine();
}

TEST_F(HvxDispatchTest, ReceiveOnClearsTheHoldAndTellsThePeer) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  RequestBlock* off = request(HVX_REQ_RECEIVE_OFF, 4);
  std::memcpy(off->data, &handle, 4);
  EXPECT_EQ(::hvxDispatchRequest(off), kStatusSuccess);
  onEngine([&] { EXPECT_TRUE(c->ulFlags & kHvxFlagReceiveHold); });
  RequestBlock* on = request(HVX_REQ_RECEIVE_ON, 4);
  std::memcpy(on->data, &handle, 4);
  EXPECT_GE(::hvxDispatchRequest(on), 0);
  settleEngine();
  EXPECT_EQ(recorder_.statusOf(on), kStatusSuccess);
  onEngine([&] {
    EXPECT_FALSE(c->ulFlags & kHvxFlagReceiveHold);
    RequestBlock* xon = nullptr;
    ASSERT_GE(pktQueuePeekHead(hvxQueue(c, kHvxINBQ), &xon), 1);
    ASSERT_NE(xon, nullptr);
    EXPECT_EQ(xon->requestCode, kHvxWorkInBandControl);
    EXPECT_EQ(xon->length, 4u);
    EXPECT_EQ(xon->data[0], 2) << "control record type 2";
  });
  releaseConnection(handle);
}

TEST_F(HvxDispatchTest, ForwardedIndicationReachesTheSessionCore) {
  const uint32_t handle = newConnection();
  RequestBlock* r = request(HVX_REQ_FORWARD_INDICATION, 7);
  std::memcpy(r->data, &handle, 4);
  std::memcpy(r->data + 4, "abc", 3);
  EXPECT_GE(::hvxDispatchRequest(r), 0);
  settleEngine();
  EXPECT_EQ(recorder_.statusOf(r), kStatusSuccess);
  const auto indications = session_->hvxIndications();
  ASSERT_EQ(indications.size(), 1u);
  EXPECT_EQ(indications[0].code, HVX_REQ_FORWARD_INDICATION);
  EXPECT_EQ(indications[0].handle, handle);
  EXPECT_EQ(indications[0].payload, (std::vector<uint8_t>{'a', 'b', 'c'}));
  session_->pump();
  releaseConnection(handle);
}

TEST_F(HvxDispatchTest, ARefusedIndicationIsFreedAndCounted) {
  session_.reset();
  krv::testing::FakeSessionCore refusing(krv::testing::FakeSessionCore::Rpc::Refuse);
  const uint32_t before = hvxIndicationsRefused();
  onEngine([] { hvxPostIndication(HVX_IND_SEND_BLOCKED, nullptr, 0, 0, "xy", 2); });
  EXPECT_EQ(hvxIndicationsRefused(), before + 1);
  EXPECT_EQ(refusing.refused.load(), 1);
}

}  // namespace hvx_dispatch_test
