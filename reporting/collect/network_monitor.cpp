#include "reporting/collect/network_monitor.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <thread>
#include <utility>

#include "platform/dispatch/dispatch.h"
#include "platform/netif/interface_catalogue.h"
#include "platform/netif/interface_facts.h"
#include "platform/netif/resolver_config.h"
#include "platform/route/bsd_messages.h"
#include "platform/route/routing_system.h"
#include "support/logging/logger.h"

namespace krv::reporting {

using support::ErrorMessage;
using support::Logger;

const char* interfaceTypeName(NetworkInterfaceType type) {
  switch (type) {
    case NetworkInterfaceType::wifi:
      return "wifi";
    case NetworkInterfaceType::cellular:
      return "cellular";
    case NetworkInterfaceType::wiredEthernet:
      return "wiredEthernet";
    case NetworkInterfaceType::loopback:
      return "loopback";
    case NetworkInterfaceType::other:
      break;
  }
  return "other";
}

const char* pathStatusName(NetworkPathStatus status) {
  switch (status) {
    case NetworkPathStatus::satisfied:
      return "satisfied";
    case NetworkPathStatus::unsatisfied:
      return "unsatisfied";
    case NetworkPathStatus::requiresConnection:
      return "requiresConnection";
    case NetworkPathStatus::invalid:
      break;
  }
  return "invalid";
}

// --- the path of this system --------------------------------------------------------------------

namespace {

struct DefaultRoute {
  uint32_t index = 0;
  bool ipv6 = false;
};

bool allZero(const uint8_t* bytes, size_t count) {
  return std::all_of(bytes, bytes + count, [](uint8_t b) { return b == 0; });
}

// The default routes of a route-table dump, in its order. Every message and
// address is checked against the bytes available; a damaged one ends the walk.
std::vector<DefaultRoute> defaultRoutes(const std::vector<uint8_t>& dump) {
  std::vector<DefaultRoute> out;
  size_t at = 0;
  while (at + platform::kRouteMessageHeaderSize <= dump.size()) {
    const uint8_t* message = dump.data() + at;
    uint16_t length = 0;
    std::memcpy(&length, message, sizeof length);
    if (length < platform::kRouteMessageHeaderSize || length > dump.size() - at) break;
    at += length;
    if (message[3] != platform::kRtmGet && message[3] != platform::kRtmAdd) continue;
    uint16_t index = 0;
    uint32_t flags = 0;
    uint32_t addrs = 0;
    std::memcpy(&index, message + platform::kRouteIndexOffset, sizeof index);
    std::memcpy(&flags, message + platform::kRouteFlagsOffset, sizeof flags);
    std::memcpy(&addrs, message + platform::kRouteAddrsOffset, sizeof addrs);
    if (!(addrs & platform::kRtaDst) || (flags & (platform::kRtfHost | platform::kRtfReject |
                                                  platform::kRtfBlackhole | platform::kRtfLocal))) {
      continue;
    }
    // The destination, then the netmask when announced.
    size_t offset = platform::kRouteMessageHeaderSize;
    const uint8_t* dst = message + offset;
    const size_t dstLength = dst[0];
    if (offset + 2 > length || offset + dstLength > length) continue;
    const uint8_t family = dst[1];
    bool zeroDestination = false;
    if (family == platform::kBsdAfInet && dstLength >= 8) zeroDestination = allZero(dst + 4, 4);
    if (family == platform::kBsdAfInet6 && dstLength >= 24) zeroDestination = allZero(dst + 8, 16);
    if (!zeroDestination) continue;
    offset += platform::bsdPaddedLength(static_cast<uint32_t>(dstLength));
    bool zeroMask = true;
    for (uint32_t bit = platform::kRtaGateway; bit <= platform::kRtaNetmask && offset < length; bit <<= 1) {
      if (!(addrs & bit)) continue;
      const uint8_t* address = message + offset;
      const size_t addressLength = address[0];
      if (offset + addressLength > length) {
        zeroMask = false;
        break;
      }
      if (bit == platform::kRtaNetmask && addressLength > 2) zeroMask = allZero(address + 2, addressLength - 2);
      offset += platform::bsdPaddedLength(static_cast<uint32_t>(addressLength));
    }
    if (zeroMask && index != 0) out.push_back({index, family == platform::kBsdAfInet6});
  }
  return out;
}

bool isGlobalIpv4(const uint8_t* a) {
  return !(a[0] == 0 || a[0] == 127 || (a[0] == 169 && a[1] == 254) || a[0] >= 224);
}

bool isGlobalIpv6(const uint8_t* a) {
  if (allZero(a, 16)) return false;
  if (allZero(a, 15) && a[15] == 1) return false;   // ::1
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;  // fe80::/10
  return a[0] != 0xff;  // multicast
}

NetworkInterfaceType interfaceType(const std::string& name, const std::vector<platform::CatalogueInterface>& catalogue) {
  uint32_t functional = platform::kFunctionalTypeUnknown;
  (void)platform::interfaceFacts().queryFunctionalType(name, &functional);
  switch (functional) {
    case platform::kFunctionalTypeLoopback:
      return NetworkInterfaceType::loopback;
    case platform::kFunctionalTypeWifi:
    case platform::kFunctionalTypeWifiPeerToPeer:
      return NetworkInterfaceType::wifi;
    case platform::kFunctionalTypeCellular:
      return NetworkInterfaceType::cellular;
    default:
      break;
  }
  for (const platform::CatalogueInterface& entry : catalogue) {
    if (entry.bsdName == name) return entry.ethernet ? NetworkInterfaceType::wiredEthernet : NetworkInterfaceType::other;
  }
  return NetworkInterfaceType::other;
}

}  // namespace

NetworkPath RoutingPathSource::currentPath() {
  NetworkPath path;
  path.status = NetworkPathStatus::unsatisfied;

  // Interfaces that are up with a global address, in the system's order.
  std::vector<platform::InterfaceEntry> entries;
  if (failed(platform::interfaceFacts().interfaceList(entries))) return path;
  std::vector<std::string> order;
  std::map<std::string, bool> up;
  std::map<std::string, bool> global;
  for (const platform::InterfaceEntry& entry : entries) {
    if (entry.name.empty()) continue;
    if (std::find(order.begin(), order.end(), entry.name) == order.end()) order.push_back(entry.name);
    if (entry.flags & platform::kInterfaceUp) up[entry.name] = true;
    if ((entry.kind == platform::InterfaceEntryKind::kIpv4 && isGlobalIpv4(entry.address.data())) ||
        (entry.kind == platform::InterfaceEntryKind::kIpv6 && isGlobalIpv6(entry.address.data()))) {
      global[entry.name] = true;
    }
  }

  std::vector<uint8_t> dump;
  std::vector<DefaultRoute> defaults;
  if (succeeded(platform::routingSystem().dumpRouteTable(dump))) defaults = defaultRoutes(dump);

  const std::vector<platform::CatalogueInterface> catalogue =
      platform::interfaceCatalogue()->networkInterfaces().value_or(std::vector<platform::CatalogueInterface>{});
  std::vector<NetworkPathInterface> usable;
  for (const std::string& name : order) {
    if (!up[name] || !global[name]) continue;
    const uint32_t index = platform::interfaceFacts().nameToIndex(name);
    if (index == 0) continue;
    usable.push_back({name, index, interfaceType(name, catalogue)});
  }

  // The holders of a default route first, in the order of their first route.
  std::vector<NetworkPathInterface> ordered;
  for (const DefaultRoute& route : defaults) {
    const auto found = std::find_if(usable.begin(), usable.end(),
                                    [&](const NetworkPathInterface& i) { return i.index == route.index; });
    if (found == usable.end()) continue;
    if (route.ipv6) {
      path.supportsIPv6 = true;
    } else {
      path.supportsIPv4 = true;
    }
    if (std::find(ordered.begin(), ordered.end(), *found) == ordered.end()) ordered.push_back(*found);
  }
  if (ordered.empty()) return path;  // no way out: unsatisfied, no interface
  for (const NetworkPathInterface& entry : usable) {
    if (std::find(ordered.begin(), ordered.end(), entry) == ordered.end()) ordered.push_back(entry);
  }
  path.status = NetworkPathStatus::satisfied;
  path.availableInterfaces = std::move(ordered);
  path.isExpensive = path.availableInterfaces.front().type == NetworkInterfaceType::cellular;
  platform::ResolverSettings resolver;
  path.supportsDNS = succeeded(platform::resolverConfig().read(&resolver)) && !resolver.nameservers.empty();
  return path;
}

// --- the source ---------------------------------------------------------------------------------------

struct RoutingPathSource::State : std::enable_shared_from_this<State> {
  std::mutex mu;
  PathHandler handler;             // under mu
  dispatch::QueuePtr queue;
  std::unique_ptr<platform::RoutingSocket> socket;
  std::thread reader;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> settling{false};
  std::optional<NetworkPath> last;  // on the queue

