#include "system_vpn/netlink_settings_applier.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/files/private_files.h"
#include "system_vpn/resolv_conf_tunnel_dns.h"
#include "platform/sysinfo/netlink_messages.h"

namespace krv::netext {

namespace {

constexpr char kNetlinkDomain[] = "netlink";
constexpr char kDnsDomain[] = "dns";
constexpr size_t kReceiveBufferSize = 32768;

size_t addressLength(int family) { return family == AF_INET6 ? 16 : 4; }

// A message with its header and fixed body; attributes are appended after.
template <typename Body>
std::vector<uint8_t> makeMessage(uint16_t type, uint16_t flags, const Body& body) {
  std::vector<uint8_t> m(NLMSG_LENGTH(sizeof(Body)));
  nlmsghdr h{};
  h.nlmsg_type = type;
  h.nlmsg_flags = flags;
  std::memcpy(m.data(), &h, sizeof h);
  std::memcpy(m.data() + NLMSG_HDRLEN, &body, sizeof body);
  m.resize(NLMSG_ALIGN(m.size()));
  return m;
}

bool interfaceUp(const char* name);

// The interface that holds `address` (0: none).
uint32_t interfaceHolding(const NetlinkPrefix& address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return 0;
  uint32_t index = 0;
  for (const ifaddrs* i = list; i && index == 0; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_name || i->ifa_addr->sa_family != address.family) continue;
    const void* bytes = address.family == AF_INET6
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr);
    if (std::memcmp(bytes, address.bytes, addressLength(address.family)) == 0) index = if_nametoindex(i->ifa_name);
  }
  ::freeifaddrs(list);
  return index;
}

// A route or an address already gone (its link went down, its interface
// went away) needs no removing.
bool alreadyGone(Status status) {
  return status == statusFromSystemCode(ESRCH) || status == statusFromSystemCode(EADDRNOTAVAIL) ||
         status == statusFromSystemCode(ENODEV);
}

std::string errorText(Status status) {
  const int code = static_cast<int>(static_cast<uint32_t>(status) & 0xFFFF);
  return std::strerror(code);
}

}  // namespace

std::optional<NetlinkPrefix> parseNetlinkAddress(const std::string& text, uint32_t prefixLength) {
  NetlinkPrefix p;
  if (inet_pton(AF_INET, text.c_str(), p.bytes) == 1) {
    if (prefixLength > 32) return std::nullopt;
    p.family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), p.bytes) == 1) {
    if (prefixLength > 128) return std::nullopt;
    p.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  p.prefixLength = prefixLength;
  return p;
}

std::optional<uint32_t> prefixLengthOfMask(const std::string& mask) {
  in_addr a{};
  if (inet_pton(AF_INET, mask.c_str(), &a) != 1) return std::nullopt;
  const uint32_t m = ntohl(a.s_addr);
  const uint32_t length = static_cast<uint32_t>(__builtin_popcount(m));
  const uint32_t expected = length == 0 ? 0 : (0xFFFFFFFFu << (32 - length));
  if (m != expected) return std::nullopt;
  return length;
}

std::unique_ptr<NetlinkSettingsApplier> NetlinkSettingsApplier::create(uint32_t interfaceIndex,
                                                                       std::string resolvConfPath, Status* status,
                                                                       std::string resolvConfSavedPath,
                                                                       std::string appliedRecordPath) {
  std::unique_ptr<TunnelDns> dns;
  if (!resolvConfPath.empty()) {
    // A resolv.conf a daemon that died left written is given back here.
    std::string saved = resolvConfSavedPath.empty() ? resolvConfPath + ".krv-saved" : std::move(resolvConfSavedPath);
    dns = std::make_unique<ResolvConfFileTunnelDns>(std::move(resolvConfPath), std::move(saved));
  }
  return create(interfaceIndex, std::move(dns), status, std::move(appliedRecordPath));
}

std::unique_ptr<NetlinkSettingsApplier> NetlinkSettingsApplier::create(uint32_t interfaceIndex,
                                                                       std::unique_ptr<TunnelDns> dns, Status* status,
                                                                       std::string appliedRecordPath) {
  Status ignored;
  if (!status) status = &ignored;
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    *status = statusFromSystemCode(static_cast<uint32_t>(errno));
    return nullptr;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    *status = statusFromSystemCode(static_cast<uint32_t>(errno));
    ::close(fd);
    return nullptr;
  }
  timeval timeout{5, 0};  // a kernel that never answers must not stall the worker
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  *status = kStatusSuccess;
  return std::unique_ptr<NetlinkSettingsApplier>(
      new NetlinkSettingsApplier(fd, interfaceIndex, std::move(dns), std::move(appliedRecordPath)));
}

