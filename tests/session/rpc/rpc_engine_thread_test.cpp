#include "session/rpc/rpc_engine_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "transport/engine/hvx_frame_path.h"
#include "transport/engine/hvx_link_selection.h"
#include "services/policy/policy_services.h"
#include "session/rpc/rpc_events.h"
#include "tests/session/rpc/rpc_fixture.h"

namespace rpc_engine_thread_test {

using rpc_fixture::newWork;
using rpc_fixture::onEngine;
using rpc_fixture::RpcThreadTest;
using Steps = std::vector<std::string>;

TEST_F(RpcThreadTest, PhasesRunInOrderAndMoveTheThreadState) {
  EXPECT_EQ(rpcThreadState(), kRpcThreadNotCreated);
  EXPECT_FALSE(rpcThreadRegistered());
  configure();
  EXPECT_EQ(rpcThreadState(), kRpcThreadInitialised);
  EXPECT_TRUE(rpcThreadRegistered());
  EXPECT_FALSE(rpcIsCurrentThread());
  ASSERT_NE(device(), nullptr) << "phase init makes the current device";
  EXPECT_TRUE(events_.reported(krv::rpcev::EV_ZAN_STARTUP));
  EXPECT_EQ(parts_.steps(), (Steps{"sessionCoreInit", "startServices"}));

  ASSERT_EQ(rpcRunThread(), kStatusSuccess);
  EXPECT_EQ(rpcThreadState(), kRpcThreadRunning);
  ASSERT_EQ(rpcRunThread(), kStatusSuccess) << "a second run is a no-op";
  bool onThread = false;
  onEngine([&] { onThread = rpcIsCurrentThread() && rpcOnEngineThreadOrNone(); });
  EXPECT_TRUE(onThread);

  ASSERT_EQ(rpcStopThread(), kStatusSuccess);
  EXPECT_EQ(rpcThreadState(), kRpcThreadStopping);
  ASSERT_EQ(rpcExitThread(), kStatusSuccess);
  configured_ = false;
  EXPECT_EQ(rpcThreadState(), kRpcThreadNotCreated);
  EXPECT_EQ(clientCurrentDevice(), nullptr);
  EXPECT_EQ(parts_.steps(), (Steps{"sessionCoreInit", "startServices", "runServices", "stopServices",
                                   "exitServices", "sessionCoreExit"}));
}

TEST_F(RpcThreadTest, FailingPhaseInitMakesConfigureFail) {
  parts_.initAnswer = kStatusFail;
  EXPECT_EQ(rpcStartThread(), kRpcPhaseFailed);
  EXPECT_EQ(rpcThreadState(), kRpcThreadNotCreated);
  EXPECT_FALSE(rpcThreadRegistered());
  std::atomic<int> ran{0};
  rpc_fixture::WorkRequest* w = newWork(&ran);
  EXPECT_EQ(rpcQueueRequest(&w->block, 0), kStatusFail) << "nothing takes requests";
  heapDelete(w);
  // The component can be configured again once init succeeds.
  parts_.initAnswer = kStatusSuccess;
  configure();
}

TEST_F(RpcThreadTest, RequestQueuedBeforeRunWaitsForTheFirstKick) {
  configure();
  std::atomic<int> early{0}, late{0};
  ASSERT_EQ(rpcQueueRequest(&newWork(&early)->block, 0), kStatusSuccess);
  ASSERT_EQ(rpcRunThread(), kStatusSuccess);
  onEngine([] {});  // a later request's kick
  EXPECT_EQ(early.load(), 1);
  ASSERT_EQ(rpcQueueRequest(&newWork(&late)->block, 0), kStatusSuccess);
  onEngine([] {});
  EXPECT_EQ(late.load(), 1);
}

TEST_F(RpcThreadTest, RequestQueuedBeforeRunStaysQueuedAtRun) {
  configure();
  std::atomic<int> early{0};
  ASSERT_EQ(rpcQueueRequest(&newWork(&early)->block, 0), kStatusSuccess);
  ASSERT_EQ(rpcRunThread(), kStatusSuccess);
  // The run event itself does not drain: the request waits for a kick.
  EXPECT_EQ(early.load(), 0);
}

TEST_F(RpcThreadTest, FullQueueRefusesAndTheCallerKeepsTheBlock) {
  configure();
  std::atomic<int> ran{0};
  for (uint32_t i = 0; i < kRpcQueueDepth; ++i) ASSERT_EQ(rpcQueueRequest(&newWork(&ran)->block, 0), kStatusSuccess);
  rpc_fixture::WorkRequest* extra = newWork(&ran);
  EXPECT_EQ(rpcQueueRequest(&extra->block, 0), makeStatus(0x80010005));
  heapDelete(extra);
  ASSERT_EQ(rpcRunThread(), kStatusSuccess);
  // A refused post still kicks the thread, so the full queue drains.
  const auto deadline = std::chrono::steady_clock::now() + krv::testing::kTestWaitBound;
  while (ran.load() < static_cast<int>(kRpcQueueDepth) && std::chrono::steady_clock::now() < deadline) {
    rpcPostCall([](uint64_t, uint64_t, uint32_t) {}, 0, 0, 0);
    std::this_thread::yield();
  }
  EXPECT_EQ(ran.load(), static_cast<int>(kRpcQueueDepth));
}

// A request flagged to go beyond the queue's depth (a name query) is taken
// while the queue is full, up to the overflow bound; plain ones still are not.
TEST_F(RpcThreadTest, AFullQueueTakesRequestsFlaggedBeyondItsDepthUpToTheBound) {
  configure();
  std::atomic<int> ran{0};
  for (uint32_t i = 0; i < kRpcQueueDepth; ++i) ASSERT_EQ(rpcQueueRequest(&newWork(&ran)->block, 0), kStatusSuccess);
  rpc_fixture::WorkRequest* plain = newWork(&ran);
  EXPECT_EQ(rpcQueueRequest(&plain->block, 0), makeStatus(0x80010005));
  for (uint32_t i = 0; i < kRpcQueueOverflowLimit; ++i) {
    ASSERT_EQ(rpcQueueRequest(&newWork(&ran)->block, kRpcQueueBeyondDepth), kStatusSuccess) << i;
  }
  rpc_fixture::WorkRequest* beyond = newWork(&ran);
  EXPECT_EQ(rpcQueueRequest(&beyond->block, kRpcQueueBeyondDepth), makeStatus(0x80010005)) << "the bound";
  heapDelete(plain);
  heapDelete(beyond);
  ASSERT_EQ(rpcRunThread(), kStatusSuccess);
  const int all = static_cast<int>(kRpcQueueDepth + kRpcQueueOverflowLimit);
  const auto deadline = std::chrono::steady_clock::now() + krv::testing::kTestWaitBound;
  while (ran.load() < all && std::chrono::steady_clock::now() < deadline) {
    rpcPostCall([](uint64_t, uint64_t, uint32_t) {}, 0, 0, 0);
    std::this_thread::yield();
  }
  EXPECT_EQ(ran.load(), all);
}

// A datagram read from the device is taken while the queue is at its depth,
// up to the datagram depth: a burst waits for the engine thread instead of
// being dropped while that thread waits for a core.
TEST_F(RpcThreadTest, AFullQueueTakesDatagramsUpToTheDatagramDepth) {
  configure();
  std::atomic<int> ran{0};
  for (uint32_t i = 0; i < kRpcQueueDepth; ++i) ASSERT_EQ(rpcQueueRequest(&newWork(&ran)->block, 0), kStatusSuccess);
  for (uint32_t i = kRpcQueueDepth; i < kRpcDatagramQueueDepth; ++i) {
    ASSERT_EQ(rpcQueueRequest(&newWork(&ran)->block, kRpcQueueDatagram), kStatusSuccess) << i;
  }
  rpc_fixture::WorkRequest* beyond = newWork(&ran);
  EXPECT_EQ(rpcQueueRequest(&beyond->block, kRpcQueueDatagram), makeStatus(0x80010005)) << "the bound";
  heapDelete(beyond);
  ASSERT_EQ(rpcRunThread(), kStatusSuccess);
  const int all = static_cast<int>(kRpcDatagramQueueDepth);
  const auto deadline = std::chrono::steady_clock::now() + krv::testing::kTestWaitBound;
  while (ran.load() < all && std::chrono::steady_clock::now() < deadline) {
    rpcPostCall([](uint64_t, uint64_t, uint32_t) {}, 0, 0, 0);
    std::this_thread::yield();
  }
  EXPECT_EQ(ran.load(), all);
}

TEST_F(RpcThreadTest, DrainTakesOnlyTheRequestsPresentWhenItBegan) {
  start();
  std::atomic<int> first{0}, second{0};
  uint32_t firstDrain = 0, secondDrain = 0;
  rpc_fixture::WorkRequest* later = nullptr;
  std::atomic<int> dummy{0};
  later = newWork(&second, [&] { secondDrain = rpcDrainCount(); });
  onEngine([&] {
    // Queued during a drain: it runs in a drain of its own.
    firstDrain = rpcDrainCount();
    ASSERT_EQ(rpcQueueRequest(&later->block, 0), kStatusSuccess);
    first = 1;
  });
  onEngine([] {});
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 1);
  EXPECT_GT(secondDrain, firstDrain);
  (void)dummy;
}

