// The DNS proxy's server list: the session's two DNS server lists
// interleaved, each server with a count of consecutive time-outs, and the
// choice of the server a new proxied query goes to (round robin: the first
// server with at most 4 failures, else the one with the fewest). The list is
// rebuilt at every connect and replaced whole; only the failure counters
// change afterwards (atomics). Any thread. Owned by the DNS proxy.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/ip/address.h"

namespace vpn::proxy {

constexpr uint32_t kDnsProxyMaxServers = 16;
constexpr uint32_t kDnsProxyMaxFailures = 4;  // a server with more is passed over
constexpr uint32_t kDnsProxyNoServer = 0xFFFFFFFFu;

namespace dns_proxy {

class DnsProxyServers {
 public:
  // From the session's DNS server lists (interleaved, port 0).
  explicit DnsProxyServers(bool roundRobin);

  uint32_t selectServer();
  void noteFailure(const SilSockAddress& address);
  void noteAnswer(const SilSockAddress& address);
  // The index of the server with that address (port ignored), or kDnsProxyNoServer.
  uint32_t indexOf(const SilSockAddress& address) const;
  bool contains(const SilSockAddress& address) const { return indexOf(address) != kDnsProxyNoServer; }

  uint32_t count = 0;
  struct Server {
    SilAddress address{};
    std::atomic<uint32_t> failures{0};
  } servers[kDnsProxyMaxServers];
  uint8_t roundRobin = 0;
};

}  // namespace dns_proxy

// Builds a new list and makes it the current one (an allocation failure
// leaves none).
void dnsProxyResetServers(bool roundRobin);
// The current list; null when none was built.
std::shared_ptr<dns_proxy::DnsProxyServers> dnsProxyGetServers();
// Drops the current list (tests and teardown).
void dnsProxyForgetServers();

}  // namespace vpn::proxy