NetlinkSettingsApplier::NetlinkSettingsApplier(int socketFd, uint32_t interfaceIndex, std::unique_ptr<TunnelDns> dns,
                                               std::string appliedRecordPath)
    : fd_(socketFd), ifindex_(interfaceIndex), recordPath_(std::move(appliedRecordPath)), tunnelDns_(std::move(dns)) {
  // What a daemon that died left applied goes before anything new is applied.
  removeRecorded();
  worker_ = std::thread([this] { workerMain(); });
}

NetlinkSettingsApplier::~NetlinkSettingsApplier() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  (void)removeApplied();
  ::close(fd_);
}

void NetlinkSettingsApplier::apply(const TunnelNetworkSettings* settings, SettingsCompletion completion) {
  std::lock_guard<std::mutex> g(mu_);
  queue_.push_back(Work{settings ? std::optional<TunnelNetworkSettings>(*settings) : std::nullopt,
                        std::move(completion)});
  cv_.notify_all();
}

std::optional<DnsSettings> NetlinkSettingsApplier::recordedDns() const {
  std::lock_guard<std::mutex> g(mu_);
  return dns_;
}

std::vector<Ipv4Route> NetlinkSettingsApplier::recordedExcludedIpv4Routes() const {
  std::lock_guard<std::mutex> g(mu_);
  return excludedIpv4_;
}
std::vector<Ipv6Route> NetlinkSettingsApplier::recordedExcludedIpv6Routes() const {
  std::lock_guard<std::mutex> g(mu_);
  return excludedIpv6_;
}

void NetlinkSettingsApplier::workerMain() {
  for (;;) {
    Work work;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping with nothing left
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    const OptionalError error = applyNow(work.settings);
    if (work.completion) work.completion(error);
  }
}

OptionalError NetlinkSettingsApplier::failure(const char* what, Status status) const {
  return ProviderError{kNetlinkDomain, static_cast<int64_t>(static_cast<uint32_t>(status) & 0xFFFF),
                       std::string(what) + ": " + errorText(status)};
}

