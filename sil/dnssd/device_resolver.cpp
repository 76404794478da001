#include "sil/dnssd/device_resolver.h"

#include <arpa/inet.h>
#include <ares.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cstring>

#include "sil/dnssd/dns_service.h"

namespace krv::platform {

namespace device_resolver_impl {

struct Outcome {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<sockaddr_storage> addresses;
};

void onAddresses(void* arg, int status, int, ares_addrinfo* result) {
  auto* outcome = static_cast<Outcome*>(arg);
  outcome->done = true;
  outcome->status = status;
  if (status == ARES_SUCCESS && result) {
    for (int family : {AF_INET, AF_INET6}) {
      for (ares_addrinfo_node* n = result->nodes; n; n = n->ai_next) {
        if (n->ai_family != family || !n->ai_addr) continue;
        sockaddr_storage a{};
        std::memcpy(&a, n->ai_addr, std::min<size_t>(n->ai_addrlen, sizeof a));
        if (family == AF_INET) reinterpret_cast<sockaddr_in*>(&a)->sin_port = 0;
        if (family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&a)->sin6_port = 0;
        outcome->addresses.push_back(a);
      }
    }
  }
  if (result) ares_freeaddrinfo(result);
}

bool literal(const std::string& host, sockaddr_storage* out) {
  *out = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    return true;
  }
  return false;
}

}  // namespace device_resolver_impl

std::string caresServerList(const std::vector<std::string>& servers, uint16_t port) {
  std::string csv;
  for (std::string server : servers) {
    const size_t zone = server.find('%');
    if (zone != std::string::npos) server.resize(zone);
    uint8_t bytes[16];
    std::string entry;
    if (inet_pton(AF_INET, server.c_str(), bytes) == 1) {
      entry = server + ":" + std::to_string(port);
    } else if (inet_pton(AF_INET6, server.c_str(), bytes) == 1) {
      entry = "[" + server + "]:" + std::to_string(port);
    } else {
      continue;
    }
    if (!csv.empty()) csv += ',';
    csv += entry;
  }
  return csv;
}

int32_t resolveOnDevice(const DeviceLookup& lookup, const std::function<bool()>& cancelled,
                        std::vector<sockaddr_storage>* out) {
  if (!out || lookup.host.empty()) return kDnsServiceErrBadParam;
  out->clear();
  sockaddr_storage address;
  if (device_resolver_impl::literal(lookup.host, &address)) {
    out->push_back(address);
    return kDnsServiceErrNoError;
  }
  const std::string servers = caresServerList(lookup.servers, lookup.port);
  if (servers.empty()) return kDnsServiceErrBadParam;
  static const int libraryStatus = ares_library_init(ARES_LIB_INIT_ALL);
  if (libraryStatus != ARES_SUCCESS) return kDnsServiceErrServiceNotRunning;

  ares_options options{};
  char lookups[] = "b";
  options.lookups = lookups;
  options.ndomains = 0;
  options.domains = nullptr;
  options.timeout = static_cast<int>(lookup.timeoutMs);
  options.tries = static_cast<int>(lookup.tries);
  ares_channel channel = nullptr;
  const int mask = ARES_OPT_LOOKUPS | ARES_OPT_DOMAINS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
  if (ares_init_options(&channel, &options, mask) != ARES_SUCCESS) return kDnsServiceErrServiceNotRunning;
  if (ares_set_servers_ports_csv(channel, servers.c_str()) != ARES_SUCCESS) {
    ares_destroy(channel);
    return kDnsServiceErrBadParam;
  }
  if (!lookup.device.empty()) ares_set_local_dev(channel, lookup.device.c_str());

  device_resolver_impl::Outcome outcome;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = ARES_AI_NOSORT;
  ares_getaddrinfo(channel, lookup.host.c_str(), nullptr, &hints, device_resolver_impl::onAddresses, &outcome);
  bool stopped = false;
  while (!outcome.done) {
    if (cancelled && cancelled()) {
      stopped = true;
      break;
    }
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events) fds.push_back(pollfd{sockets[i], events, 0});
    }
    int waitMs = 50;
    timeval tv{};
    if (ares_timeout(channel, nullptr, &tv)) {
      waitMs = std::min<int>(waitMs, static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000 + 1));
    }
    ::poll(fds.data(), fds.size(), waitMs);
    for (const pollfd& p : fds) {
      if (!p.revents) continue;
      ares_process_fd(channel, (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD,
                      (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD);
    }
    ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
  }
  ares_destroy(channel);  // a lookup still running ends with ARES_EDESTRUCTION into `outcome`
  if (stopped) return kDnsServiceErrServiceNotRunning;
  switch (outcome.status) {
    case ARES_SUCCESS:
      *out = std::move(outcome.addresses);
      return out->empty() ? kDnsServiceErrNoSuchRecord : kDnsServiceErrNoError;
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME: return kDnsServiceErrNoSuchRecord;
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED: return kDnsServiceErrTimeout;
    default: return kDnsServiceErrUnknown;
  }
}

}  // namespace krv::platform