  void recompute() {
    settling.store(false);
    if (cancelled.load()) return;
    NetworkPath path = RoutingPathSource::currentPath();
    if (last && *last == path) return;
    last = path;
    PathHandler current;
    {
      std::lock_guard g(mu);
      current = handler;
    }
    if (current && !cancelled.load()) current(path);
  }

  void changed() {
    if (settling.exchange(true)) return;  // a recompute is already due
    std::weak_ptr<State> weak = weak_from_this();
    (void)queue->after(kSettleMs, [weak] {
      if (std::shared_ptr<State> self = weak.lock()) self->recompute();
    });
  }
};

RoutingPathSource::RoutingPathSource() : state_(std::make_shared<State>()) {}

RoutingPathSource::~RoutingPathSource() { cancel(); }

void RoutingPathSource::start(PathHandler handler) {
  dispatch::Dispatcher* dispatcher = dispatch::processDispatcher();
  if (!dispatcher || state_->queue) return;
  state_->queue = dispatcher->createSerialQueue("tessaru.datapipe.path");
  if (!state_->queue) return;
  {
    std::lock_guard g(state_->mu);
    state_->handler = std::move(handler);
  }
  std::weak_ptr<State> weak = state_;
  (void)state_->queue->async([weak] {
    if (std::shared_ptr<State> self = weak.lock()) self->recompute();
  });
  // The socket is opened here, in the caller's network namespace; the
  // reader thread inherits it.
  if (failed(platform::routingSystem().openRoutingSocket(&state_->socket)) || !state_->socket) return;
  platform::RoutingSocket* socket = state_->socket.get();
  state_->reader = std::thread([weak, socket] {
    std::vector<uint8_t> messages;
    for (;;) {
      messages.clear();
      const Status status = socket->read(messages);
      if (status == kStatusNotActive) return;
      std::shared_ptr<State> self = weak.lock();
      if (!self || self->cancelled.load()) return;
      if (succeeded(status)) self->changed();
    }
  });
}

void RoutingPathSource::cancel() {
  state_->cancelled.store(true);
  {
    std::lock_guard g(state_->mu);
    state_->handler = nullptr;
  }
  if (state_->socket) state_->socket->close();
  if (state_->reader.joinable()) {
    if (state_->reader.get_id() == std::this_thread::get_id()) {
      state_->reader.detach();
    } else {
      state_->reader.join();
    }
  }
  state_->socket.reset();
}

// --- the monitor -----------------------------------------------------------------------------------------

NetworkMonitor::NetworkMonitor(SourceFactory factory) : factory_(std::move(factory)) {}

NetworkMonitor::~NetworkMonitor() { stop(); }

std::shared_ptr<NetworkMonitorDelegate> NetworkMonitor::delegate() const {
  std::lock_guard g(lock_);
  return delegate_.lock();
}

void NetworkMonitor::setDelegate(std::weak_ptr<NetworkMonitorDelegate> delegate) {
  std::lock_guard g(lock_);
  delegate_ = std::move(delegate);
}

bool NetworkMonitor::isStarted() const {
  std::lock_guard g(lock_);
  return monitor_ != nullptr;
}

void NetworkMonitor::start() {
  std::lock_guard g(lock_);
  if (monitor_) return;
  monitor_ = factory_ ? factory_() : std::make_unique<RoutingPathSource>();
  if (!monitor_) return;
  monitor_->start([this](const NetworkPath& path) { handlePath(path); });
}

void NetworkMonitor::stop() {
  std::unique_ptr<NetworkPathSource> monitor;
  {
    std::lock_guard g(lock_);
    activeInterfaceIndex_.reset();
    monitor = std::move(monitor_);
  }
  if (monitor) monitor->cancel();
}

void NetworkMonitor::handlePath(const NetworkPath& path) {
  Logger::debug(ErrorMessage::EV_DATAPIPE_NETWORK_CHANGE, pathStatusName(path.status), path.isExpensive,
                path.supportsIPv4, path.supportsIPv6, path.supportsDNS);
  for (const NetworkPathInterface& entry : path.availableInterfaces) {
    Logger::debug(ErrorMessage::EV_DATAPIPE_NETWORK_INTERFACE_SUMMARY, entry.name, entry.index,
                  interfaceTypeName(entry.type));
  }
  std::shared_ptr<NetworkMonitorDelegate> listener = delegate();
  if (listener) listener->networkDidChange();

  const NetworkPathInterface* chosen = nullptr;
  for (const NetworkPathInterface& entry : path.availableInterfaces) {
    if (entry.type == NetworkInterfaceType::wifi || entry.type == NetworkInterfaceType::cellular ||
        entry.type == NetworkInterfaceType::wiredEthernet) {
      chosen = &entry;
      break;
    }
  }
  std::optional<int64_t> previous;
  {
    std::lock_guard g(lock_);
    previous = activeInterfaceIndex_;
    activeInterfaceIndex_ = chosen ? std::optional<int64_t>(chosen->index) : std::nullopt;
  }
  if (chosen) {
    if (!previous || *previous != static_cast<int64_t>(chosen->index)) {
      Logger::debug(ErrorMessage::EV_DATAPIPE_ACTIVE_INTERFACE_SET, chosen->name, chosen->index);
      if (listener) listener->activeInterfaceDidChangeWithIndex(chosen->index);
    }
  } else if (previous) {
    Logger::debug(ErrorMessage::EV_DATAPIPE_ACTIVE_INTERFACE_CLEARED);
    if (listener) listener->activeInterfaceWasCleared();
  }
}

}  // namespace krv::reporting