OptionalError NetlinkSettingsApplier::wantedFor(const TunnelNetworkSettings& settings, Applied* wanted) {
  for (size_t i = 0; i < settings.ipv4.addresses.size(); ++i) {
    const std::optional<uint32_t> prefix =
        i < settings.ipv4.subnetMasks.size() ? prefixLengthOfMask(settings.ipv4.subnetMasks[i]) : 32u;
    const std::optional<NetlinkPrefix> a =
        prefix ? parseNetlinkAddress(settings.ipv4.addresses[i], *prefix) : std::nullopt;
    if (!a || a->family != AF_INET) return failure("IPv4 address", statusFromSystemCode(EINVAL));
    wanted->addresses.push_back(*a);
  }
  for (size_t i = 0; i < settings.ipv6.addresses.size(); ++i) {
    const uint32_t prefix = i < settings.ipv6.prefixLengths.size() ? settings.ipv6.prefixLengths[i] : 128;
    const std::optional<NetlinkPrefix> a = parseNetlinkAddress(settings.ipv6.addresses[i], prefix);
    if (!a || a->family != AF_INET6) return failure("IPv6 address", statusFromSystemCode(EINVAL));
    wanted->addresses.push_back(*a);
  }

  // The way to the server before the tunnel's routes go in. A host route
  // this applier put there stays (a lookup now would only find it) while it
  // leads through the uplink the tunnel's frames leave from; the machine's
  // own host route to the server is used as it stands; otherwise the server
  // gets a host route of ours through the uplink's router: the uplink of the
  // tunnel's local address when it has one, else the way the kernel takes.
  std::optional<NetlinkPrefix> serverOutside;
  if (!settings.tunnelRemoteAddress.empty()) {
    std::optional<NetlinkPrefix> server = parseNetlinkAddress(settings.tunnelRemoteAddress, 0);
    if (server) {
      server->prefixLength = static_cast<uint32_t>(addressLength(server->family) * 8);
      uint32_t uplink = 0;
      if (std::optional<NetlinkPrefix> local = parseNetlinkAddress(settings.tunnelLocalAddress, 0);
          local && local->family == server->family) {
        uplink = interfaceHolding(*local);
        if (uplink == ifindex_) uplink = 0;
      }
      auto ours = std::find_if(applied_.routes.begin(), applied_.routes.end(), [&](const RouteRecord& r) {
        return r.destination == *server && r.outputInterface != ifindex_;
      });
      if (ours != applied_.routes.end() && !stillRouted(*ours)) {
        // Gone with its link (or no longer the way the kernel takes): there
        // is nothing of it to keep or to give back.
        (void)changeRoute(false, *ours);
        applied_.routes.erase(ours);
        ours = applied_.routes.end();
      } else if (ours != applied_.routes.end() && uplink != 0 && ours->outputInterface != uplink) {
        // The tunnel's frames leave from another uplink now: the new way is
        // found below, and the apply removes this one as a step of its own,
        // which a later failed step undoes (the way to the server stays).
        ours = applied_.routes.end();
      }
      if (ours != applied_.routes.end()) {
        wanted->routes.push_back(*ours);
        serverOutside = server;
      } else if (std::optional<FoundRoute> found = wayOutside(*server, uplink)) {
        serverOutside = server;
        const bool machinesHostRoute = found->way.destination.prefixLength == server->prefixLength &&
                                       found->protocol != kTunnelRouteProtocol;
        if (!machinesHostRoute) {
          RouteRecord host = found->way;
          host.destination = *server;
          wanted->routes.push_back(host);
        }
      }
    }
  }

  auto addTunnelRoute = [&](const NetlinkPrefix& p) {
    // The server's address stays outside even when the settings include it:
    // with two routes of one prefix the kernel takes whichever it holds
    // first, and the tunnel's own frames would then leave through the tunnel.
    if (serverOutside && p == *serverOutside) return;
    RouteRecord r;
    r.destination = p;
    r.outputInterface = ifindex_;
    // The settings may name one route twice (the default route and an
    // included 0.0.0.0/0): the kernel refuses the second with EEXIST.
    if (std::find(wanted->routes.begin(), wanted->routes.end(), r) == wanted->routes.end()) {
      wanted->routes.push_back(r);
    }
  };
  for (const Ipv4Route& r : settings.ipv4.includedRoutes) {
    const std::optional<uint32_t> prefix = prefixLengthOfMask(r.subnetMask);
    const std::optional<NetlinkPrefix> p = prefix ? parseNetlinkAddress(r.destination, *prefix) : std::nullopt;
    if (!p || p->family != AF_INET) return failure("IPv4 route", statusFromSystemCode(EINVAL));
    addTunnelRoute(*p);
  }
  for (const Ipv6Route& r : settings.ipv6.includedRoutes) {
    const std::optional<NetlinkPrefix> p = parseNetlinkAddress(r.destination, r.prefixLength);
    if (!p || p->family != AF_INET6) return failure("IPv6 route", statusFromSystemCode(EINVAL));
    addTunnelRoute(*p);
  }
  // The excluded routes are recorded, not installed: the adapter's are
  // always the two halves it also includes, and a copy of them through the
  // uplink would be one more route beside the tunnel's (the later one wins
  // in the kernel), pinned to the router the uplink had at apply time.
  // What the tunnel does not claim keeps the system's own routes.
  for (const Ipv4Route& r : settings.ipv4.excludedRoutes) {
    const std::optional<uint32_t> prefix = prefixLengthOfMask(r.subnetMask);
    const std::optional<NetlinkPrefix> p = prefix ? parseNetlinkAddress(r.destination, *prefix) : std::nullopt;
    if (!p || p->family != AF_INET) return failure("IPv4 route", statusFromSystemCode(EINVAL));
  }
  for (const Ipv6Route& r : settings.ipv6.excludedRoutes) {
    const std::optional<NetlinkPrefix> p = parseNetlinkAddress(r.destination, r.prefixLength);
    if (!p || p->family != AF_INET6) return failure("IPv6 route", statusFromSystemCode(EINVAL));
  }
  return std::nullopt;
}

