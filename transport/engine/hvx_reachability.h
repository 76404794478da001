// Reachability of a connection's peer, and the suspension of the whole
// engine while the device sleeps.
//
// A connection's peer is reachable or unreachable (ulFlags 0x80000000); the
// engine is running or suspended (ulFlags 0x40000000 on every connection).
// Each change of reachability is told to the session core (0x1015 reachable,
// 0x1016 unreachable) and to the policy engine (peer notices). Suspension
// freezes the connections' retransmission clocks, so that a long sleep ends
// nothing; resumption reopens the sockets and restarts the frame clocks and
// the round-trip estimate.
//
// The suspend callback runs on any thread and waits while the engine thread
// marks the connections; the resume callback only sets the engine's flags.
// Everything else runs on the engine thread "hvx". Owned by the tunnel
// engine.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "base/ip/address.h"

namespace krv::hvx {

struct HvxConnection;

// --- ulFlags bits -----------------------------------------------------------------------------
constexpr uint32_t kHvxFlagSuspendWaiting = 0x800;      // suspended and not yet resumed
constexpr uint32_t kHvxFlagResumed = 0x1000;
constexpr uint32_t kHvxFlagRetransmitHeld = 0x2000;
constexpr uint32_t kHvxFlagReachabilityMark = 0x4000;   // cleared on every change
constexpr uint32_t kHvxFlagEngineSuspended = 0x40000000;
constexpr uint32_t kHvxRetransmitBecameReachable = 16;  // ulRetransmitWorkFlags
constexpr uint32_t kHvxFlag2ReopenedUnreachable = 0x80000;

// The connection state while the peer is powered down.
constexpr uint16_t kHvxStatePeerSuspended = 32;

// Indications to the session core.
constexpr uint32_t HVX_IND_REACHABLE = 0x1015;
constexpr uint32_t HVX_IND_UNREACHABLE = 0x1016;

// The connection's peer state for the two: the session core's context, then the handle.
struct HvxReachabilityData {
  uint64_t bindingContext;
  uint32_t handle;
  uint32_t pad;
};
static_assert(sizeof(HvxReachabilityData) == 16);

// The binding's texts at one moment, each held by a heap reference until
// the snapshot is released: the data-protection word, the three texts
// (12346, the entity, 12345) and two kinds.
struct HvxTextSnapshot {
  uint32_t dpLevel = 0;
  char16_t* texts[3] = {};
  uint32_t kinds[2] = {};
};
void hvxSnapshotTexts(HvxTextSnapshot* snapshot, HvxConnection* c);
void hvxReleaseTexts(HvxTextSnapshot* snapshot);

// Sleep and wake (any thread): 1. Once the suspend callback returns, every
// connection is suspended.
uint32_t hvxSuspendCallback();
uint32_t hvxResumeCallback();
// Engine thread, when the work processor finds the resumed flag: the
// sockets reopened, the suspended connections' clocks restarted, a route
// calculation for every connection.
void hvxProcessResume();
// The engine's subscriber record (registered while the engine runs).
void hvxRegisterSystemEvents();
void hvxUnregisterSystemEvents();

// The policy engine's peer notices for the connection: the peer became
// unreachable (or the engine suspended), or it is reachable at `peer`. The
// identity is the first 8 bytes of the peer's identifier; the values are the
// snapshot's entity texts (none: 0).
Status hvxTellPeerChange(HvxConnection* c, const HvxTextSnapshot* texts);
Status hvxTellPeerAddress(HvxConnection* c, const SilSockAddress& peer, const HvxTextSnapshot* texts);

// Engine thread: 0.
Status hvxSetUnreachable(HvxConnection* c, const char* reasonText);
Status hvxSetReachable(HvxConnection* c, uint32_t workBits, const char* reasonText);
void hvxIndicateReachability(HvxConnection* c);

}  // namespace krv::hvx
