// The system's routing table and its change notifications, delivered as BSD
// routing-message bytes (bsd_messages.h): what the engine otherwise reads
// from a routing-table dump and from a raw routing socket.
//
// RoutingSystem is the interface the engine calls; NetlinkRoutingSystem
// (netlink_routing_system.h) answers from rtnetlink in the calling thread's
// network namespace, and MemoryRoutingSystem (memory_routing_system.h) plays
// the system in tests. routingSystem() hands out the installed one, or the
// netlink one when none is installed. Owned by the route platform layer.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/status.h"

namespace krv::platform {

// An open stream of change notifications (the stand-in of a raw routing
// socket). Created in the network namespace of the thread that opens it.
class RoutingSocket {
 public:
  virtual ~RoutingSocket() = default;

  // Waits for the next change and appends its routing messages to `out`
  // (one or more whole messages). kStatusNotActive once closed (also for a
  // read that was waiting when close was called); other failures of the
  // system are returned as system statuses and the socket stays usable.
  virtual Status read(std::vector<uint8_t>& out) = 0;

  // Ends every waiting and later read. May be called from any thread, more
  // than once.
  virtual void close() = 0;
};

class RoutingSystem {
 public:
  virtual ~RoutingSystem() = default;

  // Appends one RTM_GET route message per route of the routing table (both
  // families) to `out`.
  virtual Status dumpRouteTable(std::vector<uint8_t>& out) = 0;

  // Opens a stream of route, address and interface changes.
  virtual Status openRoutingSocket(std::unique_ptr<RoutingSocket>* out) = 0;

  // The interface the system would send traffic to `address` through
  // (engine family 2 or 23, 4 or 16 address bytes, IPv6 scope id);
  // kStatusNotFound when there is no route.
  virtual Status outputInterface(uint16_t family, const uint8_t* address, uint32_t scopeId, uint32_t* ifIndex) = 0;
};

// The installed routing system, or the netlink one.
RoutingSystem& routingSystem();
// Installs `system` (null restores the netlink one). The caller keeps
// ownership; only while nothing uses the routing system.
void setRoutingSystem(RoutingSystem* system);

}  // namespace krv::platform