TEST_F(RpcThreadTest, AfterStopRequestsAreRefusedAndTheCallerKeepsTheBlock) {
  start();
  ASSERT_EQ(rpcStopThread(), kStatusSuccess);
  std::atomic<int> ran{0};
  rpc_fixture::WorkRequest* w = newWork(&ran);
  EXPECT_EQ(rpcQueueRequest(&w->block, 0), kStatusFail);
  EXPECT_EQ(rpcPostCall([](uint64_t, uint64_t, uint32_t) {}, 0, 0, 0), kRpcPostRefused);
  heapDelete(w);  // still ours
  EXPECT_EQ(ran.load(), 0);
}

TEST_F(RpcThreadTest, UnknownCodesCompleteWithFailure) {
  start();
  struct Recorded {
    RequestBlock block;
    Status status = kStatusSuccess;
    bool done = false;
  };
  for (uint32_t code : {0x1005u, 0x100Au, 0x1100u, 0x4242u}) {
    Recorded r{};
    r.block.requestCode = code;
    r.block.completionContext = &r;
    r.block.completion = [](void* context, Status status) -> Status {
      auto* self = static_cast<Recorded*>(context);
      self->status = status;
      self->done = true;
      return kStatusSuccess;
    };
    onEngine([&] { rpcDispatchRequest(&r.block); });
    EXPECT_TRUE(r.done) << std::hex << code;
    EXPECT_EQ(r.status, kStatusFail) << std::hex << code;
  }
}

