#include "session/dns_servers/dns_proxy_servers.h"

#include <cstring>
#include <mutex>
#include <new>

#include "session/dns_servers/dns_server_events.h"
#include "eventlog/event_record.h"
#include "services/session/session_services.h"

namespace vpn::proxy {

namespace {

constexpr uint32_t kDnsServerListMax = 8;

std::mutex g_serversLock;
std::shared_ptr<dns_proxy::DnsProxyServers> g_servers;

bool sameServerAddress(const SilAddress& server, const SilSockAddress& address) {
  const uint16_t family = silFamily(server);
  if (family != silFamily(address)) return false;
  if (family == kSilFamilyIpv4) return std::memcmp(server.m_address.ipv4.addr_b, address.m_address.ipv4.addr_b, 4) == 0;
  if (family == kSilFamilyIpv6) return std::memcmp(server.m_address.ipv6.addr, address.m_address.ipv6.addr, 16) == 0;
  return false;
}

}  // namespace

namespace dns_proxy {

DnsProxyServers::DnsProxyServers(bool roundRobin_) : roundRobin(roundRobin_ ? 1 : 0) {
  krv::evt::report(EV_DNSPROXY_SERVERS, kEvtLevelDebug, uint32_t{roundRobin});
  SilAddress lists[2][kDnsServerListMax]{};
  uint32_t counts[2];
  for (uint32_t l = 0; l < 2; ++l) counts[l] = std::min(clientDnsServerList(l, lists[l], kDnsServerListMax), kDnsServerListMax);
  uint32_t next[2] = {0, 0};
  uint32_t turn = 0;
  while (count < kDnsProxyMaxServers && (next[0] < counts[0] || next[1] < counts[1])) {
    if (next[turn] >= counts[turn]) turn ^= 1;
    SilAddress a = lists[turn][next[turn]++];
    if (silFamily(a) == kSilFamilyIpv4) a.m_address.ipv4.pad = 0;
    if (silFamily(a) == kSilFamilyIpv6) a.m_address.ipv6.pad = 0;
    servers[count].address = a;
    krv::evt::report(EV_DNSPROXY_SERVER, kEvtLevelDebug, a, count);
    ++count;
    turn ^= 1;
  }
}

uint32_t DnsProxyServers::indexOf(const SilSockAddress& address) const {
  for (uint32_t i = 0; i < count; ++i) {
    if (sameServerAddress(servers[i].address, address)) return i;
  }
  return kDnsProxyNoServer;
}

uint32_t DnsProxyServers::selectServer() {
  if (roundRobin != 1) return 0;
  if (count == 0) {
    krv::evt::report(EV_DNSPROXY_NO_GOOD_SERVER, kEvtLevelDebug, count);
    return kDnsProxyNoServer;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t failures = servers[i].failures.load();
    if (failures <= kDnsProxyMaxFailures) {
      krv::evt::report(EV_DNSPROXY_SERVER_SELECTED, kEvtLevelDebug, servers[i].address, i, failures,
                       kDnsProxyMaxFailures + 1);
      return i;
    }
  }
  uint32_t best = 0;
  for (uint32_t i = 1; i < count; ++i) {
    if (servers[i].failures.load() < servers[best].failures.load()) best = i;
  }
  krv::evt::report(EV_DNSPROXY_NO_GOOD_SERVER, kEvtLevelDebug, count);
  return best;
}

void DnsProxyServers::noteFailure(const SilSockAddress& address) {
  const uint32_t i = indexOf(address);
  if (i == kDnsProxyNoServer) return;
  const uint32_t failures = servers[i].failures.fetch_add(1) + 1;
  krv::evt::report(EV_DNSPROXY_SERVER_FAILURE, kEvtLevelDebug, failures, servers[i].address, i);
}

void DnsProxyServers::noteAnswer(const SilSockAddress& address) {
  const uint32_t i = indexOf(address);
  if (i == kDnsProxyNoServer) return;
  if (servers[i].failures.exchange(0) != 0) {
    krv::evt::report(EV_DNSPROXY_SERVER_ANSWERED, kEvtLevelDebug, servers[i].address, i);
  }
}

}  // namespace dns_proxy

void dnsProxyResetServers(bool roundRobin) {
  std::shared_ptr<dns_proxy::DnsProxyServers> fresh(new (std::nothrow) dns_proxy::DnsProxyServers(roundRobin));
  std::lock_guard<std::mutex> g(g_serversLock);
  g_servers.swap(fresh);
}

std::shared_ptr<dns_proxy::DnsProxyServers> dnsProxyGetServers() {
  std::lock_guard<std::mutex> g(g_serversLock);
  return g_servers;
}

void dnsProxyForgetServers() {
  std::shared_ptr<dns_proxy::DnsProxyServers> old;
  std::lock_guard<std::mutex> g(g_serversLock);
  old.swap(g_servers);
}

}  // namespace vpn::proxy