bool NetlinkSettingsApplier::stillRouted(const RouteRecord& host) {
  FoundRoute found;
  return lookupRoute(host.destination, 0, &found) == kStatusSuccess && found.protocol == kTunnelRouteProtocol &&
         found.way.destination.prefixLength == host.destination.prefixLength &&
         found.way.outputInterface == host.outputInterface && found.way.gateway == host.gateway;
}

std::optional<NetlinkSettingsApplier::FoundRoute> NetlinkSettingsApplier::wayOutside(const NetlinkPrefix& destination,
                                                                                    uint32_t uplink) {
  FoundRoute found;
  const bool kernelsWay = lookupRoute(destination, 0, &found) == kStatusSuccess && found.way.outputInterface != 0 &&
                          found.way.outputInterface != ifindex_;
  // The machine's own host route to the destination stands whatever uplink
  // the tunnel uses.
  const bool machinesHostRoute = kernelsWay && found.way.destination.prefixLength == destination.prefixLength &&
                                 found.protocol != kTunnelRouteProtocol;
  if (kernelsWay && (uplink == 0 || found.way.outputInterface == uplink || machinesHostRoute)) return found;
  // Through the uplink the tunnel uses, by the route it would take there.
  // Asked through one interface, the kernel answers even without a route (it
  // takes the destination as on the link): only a matched route counts.
  if (uplink != 0 && lookupRoute(destination, uplink, &found) == kStatusSuccess && found.matched &&
      found.way.outputInterface == uplink) {
    return found;
  }
  // The tunnel's own routes take the destination (settings applied before,
  // whose host route went with its link): the best way through one of the
  // other interfaces that are up, by the metric of the route each would take.
  std::optional<FoundRoute> best;
  if (struct if_nameindex* names = if_nameindex()) {
    for (const struct if_nameindex* n = names; n->if_index != 0; ++n) {
      if (n->if_index == ifindex_ || !interfaceUp(n->if_name)) continue;
      // Asked through one interface, the kernel answers even without a route
      // (it takes the destination as on the link): only a matched route counts.
      if (lookupRoute(destination, n->if_index, &found) != kStatusSuccess || !found.matched ||
          found.way.outputInterface != n->if_index) {
        continue;
      }
      if (!best || found.metric < best->metric) best = found;
    }
    if_freenameindex(names);
  }
  return best;
}