// A received-data indication carrying one message of type 60.
struct ReceiveBlock {
  RequestBlock block;
  RpcDataRecord record;
  uint8_t bytes[8];
};

ReceiveBlock* newReceive(ClientDevice* device, uint32_t handle) {
  auto* r = static_cast<ReceiveBlock*>(heapAlloc(utilityHeap(), sizeof(ReceiveBlock), 0));
  r->block.requestCode = 0x1002;
  r->block.data = reinterpret_cast<uint8_t*>(&r->record);
  r->block.length = sizeof(RpcDataRecord) + 8;
  r->record.connectionHandle = handle;
  r->record.device = device;
  r->record.messageCount = 1;
  r->record.totalLength = 8;
  r->record.remainingLength = 8;
  r->record.messages = r->bytes;
  rpcWriteHeader(r->bytes, RpcMessageHeader{60, 0, 1, 0});
  return r;
}

std::atomic<int> g_seen60{0};

TEST_F(RpcThreadTest, ReceivedDataForAChangedHandleIsFreedUndispatched) {
  start();
  onEngine([&] {
    device()->connectionHandle = 5;
    rpcSetClientHandler(60, RpcMessageHandlerEntry{[](ClientDevice*, RpcHandlerContext*) -> Status {
      g_seen60.fetch_add(1);
      return kStatusSuccess;
    }});
  });
  g_seen60 = 0;
  ASSERT_EQ(rpcQueueRequest(&newReceive(device(), 6)->block, 0), kStatusSuccess);
  onEngine([] {});
  EXPECT_EQ(g_seen60.load(), 0) << "stale: freed (the heap check at teardown sees it)";
  ASSERT_EQ(rpcQueueRequest(&newReceive(device(), 5)->block, 0), kStatusSuccess);
  onEngine([] {});
  EXPECT_EQ(g_seen60.load(), 1);
}

