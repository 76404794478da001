// A connection's addresses and MTU: the local address it talks from
// (sSourceAddress), the peer address it talks to (sPeerAddress, with NAT64
// synthesis when the source is IPv6 and the peer IPv4), the server's address
// list and the moves along it, the MTU values and the largest message sizes
// that follow from them, and the in-band control records that tell the peer.
//
// Addresses and the list change under the connection's lock; MTU values and
// message sizes on the engine thread "hvx". Owned by the tunnel engine.
#pragma once

#include <cstdint>

#include "core/packet_queue.h"
#include "core/status.h"
#include "base/ip/address.h"

namespace krv::hvx {

struct HvxConnection;
struct HvxAddressList;
struct HvxNat64Entry;

// 0; 0x8003000B (null, family 0, multicast or broadcast); 0x80031006 (zero
// address); 0x80031007 (another family, or port 0).
Status hvxValidateAddress(const SilSockAddress* address);
// Same family and address and port; IPv6 scopes equal or either 0.
bool hvxPeerAddressMatch(const SilSockAddress& a, const SilSockAddress& b);

// Drops the cached socket and sets sSourceAddress (family 0 for null).
void hvxSetSourceAddress(HvxConnection* c, const SilSockAddress* address);
// Replaces (or with merge appends what is new to) the server's address list;
// 1 when the list changed. An empty list frees it.
uint32_t hvxSetAddressList(HvxConnection* c, const SilSockAddress* entries, uint32_t count, bool merge);
// The list's entries (a copy taken under the lock).
uint32_t hvxCopyAddressList(HvxConnection* c, SilSockAddress* out, uint32_t capacity);
// Sets the peer address (converted through the NAT64 table when the source is
// IPv6 and has a prefix); counts the update when it changed and tells the
// policy engine. 0.
Status hvxSetPeerAddress(HvxConnection* c, const SilSockAddress* address);
// The list entry after the peer address (cyclic) of the source's family, or
// IPv4 when the source has a NAT64 prefix; false when none.
bool hvxNextPeerAddress(HvxConnection* c, SilSockAddress* out);
// The same from the start of the list.
bool hvxAddressForSourceFamily(HvxConnection* c, SilSockAddress* out);
// Removes a server address (an unauthenticated Abort 69): 0 or 0x80000009.
// With no address left the connection ends (reason 69, 0x8003000B).
Status hvxRemovePeerAddress(HvxConnection* c, const SilSockAddress* address);
// 1 when another live connection talks to the same peer with the same identity.
uint32_t hvxHasDuplicatePeer(HvxConnection* c);
// The NAT64 form of an IPv4 address for the connection's IPv6 source: false
// when the source has no prefix.
bool hvxNat64Synthesize(HvxConnection* c, const SilSockAddress& ipv4, SilSockAddress* out);
// The same from one NAT64 entry (the testers' copies of the table).
bool hvxNat64Embed(const HvxNat64Entry& entry, const SilSockAddress& ipv4, SilSockAddress* out);

// --- MTU and message sizes (engine thread) ------------------------------------------------
constexpr uint16_t kHvxMinMtu = 256;
constexpr uint16_t kHvxControlItemMtu = 5;
// usSettingMTU, less 20 for IPv6.
uint16_t hvxMtuForFamily(const HvxConnection* c, uint16_t family);
// Only the arithmetic: usCurrentMTU from the setting, the local and path
// limits and the peer's MTU; the floored local limit.
uint16_t hvxRecomputeMtu(HvxConnection* c);
// Tells the peer the MTU limit (item 5) when it is not what it was last
// told, or when forced.
void hvxAnnounceMtu(HvxConnection* c, bool force, uint16_t flooredLocal);
// Recomputes usCurrentMTU from the setting, the local and path limits and the
// peer's MTU, then the message sizes; tells the peer the new limit when it
// changed (or when forced).
void hvxUpdateCurrentMtu(HvxConnection* c, bool force);
// Remembers and posts control item 5 with the MTU for the peer.
void hvxSetCurrentLocalMtu(HvxConnection* c, uint16_t mtu);
// The largest messages after the compression reserve and the record
// protection; 0x1009 to the session core when they changed or when forced.
void hvxUpdateMessageSizes(HvxConnection* c, bool force);

// --- in-band control records --------------------------------------------------------------
// Gives the request code 0x2113 and the handle and queues it for the engine
// thread (a refusal frees it): 0, or 0x80030003.
Status hvxPostInBandControl(HvxConnection* c, RequestBlock* request);
// Engine thread: onto the control queue INBQ unless the connection is being
// released; the room left, or a failure (the caller completes the request).
Status hvxQueueInBandControl(HvxConnection* c, RequestBlock* request);

// --- path-MTU probing ------------------------------------------------------------------------
// Starts the path-MTU tester when probing is enabled: 0, or 0x80000001. The
// tester belongs to link selection; until it exists nothing is probed.
Status hvxStartMtuProbe(HvxConnection* c);
// The tester's result: taken when it names the connection's current path.
void hvxMtuProbeResult(uint32_t handle, uint16_t mtu, const SilSockAddress* peerAddress,
                       const SilSockAddress* sourceAddress);

}  // namespace krv::hvx