OptionalError NetlinkSettingsApplier::applyNow(const std::optional<TunnelNetworkSettings>& settings) {
  if (!settings) {
    OptionalError left = removeApplied();
    std::lock_guard<std::mutex> g(mu_);
    dns_.reset();
    excludedIpv4_.clear();
    excludedIpv6_.clear();
    return left;
  }
  Applied wanted;
  if (OptionalError invalid = wantedFor(*settings, &wanted)) return invalid;
  Status s = setLink(settings->mtu, true);
  if (s != kStatusSuccess) return failure("link", s);
  const bool linkWasUp = applied_.linkUp;
  applied_.linkUp = true;

  // Each change made so far, with its undoing, so that a failed step leaves
  // the interface with the settings it had.
  std::vector<std::function<void()>> undo;
  auto rollback = [&] {
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
    if (!linkWasUp) {
      (void)setLink(0, false);
      applied_.linkUp = false;
    }
  };
  auto fail = [&](const char* what, Status status) {
    rollback();
    writeRecord(applied_);
    return failure(what, status);
  };
  auto has = [](const auto& list, const auto& item) { return std::find(list.begin(), list.end(), item) != list.end(); };

  // The record names every address and route before the kernel has it: a
  // daemon killed in the middle of an apply leaves nothing unnamed.
  Applied ahead = applied_;
  for (const NetlinkPrefix& a : wanted.addresses) {
    if (has(applied_.addresses, a)) continue;
    ahead.addresses.push_back(a);
    writeRecord(ahead);
    if ((s = changeAddress(true, a, ifindex_)) != kStatusSuccess) {
      return fail(a.family == AF_INET6 ? "IPv6 address" : "IPv4 address", s);
    }
    undo.push_back([this, a] { (void)changeAddress(false, a, ifindex_); });
  }
  for (const RouteRecord& r : wanted.routes) {
    if (has(applied_.routes, r)) continue;
    ahead.routes.push_back(r);
    writeRecord(ahead);
    s = changeRoute(true, r, replacesOnAdd(r));
    // The very route of ours (an IPv4 host route a daemon before left) is
    // there already: it is taken over as it stands.
    if (s == statusFromSystemCode(EEXIST) && !replacesOnAdd(r) && r.outputInterface != ifindex_) continue;
    if (s != kStatusSuccess) return fail("route", s);
    undo.push_back([this, r] { (void)changeRoute(false, r); });
  }
  for (auto it = applied_.routes.rbegin(); it != applied_.routes.rend(); ++it) {
    const RouteRecord& r = *it;
    if (has(wanted.routes, r)) continue;
    if ((s = changeRoute(false, r)) != kStatusSuccess && !alreadyGone(s)) return fail("route", s);
    undo.push_back([this, r] { (void)changeRoute(true, r, replacesOnAdd(r)); });
  }
  for (const NetlinkPrefix& a : applied_.addresses) {
    if (has(wanted.addresses, a)) continue;
    if ((s = changeAddress(false, a, ifindex_)) != kStatusSuccess && !alreadyGone(s)) {
      return fail(a.family == AF_INET6 ? "IPv6 address" : "IPv4 address", s);
    }
    undo.push_back([this, a] { (void)changeAddress(true, a, ifindex_); });
  }
  if (tunnelDns_) {
    // A failed DNS apply leaves nothing of itself in the resolver.
    if (const TunnelDnsResult result = tunnelDns_->apply(settings->dns); !result.ok()) {
      rollback();
      writeRecord(applied_);
      return ProviderError{kDnsDomain, static_cast<int64_t>(static_cast<uint32_t>(result.status)),
                           "DNS: " + result.error};
    }
  }

  wanted.linkUp = true;
  applied_ = std::move(wanted);
  writeRecord(applied_);
  std::lock_guard<std::mutex> g(mu_);
  dns_ = settings->dns;
  excludedIpv4_ = settings->ipv4.excludedRoutes;
  excludedIpv6_ = settings->ipv6.excludedRoutes;
  return std::nullopt;
}

OptionalError NetlinkSettingsApplier::removeApplied() {
  // What cannot be removed stays named in the record, for the next start.
  Applied left;
  for (auto it = applied_.routes.rbegin(); it != applied_.routes.rend(); ++it) {
    const Status s = changeRoute(false, *it);
    if (s != kStatusSuccess && !alreadyGone(s)) left.routes.insert(left.routes.begin(), *it);
  }
  for (const NetlinkPrefix& a : applied_.addresses) {
    const Status s = changeAddress(false, a, ifindex_);
    if (s != kStatusSuccess && !alreadyGone(s)) left.addresses.push_back(a);
  }
  // Down again, as before the first apply: the kernel's own routes of an up
  // interface (IPv6 link-local and multicast) go with it.
  if (applied_.linkUp) (void)setLink(0, false);
  applied_ = Applied{};
  OptionalError error;
  if (tunnelDns_) {
    const TunnelDnsResult reverted = tunnelDns_->revert();
    noteDnsRevert(reverted);
    if (!reverted.ok()) {
      error = ProviderError{kDnsDomain, static_cast<int64_t>(static_cast<uint32_t>(reverted.status)),
                            "DNS: " + reverted.error};
    }
  }
  writeRecord(left);
  if (!error && (!left.routes.empty() || !left.addresses.empty())) {
    error = ProviderError{kNetlinkDomain, 0, "not every route and address of the tunnel could be removed"};
  }
  return error;
}

void NetlinkSettingsApplier::noteDnsRevert(const TunnelDnsResult& result) {
  std::function<void(const std::string&)> report;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (result.ok()) {
      dnsProblem_.reset();
      return;
    }
    dnsProblem_ = result.error;
    report = dnsProblemReported_;
  }
  if (report) report(result.error);
}

void NetlinkSettingsApplier::onDnsProblem(std::function<void(const std::string&)> report) {
  std::lock_guard<std::mutex> g(mu_);
  dnsProblemReported_ = std::move(report);
}

std::optional<std::string> NetlinkSettingsApplier::standingProblem() const {
  std::lock_guard<std::mutex> g(mu_);
  return dnsProblem_;
}