TEST_F(RpcThreadTest, SendResourceIndicationsSetTheFlagAndTellRpcTcp) {
  start();
  struct Indication {
    RequestBlock block;
    HvxIndicationHead head;
  };
  auto post = [&](uint32_t code) {
    auto* i = static_cast<Indication*>(heapAlloc(utilityHeap(), sizeof(Indication), 0));
    i->block.requestCode = code;
    i->block.data = reinterpret_cast<uint8_t*>(&i->head);
    i->block.length = sizeof(HvxIndicationHead);
    i->head.device = device();
    ASSERT_EQ(rpcQueueRequest(&i->block, 0), kStatusSuccess);
    onEngine([] {});
  };
  post(0x1008);
  bool flag = false;
  onEngine([&] { flag = device()->sendResourcesUnavailable; });
  EXPECT_TRUE(flag);
  post(0x1004);
  onEngine([&] { flag = device()->sendResourcesUnavailable; });
  EXPECT_FALSE(flag);
  EXPECT_EQ(parts_.steps().back(), "canSend");
  EXPECT_TRUE(events_.reported(krv::rpcev::EV_ZANRPC_SEND_RESOURCES_UNAVAILABLE));
}

// A new source address of the session's connection (0x1014) asks the
// virtual adapter to apply the tunnel's settings again (forced), so that the
// host route to the server follows the uplink; one of another connection
// asks nothing.
std::vector<std::pair<std::string, uint32_t>>& routeUpdates() {
  static std::vector<std::pair<std::string, uint32_t>> updates;
  return updates;
}

TEST_F(RpcThreadTest, ANewSourceAddressAppliesTheTunnelsSettingsAgain) {
  start();
  routeUpdates().clear();
  static const VnicEntryPoints vnic{[](const char* reason, uint32_t flags) {
    routeUpdates().emplace_back(reason ? reason : "", flags);
  }};
  setVnicEntryPoints(&vnic);
  onEngine([&] { device()->connectionHandle = 9; });
  struct Indication {
    RequestBlock block;
    krv::hvx::HvxNewSourceIndication moved;
  };
  auto post = [&](uint32_t handle) {
    auto* i = static_cast<Indication*>(heapAlloc(utilityHeap(), sizeof(Indication), 0));
    std::memset(i, 0, sizeof *i);
    i->block.requestCode = 0x1014;
    i->block.data = reinterpret_cast<uint8_t*>(&i->moved);
    i->block.length = sizeof i->moved;
    i->moved.sessionContext = reinterpret_cast<uint64_t>(device());
    i->moved.handle = handle;
    ASSERT_EQ(rpcQueueRequest(&i->block, 0), kStatusSuccess);
    onEngine([] {});
  };
  post(9);
  post(10);
  setVnicEntryPoints(nullptr);
  EXPECT_EQ(routeUpdates(), (std::vector<std::pair<std::string, uint32_t>>{{"new source address", 1u}}));
}

TEST_F(RpcThreadTest, DisconnectIndicationClearsTheConnectionAndFailsPendingMessages) {
  start();
  struct Indication {
    RequestBlock block;
    krv::hvx::HvxDisconnectData data;
  };
  onEngine([&] {
    device()->connectionHandle = 9;
    device()->connecting = true;
    RequestBlock* m = rpcAllocMessage(device(), nullptr, 0, 0, 0, 40, 0, 7, 0);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(rpcSendMessage(m, 0), 0);
  });
  auto* i = static_cast<Indication*>(heapAlloc(utilityHeap(), sizeof(Indication), 0));
  i->block.requestCode = 0x1001;
  i->block.data = reinterpret_cast<uint8_t*>(&i->data);
  i->block.length = sizeof i->data;
  i->data.head.connectionHandle = 9;
  i->data.head.reason = 200;
  i->data.head.device = device();
  i->data.how = 1;
  i->data.status = makeStatus(0x80030008);
  SilSockAddress peer{};
  peer.m_address.ipv4.addr_family = kSilFamilyIpv4;
  peer.m_address.ipv4.addr_b[0] = 10;
  peer.m_address.ipv4.addr_b[3] = 1;
  i->data.peerAddress = peer;
  ASSERT_EQ(rpcQueueRequest(&i->block, 0), kStatusSuccess);
  onEngine([] {});
  uint32_t handle = 1;
  bool connecting = true;
  Status depth = 0;
  onEngine([&] {
    handle = device()->connectionHandle;
    connecting = device()->connecting;
    depth = pktQueueDepth(device()->pendingQueue);
  });
  EXPECT_EQ(handle, 0u);
  EXPECT_FALSE(connecting);
  EXPECT_EQ(depth, 0);
  EXPECT_EQ(parts_.steps().back(), "disconnected");
  // The end with the tunnel protocol's close code, the reason's text, the
  // server's address and the status.
  EXPECT_TRUE(events_.reported(krv::rpcev::EV_ZAN_DISCONNECT_INDICATION, 1u, 200u, 68000u, peer, 0x80030008u))
      << events_.dump();
}

