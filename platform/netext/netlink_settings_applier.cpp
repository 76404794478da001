#include "platform/netext/netlink_settings_applier.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/netext/resolv_conf_tunnel_dns.h"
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
                                                                       std::string resolvConfSavedPath) {
  std::unique_ptr<TunnelDns> dns;
  if (!resolvConfPath.empty()) {
    // A resolv.conf a daemon that died left written is given back here.
    std::string saved = resolvConfSavedPath.empty() ? resolvConfPath + ".krv-saved" : std::move(resolvConfSavedPath);
    dns = std::make_unique<ResolvConfFileTunnelDns>(std::move(resolvConfPath), std::move(saved));
  }
  return create(interfaceIndex, std::move(dns), status);
}

std::unique_ptr<NetlinkSettingsApplier> NetlinkSettingsApplier::create(uint32_t interfaceIndex,
                                                                       std::unique_ptr<TunnelDns> dns,
                                                                       Status* status) {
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
  return std::unique_ptr<NetlinkSettingsApplier>(new NetlinkSettingsApplier(fd, interfaceIndex, std::move(dns)));
}

NetlinkSettingsApplier::NetlinkSettingsApplier(int socketFd, uint32_t interfaceIndex, std::unique_ptr<TunnelDns> dns)
    : fd_(socketFd), ifindex_(interfaceIndex), tunnelDns_(std::move(dns)) {
  worker_ = std::thread([this] { workerMain(); });
}

NetlinkSettingsApplier::~NetlinkSettingsApplier() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  removeApplied();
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