namespace {

std::string addressText(const NetlinkPrefix& p) {
  char text[INET6_ADDRSTRLEN] = {};
  return inet_ntop(p.family, p.bytes, text, sizeof text) ? std::string(text) : std::string();
}

nlohmann::json prefixJson(const NetlinkPrefix& p) {
  return nlohmann::json{{"address", addressText(p)}, {"prefixLength", p.prefixLength}};
}

std::optional<NetlinkPrefix> prefixFromJson(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("address") || !j["address"].is_string() || !j.contains("prefixLength") ||
      !j["prefixLength"].is_number_unsigned()) {
    return std::nullopt;
  }
  return parseNetlinkAddress(j["address"].get<std::string>(), j["prefixLength"].get<uint32_t>());
}

// Up, and not a loopback: an interface a way out can take.
bool interfaceUp(const char* name) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name);
  const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) != 0 &&
                  (request.ifr_flags & IFF_LOOPBACK) == 0;
  ::close(fd);
  return up;
}

std::string interfaceName(uint32_t index) {
  char name[IF_NAMESIZE] = {};
  return if_indextoname(index, name) ? std::string(name) : std::string();
}

}  // namespace

void NetlinkSettingsApplier::writeRecord(const Applied& applied) const {
  if (recordPath_.empty()) return;
  if (applied.addresses.empty() && applied.routes.empty()) {
    (void)::unlink(recordPath_.c_str());
    return;
  }
  nlohmann::json record;
  record["interfaceIndex"] = ifindex_;
  record["interfaceName"] = interfaceName(ifindex_);
  record["addresses"] = nlohmann::json::array();
  for (const NetlinkPrefix& a : applied.addresses) record["addresses"].push_back(prefixJson(a));
  record["routes"] = nlohmann::json::array();
  for (const RouteRecord& r : applied.routes) {
    nlohmann::json route = prefixJson(r.destination);
    route["interfaceIndex"] = r.outputInterface;
    if (r.gateway) route["gateway"] = addressText(*r.gateway);
    record["routes"].push_back(std::move(route));
  }
  const std::string text = record.dump(2) + "\n";
  (void)platform::writeFileAtomically(
      recordPath_, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void NetlinkSettingsApplier::removeRecorded() {
  if (recordPath_.empty()) return;
  std::vector<uint8_t> bytes;
  if (platform::readWholeFile(recordPath_, &bytes, 1u << 20) != kStatusSuccess) return;
  const nlohmann::json record = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  // The record goes only once everything it names is gone; what stays is
  // tried again by the next start.
  bool allRemoved = true;
  if (record.is_object()) {
    // Routes go by their protocol: a route of the same destination that is
    // not ours stays.
    if (record.contains("routes") && record["routes"].is_array()) {
      for (const nlohmann::json& j : record["routes"]) {
        const std::optional<NetlinkPrefix> destination = prefixFromJson(j);
        if (!destination || !j.contains("interfaceIndex") || !j["interfaceIndex"].is_number_unsigned()) continue;
        RouteRecord r;
        r.destination = *destination;
        r.outputInterface = j["interfaceIndex"].get<uint32_t>();
        if (j.contains("gateway") && j["gateway"].is_string()) {
          r.gateway = parseNetlinkAddress(j["gateway"].get<std::string>(),
                                          static_cast<uint32_t>(addressLength(destination->family) * 8));
          if (!r.gateway || r.gateway->family != destination->family) continue;
        }
        const Status s = changeRoute(false, r);
        if (s != kStatusSuccess && !alreadyGone(s)) allRemoved = false;
      }
    }
    // Addresses only on the interface the record names, when it is still
    // there under its name (a TUN interface goes with its daemon).
    if (record.contains("interfaceIndex") && record["interfaceIndex"].is_number_unsigned() &&
        record.contains("interfaceName") && record["interfaceName"].is_string() && record.contains("addresses") &&
        record["addresses"].is_array()) {
      const uint32_t index = record["interfaceIndex"].get<uint32_t>();
      const std::string name = record["interfaceName"].get<std::string>();
      if (!name.empty() && interfaceName(index) == name) {
        for (const nlohmann::json& j : record["addresses"]) {
          const std::optional<NetlinkPrefix> a = prefixFromJson(j);
          if (!a) continue;
          const Status s = changeAddress(false, *a, index);
          if (s != kStatusSuccess && !alreadyGone(s)) allRemoved = false;
        }
      }
    }
  }
  if (allRemoved) (void)::unlink(recordPath_.c_str());
}

Status NetlinkSettingsApplier::request(std::vector<uint8_t> message) {
  const uint32_t sequence = ++sequence_;
  nlmsghdr h;
  std::memcpy(&h, message.data(), sizeof h);
  h.nlmsg_len = static_cast<uint32_t>(message.size());
  h.nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  h.nlmsg_seq = sequence;
  std::memcpy(message.data(), &h, sizeof h);
  if (::send(fd_, message.data(), message.size(), 0) != static_cast<ssize_t>(message.size())) {
    return statusFromSystemCode(static_cast<uint32_t>(errno));
  }
  std::vector<uint8_t> buffer(kReceiveBufferSize);
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return statusFromSystemCode(static_cast<uint32_t>(n < 0 ? errno : EIO));
    bool done = false;
    Status result = kStatusFail;
    const bool wellFormed = platform::forEachNetlinkMessage(
        std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)), [&](const platform::NetlinkMessage& m) {
          if (m.sequence != sequence || m.type != NLMSG_ERROR) return true;
          int32_t error = 0;
          if (m.body.size() < sizeof error) return false;
          std::memcpy(&error, m.body.data(), sizeof error);
          result = error == 0 ? kStatusSuccess : statusFromSystemCode(static_cast<uint32_t>(-error));
          done = true;
          return false;
        });
    if (done) return result;
    if (!wellFormed) return kStatusFail;
  }
}