// The identifier unit's record is the session core's too: its connection's
// end reaches the session parts; a record the session core does not know is ignored.
TEST_F(RpcThreadTest, DisconnectOfTheSessionCoresOtherDeviceIsTakenAndOfAnUnknownOneIgnored) {
  start();
  struct Indication {
    RequestBlock block;
    HvxIndicationHead head;
  };
  ClientDevice identifierUnit;
  identifierUnit.kind = kClientDeviceKindIdentifier;
  identifierUnit.connectionHandle = 4;
  ClientDevice stranger;
  stranger.connectionHandle = 4;
  parts_.ownedDevice = &identifierUnit;
  auto post = [&](ClientDevice* device) {
    auto* i = static_cast<Indication*>(heapAlloc(utilityHeap(), sizeof(Indication), 0));
    i->block.requestCode = 0x1001;
    i->block.data = reinterpret_cast<uint8_t*>(&i->head);
    i->block.length = sizeof(HvxIndicationHead);
    i->head.connectionHandle = 4;
    i->head.reason = 161;
    i->head.device = device;
    ASSERT_EQ(rpcQueueRequest(&i->block, 0), kStatusSuccess);
    onEngine([] {});
  };
  post(&stranger);
  EXPECT_TRUE(parts_.steps().empty() || parts_.steps().back() != "disconnected");
  EXPECT_EQ(stranger.connectionHandle, 4u) << "not the session core's: untouched";
  post(&identifierUnit);
  EXPECT_EQ(parts_.steps().back(), "disconnected");
  EXPECT_EQ(identifierUnit.connectionHandle, 0u);
  parts_.ownedDevice = nullptr;
}

// The datagram relay the test installs: it takes each send (completing it)
// or refuses it with `datagramRelayAnswer`.
namespace {
std::atomic<Status> datagramRelayAnswer{kStatusSuccess};
std::atomic<int> datagramsRelayed{0};
Status testDatagramRelay(RequestBlock* request) {
  if (failed(datagramRelayAnswer.load())) return datagramRelayAnswer.load();
  ++datagramsRelayed;
  pktComplete(request, kStatusSuccess);
  return kStatusSuccess;
}
}  // namespace

TEST_F(RpcThreadTest, DatagramRequestsGoToTheRelayOrTheTunnelAsSendsOfTheCurrentConnection) {
  start();
  struct Datagram {
    RequestBlock block;
    RpcDataRecord record;
    Status status = kStatusSuccess;
    bool done = false;
  };
  auto post = [&](uint32_t priority) {
    Datagram d{};
    d.block.requestCode = kRpcRequestDatagram;
    d.block.data = reinterpret_cast<uint8_t*>(&d.record);
    d.block.length = sizeof(RpcDataRecord);
    d.record.priority = priority;
    d.block.completionContext = &d;
    d.block.completion = [](void* context, Status status) -> Status {
      auto* self = static_cast<Datagram*>(context);
      self->status = status;
      self->done = true;
      return kStatusSuccess;
    };
    onEngine([&] { rpcDispatchRequest(&d.block); });
    EXPECT_TRUE(d.done);
    return std::make_pair(d.block.requestCode, d.done ? d.status : makeStatus(1));
  };
  EXPECT_EQ(post(1).second, kStatusCancelled) << "no tunnel connection";
  EXPECT_TRUE(tunnel_.dispatched().empty());
  onEngine([&] { device()->connectionHandle = 4; });
  // No relay runs: the sends go to the tunnel unchanged.
  EXPECT_EQ(post(1), std::make_pair(uint32_t{0x2003}, kStatusSuccess));
  EXPECT_EQ(post(0), std::make_pair(uint32_t{0x2002}, kStatusSuccess));
  ASSERT_EQ(tunnel_.dispatched().size(), 2u);
  EXPECT_EQ(tunnel_.dispatched()[0].code, 0x2003u);
  // A running relay takes every send; one it refuses is cancelled, and none
  // reaches the tunnel past it.
  setDatagramRelaySender(testDatagramRelay);
  EXPECT_EQ(post(0), std::make_pair(uint32_t{0x2002}, kStatusSuccess));
  EXPECT_EQ(datagramsRelayed.load(), 1);
  datagramRelayAnswer = kStatusFail;
  EXPECT_EQ(post(0).second, kStatusCancelled) << "the datagram policy refused it";
  setDatagramRelaySender(nullptr);
  datagramRelayAnswer = kStatusSuccess;
  EXPECT_EQ(tunnel_.dispatched().size(), 2u);
}

