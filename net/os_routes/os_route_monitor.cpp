#include "net/os_routes/os_route_monitor.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "net/os_routes/os_route_events.h"
#include "net/os_routes/os_routes.h"
#include "net/routemsg/routing_messages.h"
#include "platform/route/routing_system.h"
#include "core/platform_core.h"
#include "util/diag/diag_events.h"

namespace {

struct Monitor {
  std::mutex mu;  // start and stop
  PalThread* thread = nullptr;
  std::unique_ptr<krv::platform::RoutingSocket> socket;
  std::atomic<bool> stop{false};

  RtLock callbackLock;
  std::set<RouteChangeCallback> callbacks;
};

Monitor& monitor() {
  static Monitor m;
  return m;
}

void trace(const std::string& text) {
  if (evtEnabled(krv::osroutes::kOsRouteEventCategory, kEvtLevelDebug)) {
    krv::evt::reportIn(krv::osroutes::kOsRouteEventCategory, krv::diag::kDebugText, kEvtLevelDebug, text);
  }
}

void deliver(const krvco::InterfaceMessage* address, const krvco::RouteMessage* route,
             const krvco::LinkMessage* link = nullptr) {
  Monitor& m = monitor();
  RtLockGuard guard(m.callbackLock);
  for (RouteChangeCallback callback : m.callbacks) callback(address, route, link);
}

// One message of a read.
void handle(const krvco::RoutingMessage& message) {
  switch (message.type()) {
    case krvco::kRtmAdd:
    case krvco::kRtmDelete: {
      const krvco::RouteMessage route(message);
      if (!route.hasInetDestination()) return;
      trace(route.toString());
      deliver(nullptr, &route);
      return;
    }
    case krvco::kRtmNewAddr:
    case krvco::kRtmDelAddr: {
      const krvco::InterfaceMessage address(message);
      if (!address.hasInetAddress()) return;
      trace(address.toString());
      deliver(&address, nullptr);
      return;
    }
    case krvco::kRtmIfInfo: {
      const krvco::LinkMessage link(message);
      trace(link.toString());
      deliver(nullptr, nullptr, &link);
      return;
    }
    default:
      return;
  }
}

uint32_t monitorThread(PalThread*) {
  Monitor& m = monitor();
  std::vector<uint8_t> buffer;
  while (!m.stop.load(std::memory_order_acquire)) {
    buffer.clear();
    const Status s = m.socket->read(buffer);
    if (s == kStatusNotActive) break;
    if (failed(s)) continue;  // notifications lost or a passing failure: read on
    for (krvco::RoutingMessage msg(buffer.data(), static_cast<int64_t>(buffer.size()));
         msg.size() >= 4 && !m.stop.load(std::memory_order_acquire); msg = msg.next()) {
      try {
        handle(msg);
      } catch (const krvco::KrStatusException&) {
        // A message the views reject is skipped.
      }
    }
  }
  return 0;
}

}  // namespace

Status startOsRouteMonitor() {
  logOsRouteTable("OS Route table at startup");
  Monitor& m = monitor();
  std::lock_guard<std::mutex> lk(m.mu);
  if (m.thread) return kStatusWrongState;
  std::unique_ptr<krv::platform::RoutingSocket> socket;
  Status s = krv::platform::routingSystem().openRoutingSocket(&socket);
  if (failed(s)) return s;
  m.socket = std::move(socket);
  m.stop.store(false, std::memory_order_release);
  s = palThreadCreate(&m.thread, monitorThread, nullptr, "os routes");
  if (failed(s)) {
    m.thread = nullptr;
    m.socket.reset();
  }
  return s;
}

void stopOsRouteMonitor() {
  Monitor& m = monitor();
  {
    std::lock_guard<std::mutex> lk(m.mu);
    if (m.thread) {
      m.stop.store(true, std::memory_order_release);
      m.socket->close();
      palThreadJoin(m.thread);
      palThreadClose(m.thread);
      m.thread = nullptr;
      m.socket.reset();
      m.stop.store(false, std::memory_order_release);
    }
  }
  logOsRouteTable("OS Route table at shutdown");
}

Status addRouteChangeCallback(RouteChangeCallback callback) {
  if (!callback) return kStatusInvalidArg;
  Monitor& m = monitor();
  RtLockGuard guard(m.callbackLock);
  return m.callbacks.insert(callback).second ? kStatusSuccess : kStatusAlreadyExists;
}

Status removeRouteChangeCallback(RouteChangeCallback callback) {
  Monitor& m = monitor();
  RtLockGuard guard(m.callbackLock);
  return m.callbacks.erase(callback) ? kStatusSuccess : kStatusNotFound;
}