Status NetlinkSettingsApplier::setLink(uint32_t mtu, bool up) {
  ifinfomsg body{};
  body.ifi_family = AF_UNSPEC;
  body.ifi_index = static_cast<int>(ifindex_);
  body.ifi_flags = up ? IFF_UP : 0;
  body.ifi_change = IFF_UP;
  std::vector<uint8_t> m = makeMessage(RTM_NEWLINK, 0, body);
  if (mtu != 0) platform::appendNetlinkAttribute(&m, IFLA_MTU, &mtu, sizeof mtu);
  return request(std::move(m));
}

Status NetlinkSettingsApplier::changeAddress(bool add, const NetlinkPrefix& address, uint32_t interfaceIndex) {
  ifaddrmsg body{};
  body.ifa_family = static_cast<uint8_t>(address.family);
  body.ifa_prefixlen = static_cast<uint8_t>(address.prefixLength);
  body.ifa_flags = address.family == AF_INET6 ? IFA_F_NODAD : 0;
  body.ifa_index = interfaceIndex;
  std::vector<uint8_t> m =
      makeMessage(add ? RTM_NEWADDR : RTM_DELADDR, add ? (NLM_F_CREATE | NLM_F_REPLACE) : 0, body);
  platform::appendNetlinkAttribute(&m, IFA_LOCAL, address.bytes, addressLength(address.family));
  platform::appendNetlinkAttribute(&m, IFA_ADDRESS, address.bytes, addressLength(address.family));
  return request(std::move(m));
}

Status NetlinkSettingsApplier::changeRoute(bool add, const RouteRecord& route, bool replace) {
  rtmsg body{};
  body.rtm_family = static_cast<uint8_t>(route.destination.family);
  body.rtm_dst_len = static_cast<uint8_t>(route.destination.prefixLength);
  body.rtm_table = RT_TABLE_MAIN;
  // Removal names the protocol too: the kernel then removes only a route of ours.
  body.rtm_protocol = kTunnelRouteProtocol;
  body.rtm_scope = !add ? RT_SCOPE_NOWHERE : (route.gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK);
  body.rtm_type = RTN_UNICAST;
  // Added in front of a route with the same destination (the physical default
  // route, for the tunnel's default route).
  const uint16_t flags = add ? static_cast<uint16_t>(NLM_F_CREATE | (replace ? NLM_F_REPLACE : 0)) : 0;
  // Removal names the table, destination, router, interface and protocol of
  // what was added: the kernel removes only a route that matches them all,
  // never an administrator's route of the same destination listed before it.
  std::vector<uint8_t> m = makeMessage(add ? RTM_NEWROUTE : RTM_DELROUTE, flags, body);
  const size_t length = addressLength(route.destination.family);
  platform::appendNetlinkAttribute(&m, RTA_DST, route.destination.bytes, length);
  const uint32_t oif = route.outputInterface;
  platform::appendNetlinkAttribute(&m, RTA_OIF, &oif, sizeof oif);
  if (route.gateway) platform::appendNetlinkAttribute(&m, RTA_GATEWAY, route.gateway->bytes, length);
  return request(std::move(m));
}

