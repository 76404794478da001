#include "platform/route/routing_system.h"

#include <atomic>

#include "platform/route/netlink_routing_system.h"

namespace krv::platform {
namespace {

std::atomic<RoutingSystem*> g_installed{nullptr};

}  // namespace

RoutingSystem& routingSystem() {
  if (RoutingSystem* s = g_installed.load(std::memory_order_acquire)) return *s;
  static NetlinkRoutingSystem netlink;
  return netlink;
}

void setRoutingSystem(RoutingSystem* system) { g_installed.store(system, std::memory_order_release); }

}  // namespace krv::platform
