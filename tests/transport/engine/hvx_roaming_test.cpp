// Roaming signals and route calculation, the receive path's route check,
// the session core's peer address update (0x2009), the route test (0x2013)
// and the engine's trace points. The device's interfaces are a scripted
// roaming table of one interface; a route calculation makes its address the
// connection's source.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "transport/engine/hvx_conn_test.h"
#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_engine_events.h"
#include "transport/engine/hvx_peer_address.h"
#include "transport/engine/hvx_peer_events.h"
#include "transport/engine/hvx_reachability.h"
#include "transport/engine/hvx_redirect.h"
#include "transport/engine/hvx_roaming.h"
#include "transport/engine/hvx_socket_manager.h"
#include "net/roam/roam_table.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/hvx_engine_fixture.h"

namespace hvx_roaming_test {

using namespace krv::hvx;
using krv::testing::EventCapture;
using krv::testing::HvxEngineTest;

SilSockAddress v4(const char* text, uint16_t port) {
  SilSockAddress a{};
  a.m_address.ipv4.addr_family = kSilFamilyIpv4;
  a.m_address.ipv4.port = htons(port);
  inet_pton(AF_INET, text, &a.m_address.ipv4.addr);
  return a;
}

// The device's one interface and its address.
constexpr const char* kInterfaceAddress = "10.99.0.2";

Status oneInterface(RoamTableBlock** out) {
  const uint64_t size = roamTableSize(1);
  auto* block = static_cast<RoamTableBlock*>(heapAlloc(utilityHeap(), size, 0));
  if (!block) return kStatusNoMemory;
  std::memset(block, 0, size);
  block->count = 1;
  RoamInterface& r = block->records[0];
  r.rank = 1;
  r.adapter.ifIndex = 1;
  r.adapter.linkMtu = 1500;
  r.adapter.addressCount = 1;
  const SilSockAddress a = v4(kInterfaceAddress, 0);
  std::memcpy(&r.adapter.addresses[0].address.sock, &a, sizeof a);
  r.addressKeys[0] = 1u << 24 | 1;
  *out = block;
  return kStatusSuccess;
}

class HvxRoamingTest : public HvxEngineTest {
 protected:
  void SetUp() override {
    HvxEngineTest::SetUp();
    hvxSetInterfaceQuery(oneInterface);
  }
  void TearDown() override {
    HvxEngineTest::TearDown();
    hvxSetInterfaceQuery(nullptr);
  }
  // An established connection to the loopback address, talking from an
  // address that is not the interface's.
  uint32_t established(HvxConnection** out, bool withList) {
    const uint32_t handle = newConnection(out);
    HvxConnection* c = *out;
    onEngine([&] {
      c->usNCState = kHvxStateEstablished;
      c->sPeerAddress = v4("127.0.0.1", 5008);
      // Back on the other address, reachable there.
    c->sSourceAddress = v4("10.99.0.1", 0);
    hvxSetReachable(c, 0, "New frame ack");
      if (withList) hvxSetAddressList(c, &c->sPeerAddress, 1, false);
    });
    return handle;
  }
  // A roam signal as the roaming table's notice makes it.
  void signal(HvxConnection* c, uint32_t event) {
    RequestBlock* r = request(HVX_REQ_ROAM_SIGNAL, sizeof(HvxRoamSignalData));
    HvxRoamSignalData d{c->ulNCSourceAddress, event, reinterpret_cast<uintptr_t>(c->pInterfaceRegistration)};
    std::memcpy(r->data, &d, sizeof d);
    ASSERT_GE(krv::hvx::hvxDispatchRequest(r), 0);
    settleEngine();
    settleEngine();  // the route calculation it queued
    settleEngine();  // and the route test that a new source starts
    EXPECT_EQ(recorder_.statusOf(r), kStatusSuccess);
  }
  static bool onInterface(HvxConnection* c) {
    return c->sSourceAddress.m_address.ipv4.addr == v4(kInterfaceAddress, 0).m_address.ipv4.addr;
  }
};

TEST_F(HvxRoamingTest, RoamSignalsAskForARouteCalculationAndOnlyInterfaceChangesReleaseAHold) {
  HvxConnection* c = nullptr;
  const uint32_t handle = established(&c, true);
  onEngine([&] {
    c->usOptions |= kHvxOptionRoaming;
    EXPECT_EQ(hvxSetRoaming(c, true), kStatusSuccess);
    EXPECT_NE(c->pInterfaceRegistration, nullptr);
    EXPECT_TRUE(hvxRoamingUsed());
  });
  EXPECT_EQ(hvxRoamingRegistrations(), 1u);
  {
    EventCapture events;
    signal(c, 2);
    EXPECT_GE(events.count(EV_HVX_CONN_MANAGER_ONE), 1u) << "Calculate Route";
    onEngine([&] {
      EXPECT_TRUE(onInterface(c)) << "the route was calculated";
      EXPECT_FALSE(c->ulRetransmitWorkFlags & 0x2) << "event 2 forces no retransmission";
      EXPECT_FALSE(c->ulFlags & 0x400000) << "nor a socket reopen";
      EXPECT_NE(c->ulLastRoamTimeStamp, 0u);
    });
  }
  onEngine([&] { c->ulFlags |= kHvxFlagRetransmitHeld; });
  signal(c, 1);
  onEngine([&] {
    EXPECT_FALSE(c->ulFlags & kHvxFlagRetransmitHeld) << "an interface change releases the hold";
    EXPECT_TRUE(c->ulRetransmitWorkFlags & 0x2) << "a forced retransmission";
    EXPECT_TRUE(c->ulFlags & 0x400000);
  });
  // A notice of an old registration is ignored.
  onEngine([&] { c->ulFlags |= kHvxFlagRetransmitHeld; });
  RequestBlock* stale = request(HVX_REQ_ROAM_SIGNAL, sizeof(HvxRoamSignalData));
  HvxRoamSignalData d{handle, 1, 0x1234};
  std::memcpy(stale->data, &d, sizeof d);
  ASSERT_GE(krv::hvx::hvxDispatchRequest(stale), 0);
  settleEngine();
  EXPECT_EQ(recorder_.statusOf(stale), kStatusSuccess);
  onEngine([&] { EXPECT_TRUE(c->ulFlags & kHvxFlagRetransmitHeld); });
  onEngine([&] { hvxSetRoaming(c, false); });
  EXPECT_EQ(hvxRoamingRegistrations(), 0u);
  releaseConnection(handle);
}

// A connection whose server pushed no address list still follows the
// device's interfaces towards the one address it reaches the server at (its
// interface going away would otherwise strand it); one with neither a list
// nor a peer address has nothing to route to.
TEST_F(HvxRoamingTest, ARouteCalculationNeedsAPeerAddressAndFlag8AnUnreachablePeer) {
  HvxConnection* c = nullptr;
  const uint32_t handle = established(&c, false);
  onEngine([&] {
    const SilSockAddress peer = c->sPeerAddress;
    c->sPeerAddress = SilSockAddress{};
    EXPECT_EQ(hvxRequestRouteCalculation(c, 0), kStatusSuccess);
    EXPECT_EQ(pktQueueDepth(hvxWorkQueue()), 0) << "no list, no peer: nothing queued";
    c->sPeerAddress = peer;
    EXPECT_EQ(hvxRequestRouteCalculation(c, 0), kStatusSuccess);
    EXPECT_EQ(pktQueueDepth(hvxWorkQueue()), 1) << "no list: queued for the peer address";
  });
  settleEngine();
  onEngine([&] {
    EXPECT_TRUE(onInterface(c)) << "the route was calculated without a list";
    // Back on the other address, reachable there.
    c->sSourceAddress = v4("10.99.0.1", 0);
    hvxSetReachable(c, 0, "New frame ack");
    // Flag 8 on a reachable connection does nothing.
    hvxCalculateRoute(c, 0, kHvxRouteOnlyUnreachable);
    EXPECT_FALSE(onInterface(c));
    hvxSetUnreachable(c, "Heartbeat timeout");
    hvxCalculateRoute(c, 0, kHvxRouteOnlyUnreachable);
    EXPECT_TRUE(onInterface(c)) << "a new source for the unreachable peer";
    EXPECT_EQ(c->usPathMTU, 0);
    EXPECT_LE(c->usLocalMTU, 1472);
  });
  releaseConnection(handle);
}

// The route check of a frame from another address: nothing is checked until
// the connection tracks its peer (option 0x10) and the peer announced its
// point of presence (ulFlags 0x20000); then the frame is refused without
// roaming, and with roaming the peer may follow it, which it does only
// through hvxFollowPeerAddress (once the frame is accepted).
TEST_F(HvxRoamingTest, AFrameFromAnotherAddressIsCheckedOnlyWhileTheConnectionTracksItsPeer) {
  HvxConnection* c = nullptr;
  const uint32_t handle = established(&c, false);
  const SilSockAddress home = v4("127.0.0.1", 5008);
  const SilSockAddress moved = v4("127.0.0.2", 6000);
  const struct {
    const char* name;
    bool option;     // usOptions 0x10
    bool announced;  // ulFlags 0x20000
    bool roaming;
    Status status;
    bool moves;
  } cases[] = {
      {"no tracking option", false, true, true, kStatusSuccess, false},
      {"nothing announced", true, false, true, kStatusSuccess, false},
      {"tracked, no roaming", true, true, false, kStatusHvxBadRequest, false},
      {"tracked and roaming", true, true, true, kStatusSuccess, true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    onEngine([&] {
      EventCapture events;
      hvxSetPeerAddress(c, &home);
      c->usOptions = static_cast<uint16_t>((c->usOptions & ~(kHvxOptionPeerTracking | kHvxOptionRoaming)) |
                                           (row.option ? kHvxOptionPeerTracking : 0) |
                                           (row.roaming ? kHvxOptionRoaming : 0));
      if (row.announced) {
        c->ulFlags |= kHvxFlagPopReceived;
      } else {
        c->ulFlags &= ~kHvxFlagPopReceived;
      }
      bool moves = !row.moves;
      EXPECT_EQ(hvxCheckPeerAddressChange(c, moved, true, 1, 0, &moves), row.status);
      EXPECT_EQ(moves, row.moves);
      EXPECT_TRUE(hvxPeerAddressMatch(c->sPeerAddress, home)) << "the check alone never moves the peer";
      EXPECT_EQ(hvxCheckPeerAddressChange(c, home, true, 1, 0, &moves), kStatusSuccess) << "the peer itself";
      EXPECT_FALSE(moves);
      const uint32_t updates = c->ulPeerAddressUpdates;
      hvxFollowPeerAddress(c, moved);
      EXPECT_EQ(hvxPeerAddressMatch(c->sPeerAddress, moved), row.moves);
      EXPECT_EQ(c->ulPeerAddressUpdates, updates + (row.moves ? 1u : 0u));
      EXPECT_EQ(events.count(EV_HVX_ROAMING_EVENT), row.moves ? 1u : 0u);
    });
  }
  releaseConnection(handle);
}

// The device's interfaces unknown: the roaming table is not open (or could
// not be copied).
Status noInterfaceTable(RoamTableBlock** out) {
  *out = nullptr;
  return kStatusNoMemory;
}

// A route calculation that cannot read the interface table has learnt
// nothing about the interfaces: the connection keeps its source, so the
// server's next frame on that path still makes it reachable, and it is not
// marked unreachable for "No interfaces" nor its resends held.
TEST_F(HvxRoamingTest, ARouteCalculationWithoutTheInterfaceTableKeepsTheSource) {
  hvxSetInterfaceQuery(noInterfaceTable);
  HvxConnection* c = nullptr;
  const uint32_t handle = established(&c, false);
  const struct {
    const char* name;
    bool unreachable;  // before the calculation
    uint32_t flags;
  } cases[] = {
      {"a reachable peer", false, 0},
      {"a silent peer", true, kHvxRouteForce | kHvxRouteOnlyUnreachable},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EventCapture events;
    onEngine([&] {
      if (row.unreachable) hvxSetUnreachable(c, "Heartbeat timeout");
      const SilSockAddress source = c->sSourceAddress;
      hvxCalculateRoute(c, 0, row.flags);
      EXPECT_TRUE(hvxSocketAddressMatch(c->sSourceAddress, source)) << "the source is kept";
      EXPECT_EQ((c->ulFlags & kHvxFlagUnreachable) != 0, row.unreachable);
      EXPECT_FALSE(c->ulFlags & kHvxFlagRetransmitHeld);
    });
    EXPECT_EQ(events.count(EV_HVX_SESSION_UNREACHABLE), row.unreachable ? 1u : 0u) << "only the heartbeat's";
  }
  releaseConnection(handle);
}

// --- the session core's peer address update ------------------------------------------------

class HvxPeerUpdateTest : public HvxRoamingTest {
 protected:
  RequestBlock* update(uint32_t handle, const SilSockAddress& server, const std::vector<SilSockAddress>& further) {
    const uint32_t length = sizeof(HvxPeerAddressUpdate) + static_cast<uint32_t>(further.size() * sizeof(SilSockAddress));
    RequestBlock* r = request(HVX_REQ_UPDATE_PEER_ADDRESS, length);
    HvxPeerAddressUpdate u{};
    u.handle = handle;
    u.serverAddress = server;
    u.furtherCount = static_cast<uint32_t>(further.size());
    std::memcpy(r->data, &u, sizeof u);
    if (!further.empty()) std::memcpy(r->data + sizeof u, further.data(), further.size() * sizeof(SilSockAddress));
    EXPECT_GE(krv::hvx::hvxDispatchRequest(r), 0);
    settleEngine();
    return r;
  }
  // An idle connection waiting for its first address.
  uint32_t waiting(HvxConnection** out) {
    const uint32_t handle = newConnection(out);
    onEngine([&] { (*out)->ulConfigureFlags = 0x1; });
    return handle;
  }
};

TEST_F(HvxPeerUpdateTest, AnUpdateWithPort0ConfiguresThePeerAtPort5008) {
  HvxConnection* c = nullptr;
  const uint32_t handle = waiting(&c);
  EventCapture events;
  RequestBlock* r = update(handle, v4("10.5.0.1", 0), {v4("10.5.0.2", 0), v4("224.0.0.1", 5008)});
  EXPECT_EQ(recorder_.statusOf(r), kStatusSuccess);
  onEngine([&] {
    EXPECT_TRUE(hvxPeerAddressMatch(c->sPeerAddress, v4("10.5.0.1", 5008)));
    EXPECT_FALSE(c->ulConfigureFlags & 0x1);
    EXPECT_TRUE(c->usOptions & 0x1);
    SilSockAddress list[4];
    ASSERT_EQ(hvxCopyAddressList(c, list, 4), 1u) << "the multicast address is dropped";
    EXPECT_TRUE(hvxPeerAddressMatch(list[0], v4("10.5.0.2", 5008)));
  });
  EXPECT_EQ(events.count(EV_HVX_ZERO_PORT_SPECIFIED), 2u);
  EXPECT_TRUE(events.reported(EV_HVX_CONNECT_ADDRESS, v4("10.5.0.1", 5008)));
  releaseConnection(handle);
}

TEST_F(HvxPeerUpdateTest, AnAlreadyConfiguredConnectionOnlyMergesTheListAndLogs) {
  HvxConnection* c = nullptr;
  const uint32_t handle = waiting(&c);
  update(handle, v4("10.5.0.1", 5008), {v4("10.5.0.2", 5008)});
  EventCapture events;
  RequestBlock* r = update(handle, v4("10.6.0.1", 5008), {v4("10.5.0.2", 5008), v4("10.5.0.3", 5008)});
  EXPECT_EQ(recorder_.statusOf(r), kStatusSuccess);
  onEngine([&] {
    EXPECT_TRUE(hvxPeerAddressMatch(c->sPeerAddress, v4("10.5.0.1", 5008))) << "the peer stays";
    SilSockAddress list[4];
    ASSERT_EQ(hvxCopyAddressList(c, list, 4), 2u);
    EXPECT_TRUE(hvxPeerAddressMatch(list[1], v4("10.5.0.3", 5008)));
  });
  EXPECT_TRUE(events.reported(EV_HVX_CONNECT_ADDRESS, v4("10.6.0.1", 5008)));
  releaseConnection(handle);
}

TEST_F(HvxPeerUpdateTest, RefusedUpdatesChangeNothing) {
  HvxConnection* c = nullptr;
  const uint32_t handle = waiting(&c);
  EventCapture events;
  EXPECT_EQ(recorder_.statusOf(update(handle ^ 0x5A5A, v4("10.5.0.1", 5008), {})), kStatusHvxBadRequest);
  EXPECT_EQ(events.count(EV_HVX_UPDATE_ADDRESS_ERROR), 1u);
  EXPECT_EQ(recorder_.statusOf(update(handle, v4("255.255.255.255", 5008), {})), kStatusHvxBadRequest);
  EXPECT_EQ(recorder_.statusOf(update(handle, v4("0.0.0.0", 5008), {})), kStatusHvxBadRequest);
  EXPECT_EQ(events.count(EV_HVX_INVALID_ADDRESS_SPECIFIED), 2u);
  onEngine([&] { c->usNCState = kHvxStateTerminated; });
  EXPECT_EQ(recorder_.statusOf(update(handle, v4("10.5.0.1", 5008), {})), kStatusHvxBadRequest);
  onEngine([&] {
    EXPECT_EQ(silFamily(c->sPeerAddress), kSilFamilyNone);
    EXPECT_EQ(c->pAddressList, nullptr);
    EXPECT_TRUE(c->ulConfigureFlags & 0x1);
    c->usNCState = kHvxStateIdle;
  });
  // A count beyond the request's bytes is cut to what it holds.
  RequestBlock* r = request(HVX_REQ_UPDATE_PEER_ADDRESS, sizeof(HvxPeerAddressUpdate));
  HvxPeerAddressUpdate u{handle, v4("10.5.0.1", 5008), 1000};
  std::memcpy(r->data, &u, sizeof u);
  ASSERT_GE(krv::hvx::hvxDispatchRequest(r), 0);
  settleEngine();
  EXPECT_EQ(recorder_.statusOf(r), kStatusSuccess);
  onEngine([&] { EXPECT_EQ(c->pAddressList, nullptr); });
  releaseConnection(handle);
}

TEST_F(HvxPeerUpdateTest, ARouteTestMarksThePeerUnreachableAndAnUnknownHandleIsCompleted) {
  HvxConnection* c = nullptr;
  const uint32_t handle = established(&c, true);
  for (const uint32_t h : {handle ^ 0x5A5A, handle}) {
    RequestBlock* r = request(HVX_REQ_ROUTE_TEST, 4);
    std::memcpy(r->data, &h, 4);
    ASSERT_GE(krv::hvx::hvxDispatchRequest(r), 0);
    settleEngine();
    settleEngine();
    EXPECT_EQ(recorder_.statusOf(r), kStatusSuccess);
  }
  onEngine([&] {
    EXPECT_TRUE(onInterface(c)) << "the route calculated again";
    EXPECT_TRUE(c->ulFlags & kHvxFlagUnreachable);
  });
  releaseConnection(handle);
}

// The security-established announcement: taken only when the binding has
// secured the connection and nothing is pending; only a connection accepted
// from a peer is marked released upward, so that a connection this device
// opened keeps its disconnect indications and RPC deliveries.
struct ConnectIndicationCase {
  const char* name;
  uint32_t flags;      // ulFlags before
  uint32_t configure;  // ulConfigureFlags before
  bool taken;
  bool releasedUpward;
};

TEST_F(HvxRoamingTest, TheConnectIndicationNeedsAnEstablishedSecurityAndMarksOnlyAcceptedConnections) {
  constexpr uint32_t kSecured = 0x200000 | 0x10000000 | kHvxFlagSecurityChanged;
  const ConnectIndicationCase cases[] = {
      {"opened here", kSecured, 0, true, false},
      {"accepted from a peer", kSecured | kHvxFlagAcceptedFromPeer, 0, true, true},
      {"send hold only", kSecured, 0x10, true, false},
      {"no change", kSecured & ~kHvxFlagSecurityChanged, 0, false, false},
      {"not fully secured", kSecured & ~0x10000000u, 0, false, false},
      {"redirect check pending", kSecured | 0x8000000, 0, false, false},
      {"client version queued", kSecured | 0x4000000, 0, false, false},
      {"still configuring", kSecured, 0x4, false, false},
  };
  for (const ConnectIndicationCase& t : cases) {
    SCOPED_TRACE(t.name);
    HvxConnection* c = nullptr;
    const uint32_t handle = newConnection(&c);
    onEngine([&] {
      c->ulFlags = t.flags;
      c->ulConfigureFlags = t.configure;
      EXPECT_EQ(hvxRequestConnectIndication(c), t.taken);
      EXPECT_EQ((c->ulFlags & kHvxFlagSecurityChanged) == 0, t.taken || !(t.flags & kHvxFlagSecurityChanged));
      EXPECT_EQ((c->ulFlags & 0x1000000) != 0, t.releasedUpward);
      c->ulFlags = 0;
    });
    releaseConnection(handle);
  }
}

TEST(HvxTraceTest, ATracePointLogsTheUnitNameAfterItsLastBackslash) {
  EventCapture events;
  hvxTraceLocation("transport/frame/hvxroute", 12);
  hvxTraceLocation("common\\hvx\\hvxutil", 34);
  EXPECT_TRUE(events.reported(EV_HVX_DEBUG_CHECK, "transport/frame/hvxroute", 12u));
  EXPECT_TRUE(events.reported(EV_HVX_DEBUG_CHECK, "hvxutil", 34u));
}

TEST(HvxPeerEventsTest, ThePathEventsAreWellFormedAndInTheCatalogue) {
  EXPECT_TRUE(krv::testing::eventTableWellFormed(kHvxPeerEvents));
  EXPECT_TRUE(krv::testing::eventTableInCatalogue(kHvxPeerEvents));
}

}  // namespace hvx_roaming_test