OptionalError NetlinkSettingsApplier::applyNow(const std::optional<TunnelNetworkSettings>& settings) {
  removeApplied();
  if (!settings) {
    std::lock_guard<std::mutex> g(mu_);
    dns_.reset();
    excludedIpv4_.clear();
    excludedIpv6_.clear();
    return std::nullopt;
  }
  // The way to the server before the tunnel's routes go in: the server's host
  // route takes it.
  std::optional<RouteRecord> physical;
  std::optional<NetlinkPrefix> server;
  if (!settings->tunnelRemoteAddress.empty()) {
    server = parseNetlinkAddress(settings->tunnelRemoteAddress, 0);
    if (server) {
      server->prefixLength = server->family == AF_INET6 ? 128 : 32;
      RouteRecord r;
      if (lookupRoute(*server, &r) == kStatusSuccess && r.outputInterface != 0 && r.outputInterface != ifindex_) {
        physical = r;
      }
    }
  }
  Status s = setLink(settings->mtu, true);
  if (s != kStatusSuccess) return failure("link", s);

  for (size_t i = 0; i < settings->ipv4.addresses.size(); ++i) {
    const std::optional<uint32_t> prefix =
        i < settings->ipv4.subnetMasks.size() ? prefixLengthOfMask(settings->ipv4.subnetMasks[i]) : 32u;
    const std::optional<NetlinkPrefix> a =
        prefix ? parseNetlinkAddress(settings->ipv4.addresses[i], *prefix) : std::nullopt;
    if (!a || a->family != AF_INET) return failure("IPv4 address", statusFromSystemCode(EINVAL));
    if ((s = changeAddress(true, *a)) != kStatusSuccess) return failure("IPv4 address", s);
    addresses_.push_back(*a);
  }
  for (size_t i = 0; i < settings->ipv6.addresses.size(); ++i) {
    const uint32_t prefix = i < settings->ipv6.prefixLengths.size() ? settings->ipv6.prefixLengths[i] : 128;
    const std::optional<NetlinkPrefix> a = parseNetlinkAddress(settings->ipv6.addresses[i], prefix);
    if (!a || a->family != AF_INET6) return failure("IPv6 address", statusFromSystemCode(EINVAL));
    if ((s = changeAddress(true, *a)) != kStatusSuccess) return failure("IPv6 address", s);
    addresses_.push_back(*a);
  }

  std::vector<RouteRecord> wanted;
  if (server && physical) {
    RouteRecord host = *physical;
    host.destination = *server;
    wanted.push_back(host);
  }
  auto viaTunnel = [this](const NetlinkPrefix& p) {
    RouteRecord r;
    r.destination = p;
    r.outputInterface = ifindex_;
    return r;
  };
  for (const Ipv4Route& r : settings->ipv4.includedRoutes) {
    const std::optional<uint32_t> prefix = prefixLengthOfMask(r.subnetMask);
    const std::optional<NetlinkPrefix> p = prefix ? parseNetlinkAddress(r.destination, *prefix) : std::nullopt;
    if (!p || p->family != AF_INET) return failure("IPv4 route", statusFromSystemCode(EINVAL));
    wanted.push_back(viaTunnel(*p));
  }
  for (const Ipv6Route& r : settings->ipv6.includedRoutes) {
    const std::optional<NetlinkPrefix> p = parseNetlinkAddress(r.destination, r.prefixLength);
    if (!p || p->family != AF_INET6) return failure("IPv6 route", statusFromSystemCode(EINVAL));
    wanted.push_back(viaTunnel(*p));
  }
  // The excluded routes are recorded, not installed: the adapter's are
  // always the two halves it also includes, and a copy of them through the
  // uplink would be one more route beside the tunnel's (the later one wins
  // in the kernel), pinned to the gateway the uplink had at apply time.
  // What the tunnel does not claim keeps the system's own routes.
  for (const Ipv4Route& r : settings->ipv4.excludedRoutes) {
    const std::optional<uint32_t> prefix = prefixLengthOfMask(r.subnetMask);
    const std::optional<NetlinkPrefix> p = prefix ? parseNetlinkAddress(r.destination, *prefix) : std::nullopt;
    if (!p || p->family != AF_INET) return failure("IPv4 route", statusFromSystemCode(EINVAL));
  }
  for (const Ipv6Route& r : settings->ipv6.excludedRoutes) {
    const std::optional<NetlinkPrefix> p = parseNetlinkAddress(r.destination, r.prefixLength);
    if (!p || p->family != AF_INET6) return failure("IPv6 route", statusFromSystemCode(EINVAL));
  }
  for (size_t i = 0; i < wanted.size(); ++i) {
    const RouteRecord& r = wanted[i];
    // A gateway of the other family cannot carry the route.
    if (r.gateway && r.gateway->family != r.destination.family) continue;
    // The server's address stays outside even when the settings include it:
    // with two routes of one prefix the kernel takes whichever it holds
    // first, and the tunnel's own frames would then leave through the tunnel.
    if (r.outputInterface == ifindex_ && std::any_of(wanted.begin(), wanted.end(), [&](const RouteRecord& other) {
          return other.outputInterface != ifindex_ && other.destination == r.destination &&
                 !(other.gateway && other.gateway->family != other.destination.family);
        })) {
      continue;
    }
    // The settings may name one route twice (the default route and an
    // included 0.0.0.0/0): the kernel refuses the second with EEXIST.
    bool repeated = false;
    for (size_t j = 0; j < i && !repeated; ++j) {
      repeated = wanted[j].destination == r.destination && wanted[j].outputInterface == r.outputInterface &&
                 wanted[j].gateway == r.gateway;
    }
    if (repeated) continue;
    if ((s = changeRoute(true, r)) != kStatusSuccess) return failure("route", s);
    routes_.push_back(r);
  }

  {
    std::lock_guard<std::mutex> g(mu_);
    dns_ = settings->dns;
    excludedIpv4_ = settings->ipv4.excludedRoutes;
    excludedIpv6_ = settings->ipv6.excludedRoutes;
  }
  if (tunnelDns_) {
    // A failed DNS apply leaves nothing of itself in the resolver.
    if (const TunnelDnsResult result = tunnelDns_->apply(settings->dns); !result.ok()) {
      return ProviderError{kDnsDomain, static_cast<int64_t>(static_cast<uint32_t>(result.status)), "DNS: " + result.error};
    }
  }
  return std::nullopt;
}

void NetlinkSettingsApplier::removeApplied() {
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) (void)changeRoute(false, *it);
  routes_.clear();
  for (const NetlinkPrefix& a : addresses_) (void)changeAddress(false, a);
  addresses_.clear();
  if (tunnelDns_) (void)tunnelDns_->revert();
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