Status NetlinkSettingsApplier::lookupRoute(const NetlinkPrefix& destination, uint32_t outputInterface,
                                           FoundRoute* out) {
  // Asked twice: the way the kernel takes (output interface and router of
  // the next hop it chose), and the entry that matched (its prefix and
  // protocol tell the machine's own host route from a default route).
  FoundRoute found;
  found.way.destination = destination;
  found.way.destination.prefixLength = 0;
  for (const bool fibMatch : {false, true}) {
    rtmsg body{};
    body.rtm_family = static_cast<uint8_t>(destination.family);
    body.rtm_dst_len = static_cast<uint8_t>(addressLength(destination.family) * 8);
    if (fibMatch) body.rtm_flags = RTM_F_FIB_MATCH;
    std::vector<uint8_t> m = makeMessage(RTM_GETROUTE, 0, body);
    platform::appendNetlinkAttribute(&m, RTA_DST, destination.bytes, addressLength(destination.family));
    if (outputInterface != 0) platform::appendNetlinkAttribute(&m, RTA_OIF, &outputInterface, sizeof outputInterface);
    const uint32_t sequence = ++sequence_;
    nlmsghdr h;
    std::memcpy(&h, m.data(), sizeof h);
    h.nlmsg_len = static_cast<uint32_t>(m.size());
    h.nlmsg_flags = NLM_F_REQUEST;
    h.nlmsg_seq = sequence;
    std::memcpy(m.data(), &h, sizeof h);
    if (::send(fd_, m.data(), m.size(), 0) != static_cast<ssize_t>(m.size())) {
      return statusFromSystemCode(static_cast<uint32_t>(errno));
    }
    std::vector<uint8_t> buffer(kReceiveBufferSize);
    Status result = kStatusFail;
    for (bool done = false; !done;) {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return statusFromSystemCode(static_cast<uint32_t>(n < 0 ? errno : EIO));
      platform::forEachNetlinkMessage(
          std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)), [&](const platform::NetlinkMessage& msg) {
            if (msg.sequence != sequence) return true;
            done = true;
            rtmsg header{};
            if (msg.type != RTM_NEWROUTE || msg.body.size() < sizeof header) {
              result = kStatusNotFound;
              return false;
            }
            std::memcpy(&header, msg.body.data(), sizeof header);
            if (header.rtm_type != RTN_UNICAST) {
              result = kStatusNotFound;  // local, unreachable, blackhole: no way out
              return false;
            }
            if (fibMatch) {
              found.way.destination.prefixLength = header.rtm_dst_len;
              found.protocol = header.rtm_protocol;
              platform::forEachNetlinkAttribute(msg.body.subspan(NLMSG_ALIGN(sizeof(rtmsg))),
                                                [&](uint16_t type, std::span<const uint8_t> data) {
                                                  if (type == RTA_PRIORITY) platform::netlinkValue(data, &found.metric);
                                                });
              found.matched = true;
              result = kStatusSuccess;
              return false;
            }
            const size_t length = addressLength(destination.family);
            platform::forEachNetlinkAttribute(
                msg.body.subspan(NLMSG_ALIGN(sizeof(rtmsg))), [&](uint16_t type, std::span<const uint8_t> data) {
                  if (type == RTA_OIF) {
                    platform::netlinkValue(data, &found.way.outputInterface);
                  } else if (type == RTA_GATEWAY && data.size() >= length) {
                    NetlinkPrefix g;
                    g.family = destination.family;
                    g.prefixLength = static_cast<uint32_t>(length * 8);
                    std::memcpy(g.bytes, data.data(), length);
                    found.way.gateway = g;
                  }
                });
            result = kStatusSuccess;
            return false;
          });
    }
    // A kernel without the matched-entry query still gives the way.
    if (result != kStatusSuccess && !fibMatch) return result;
  }
  *out = found;
  return kStatusSuccess;
}

}  // namespace krv::netext
