// The flow sync: a bounded barrier run once when packet processing stops
// while the tunnel is connected. It writes one 36-byte UDP marker
// ("FLOWSYNC", from 203.0.113.1) toward the tunnel interface, addressed to a
// socket it has just bound to the IPv4 virtual address's port, and waits at
// most about one second for that socket to become readable: the marker then
// came through the system's stack behind the packets written before it.
//
// The receiving thread "flow sync" lives for one flow sync and waits with
// poll on its socket and an eventfd, so the flow sync ends it without closing
// a descriptor it reads; the socket is closed after the join. Two flow syncs
// never overlap.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "base/ip/address.h"

struct PacketInfo;

constexpr uint32_t kFlowSyncMarkerSize = 36;

// What the flow sync reads and writes through.
class FlowSyncHost {
 public:
  virtual ~FlowSyncHost() = default;
  // The tunnel's first IPv4 virtual address of scope 3 or more.
  virtual Status virtualAddress(SilAddress* out) = 0;
  // Writes the parsed marker toward the tunnel interface.
  virtual Status writePacket(const PacketInfo& packet) = 0;
};

// The waits, each at most this long (tests shorten them).
struct FlowSyncTimeouts {
  uint32_t readyMs = 1000;
  uint32_t doneMs = 1000;
  uint32_t receiveMs = 1000;
};

// The marker to `vip` (network order) with `port` (host order) as both ports.
void flowSyncBuildMarker(uint32_t vip, uint16_t port, uint8_t out[kFlowSyncMarkerSize]);

// Never fails its caller: every failure shortens it and shows in the event log.
Status flowSyncWith(FlowSyncHost& host, const FlowSyncTimeouts& timeouts);
// Over the session's virtual address and the provider's write.
Status flowSync();