TEST_F(RpcThreadTest, MessageSizeIndicationSetsTheMtuAndScalesTheTcpWindow) {
  start();
  rpcResetTcpFlowSendWindowForTesting();
  struct Case {
    uint32_t mtu, windowTx, maxScalable, changed;
    uint32_t expectMax, expectWindow;
    uint32_t settingAfter, expectWindowAfter;  // a setting pushed after the indication (0: none)
  } cases[] = {{1300, 64, 256, 1, 1300, 262144, 0, 0},         // scaled up by 256/64
               {0, 64, 32, 0, 1300, 65536, 0, 0},              // never below the setting; MTU 0 keeps the last
               {1200, 0, 256, 0, 1200, 65536, 0, 0},           // a zero figure leaves the window
               {1200, 64, 128, 0, 1200, 131072, 131072, 262144},  // a later setting is scaled too
               {1200, 0, 0, 0, 1200, 262144, 65536, 131072}};     // by the last figures reported
  for (const Case& c : cases) {
    struct Indication {
      RequestBlock block;
      HvxMessageSizeIndication info;
    };
    auto* i = static_cast<Indication*>(heapAlloc(utilityHeap(), sizeof(Indication), 0));
    i->block.requestCode = 0x1009;
    i->block.data = reinterpret_cast<uint8_t*>(&i->info);
    i->block.length = sizeof(HvxMessageSizeIndication);
    i->info.device = device();
    i->info.changed = c.changed;
    i->info.maxMessageSize = c.mtu;
    i->info.realtimeMaxMessageSize = c.mtu ? c.mtu - 100 : 0;
    i->info.windowSizeTx = c.windowTx;
    i->info.maxScalableWindowTx = c.maxScalable;
    ASSERT_EQ(rpcQueueRequest(&i->block, 0), kStatusSuccess);
    onEngine([] {});
    EXPECT_EQ(rpcMaxMessageSize(), c.expectMax) << c.mtu;
    EXPECT_EQ(rpcTcpFlowSendWindow(), c.expectWindow) << c.mtu;
    if (c.settingAfter != 0) {
      rpcSetTcpFlowSendWindowSetting(c.settingAfter);
      EXPECT_EQ(rpcTcpFlowSendWindow(), c.expectWindowAfter) << c.settingAfter;
    }
  }
  rpcResetTcpFlowSendWindowForTesting();
  uint32_t mtu = 0;
  onEngine([&] { mtu = device()->pathMtu; });
  EXPECT_EQ(mtu, 1200u);
  EXPECT_EQ(events_.count(krv::rpcev::EV_RPC_MTU_INFO), 1u) << "logged only when the sizes changed";
}

TEST_F(RpcThreadTest, ComponentRecordNamesItsNeeds) {
  const orchestra::Instrument& r = rpcInstrument();
  EXPECT_STREQ(r.displayName, "RPC");
  ASSERT_EQ(r.requiredCount, 5u);
  EXPECT_EQ(r.requiredCodes[2], kInstrumentCodeHvxEngine);
  EXPECT_EQ(r.configure.plain, &rpcStartThread);
  EXPECT_EQ(r.cleanup.plain, &rpcExitThread);
}

TEST_F(RpcThreadTest, EventTableIsWellFormed) {
  EXPECT_TRUE(krv::testing::eventTableWellFormed(krv::rpcev::kRpcEvents));
}

}  // namespace rpc_engine_thread_test