Status NetlinkSettingsApplier::changeAddress(bool add, const NetlinkPrefix& address) {
  ifaddrmsg body{};
  body.ifa_family = static_cast<uint8_t>(address.family);
  body.ifa_prefixlen = static_cast<uint8_t>(address.prefixLength);
  body.ifa_flags = address.family == AF_INET6 ? IFA_F_NODAD : 0;
  body.ifa_index = ifindex_;
  std::vector<uint8_t> m =
      makeMessage(add ? RTM_NEWADDR : RTM_DELADDR, add ? (NLM_F_CREATE | NLM_F_REPLACE) : 0, body);
  platform::appendNetlinkAttribute(&m, IFA_LOCAL, address.bytes, addressLength(address.family));
  platform::appendNetlinkAttribute(&m, IFA_ADDRESS, address.bytes, addressLength(address.family));
  return request(std::move(m));
}

Status NetlinkSettingsApplier::changeRoute(bool add, const RouteRecord& route) {
  rtmsg body{};
  body.rtm_family = static_cast<uint8_t>(route.destination.family);
  body.rtm_dst_len = static_cast<uint8_t>(route.destination.prefixLength);
  body.rtm_table = RT_TABLE_MAIN;
  body.rtm_protocol = RTPROT_STATIC;
  body.rtm_scope = !add ? RT_SCOPE_NOWHERE : (route.gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK);
  body.rtm_type = RTN_UNICAST;
  // Added in front of a route with the same destination (the physical default
  // route, for the tunnel's default route).
  std::vector<uint8_t> m = makeMessage(add ? RTM_NEWROUTE : RTM_DELROUTE, add ? NLM_F_CREATE : 0, body);
  const size_t length = addressLength(route.destination.family);
  platform::appendNetlinkAttribute(&m, RTA_DST, route.destination.bytes, length);
  const uint32_t oif = route.outputInterface;
  platform::appendNetlinkAttribute(&m, RTA_OIF, &oif, sizeof oif);
  if (route.gateway) platform::appendNetlinkAttribute(&m, RTA_GATEWAY, route.gateway->bytes, length);
  return request(std::move(m));
}

Status NetlinkSettingsApplier::lookupRoute(const NetlinkPrefix& destination, RouteRecord* out) {
  rtmsg body{};
  body.rtm_family = static_cast<uint8_t>(destination.family);
  body.rtm_dst_len = destination.family == AF_INET6 ? 128 : 32;
  std::vector<uint8_t> m = makeMessage(RTM_GETROUTE, 0, body);
  platform::appendNetlinkAttribute(&m, RTA_DST, destination.bytes, addressLength(destination.family));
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
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return statusFromSystemCode(static_cast<uint32_t>(n < 0 ? errno : EIO));
    Status result = kStatusFail;
    bool done = false;
    platform::forEachNetlinkMessage(
        std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)), [&](const platform::NetlinkMessage& msg) {
          if (msg.sequence != sequence) return true;
          done = true;
          if (msg.type != RTM_NEWROUTE || msg.body.size() < sizeof(rtmsg)) {
            result = kStatusNotFound;
            return false;
          }
          RouteRecord r;
          r.destination = destination;
          const size_t length = addressLength(destination.family);
          platform::forEachNetlinkAttribute(
              msg.body.subspan(NLMSG_ALIGN(sizeof(rtmsg))), [&](uint16_t type, std::span<const uint8_t> data) {
                if (type == RTA_OIF) {
                  platform::netlinkValue(data, &r.outputInterface);
                } else if (type == RTA_GATEWAY && data.size() >= length) {
                  NetlinkPrefix g;
                  g.family = destination.family;
                  g.prefixLength = static_cast<uint32_t>(length * 8);
                  std::memcpy(g.bytes, data.data(), length);
                  r.gateway = g;
                }
              });
          *out = r;
          result = kStatusSuccess;
          return false;
        });
    if (done) return result;
  }
}

}  // namespace krv::netext
