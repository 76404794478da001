// Roaming of a connection and the session core's peer address updates.
//
// A connection registered with the roaming interface table hears of the
// device's interface changes; each notice becomes a roam signal (0x200D) on
// the engine thread, which asks for a route calculation (0x210C): the source
// address is chosen again for the connection's peer, and a new source drops
// the old socket, keeps the sequence space and the outstanding frames and
// resends at once. A frame of the connection from a new peer address moves
// the peer there only while roaming is allowed (option 0x2).
//
// The session core's peer address update (0x2009) configures a connection's
// server address and merges the server's further addresses into its list;
// the route test (0x2013) marks the peer unreachable and calculates the route
// again. Engine thread unless said. Owned by the tunnel engine.
#pragma once

#include <cstdint>

#include "core/packet_queue.h"
#include "core/status.h"
#include "base/ip/address.h"

struct RoamChangeCallback;

namespace krv::hvx {

struct HvxConnection;

constexpr uint16_t kHvxOptionRoaming = 0x2;
constexpr uint16_t kHvxOptionPeerTracking = 0x10;

// Route calculation flags.
constexpr uint32_t kHvxRouteNeverForce = 0x1;
constexpr uint32_t kHvxRouteForce = 0x2;
constexpr uint32_t kHvxRouteInterfaceFlag = 0x4;
constexpr uint32_t kHvxRouteOnlyUnreachable = 0x8;

// Data of request 0x200D: the connection, the roam table's event and the
// registration it came through.
struct HvxRoamSignalData {
  uint32_t handle;
  uint32_t event;
  uint64_t registration;
};
static_assert(sizeof(HvxRoamSignalData) == 16);

// Data of internal request 0x210C.
struct HvxRouteCalculationData {
  uint32_t handle;
  uint32_t flags;
  SilSockAddress peer;
};

// Data of request 0x2009: the connection, the server's address, and the
// count of further addresses that follow it.
struct HvxPeerAddressUpdate {
  uint32_t handle;
  SilSockAddress serverAddress;
  uint32_t furtherCount;
  // furtherCount SilSockAddress values follow
};
static_assert(sizeof(HvxPeerAddressUpdate) == 36);

// Registers (or ends the registration of) the connection with the roaming
// interface table. 0.
Status hvxSetRoaming(HvxConnection* c, bool enable);
// Whether any connection ever roamed, and how many are registered now.
bool hvxRoamingUsed();
uint32_t hvxRoamingRegistrations();
// The roaming table's notice (its thread): queued as 0x200D.
void hvxRoamChangeCallback(uint32_t event, void* context, RoamChangeCallback* registration);
// 0x200D on the engine thread (completes the request).
void hvxHandleRoamSignal(RequestBlock* request);
// Queues a route calculation: 0 (also when the connection has neither an
// address list nor a peer address: nothing queued), or 0x80030007.
Status hvxRequestRouteCalculation(HvxConnection* c, uint32_t flags);
// 0x210C on the engine thread (completes the request).
void hvxProcessRouteCalculation(RequestBlock* request);
// Chooses the connection's source address again. 0.
Status hvxCalculateRoute(HvxConnection* c, uint32_t reserved, uint32_t flags);
// The receive path's check of a frame's source address, before the frame is
// sequenced. Nothing is checked (0) unless the connection tracks its peer's
// address (option 0x10) and the peer announced its point of presence
// (control item 0x8008); an old frame (behind the acknowledged window) is
// used unchecked. A frame from another address is then refused (0x80030008)
// while roaming is not allowed; with roaming allowed it is used (0) and
// *moves is set: the peer may move there, but only once the frame is
// accepted (a new in-window frame that passed every check, the binding's
// too): hvxFollowPeerAddress then. A duplicate, a replay, a frame outside
// the window or one the binding refuses never moves the peer.
Status hvxCheckPeerAddressChange(HvxConnection* c, const SilSockAddress& source, bool sequenced, uint32_t sequence,
                                 uint32_t distance, bool* moves);
// An accepted frame's source becomes the peer address (EV_HVX_ROAMING_EVENT)
// when the connection still tracks and roams and the address still differs.
void hvxFollowPeerAddress(HvxConnection* c, const SilSockAddress& source);

// 0x2009 and 0x2013 on the engine thread (each completes the request).
void hvxUpdatePeerAddress(RequestBlock* request);
void hvxRouteTest(RequestBlock* request);
// ulFlags: the binding's security state changed (the session core has not
// heard of it yet); the connection was accepted from a peer.
constexpr uint32_t kHvxFlagSecurityChanged = 0x800000;
constexpr uint32_t kHvxFlagAcceptedFromPeer = 0x20000000;
// The binding has established the connection's security (both security
// bits, no redirect check and no client version waiting, nothing configured
// but the send hold): the change is taken (true). A connection accepted
// from a peer is then marked released upward until its session takes it.
// False when the conditions do not hold.
bool hvxRequestConnectIndication(HvxConnection* c);
// Moves the peer to `address` when it is one of the server's listed addresses
// and the device has a usable interface: 1, else 0.
uint32_t hvxSwitchToKnownPeerAddress(HvxConnection* c, const SilSockAddress* address);

// The local address the system uses to reach `peer` (the kernel's route
// choice), and that interface's link MTU (0 when unknown).
bool hvxRouteSource(const SilSockAddress& peer, SilSockAddress* source, uint32_t* linkMtu);

}  // namespace krv::hvx
