#include "proxy/flow/udp_endpoint_table.h"

#include <new>

namespace vpn::proxy {

size_t UdpEndpointTable::KeyHash::operator()(uint32_t key) const {
  uint64_t h = 0xcbf29ce484222325ull;
  for (int i = 0; i < 4; ++i) {
    h ^= (key >> (8 * i)) & 0xFF;
    h *= 0x100000001b3ull;
  }
  return static_cast<size_t>(h);
}

void UdpEndpointTable::add(uint16_t localPort, const SilSockAddress& endpoint) {
  const uint16_t family = endpoint.m_address.ipv4.addr_family;
  if (family != kSilFamilyIpv4 && family != kSilFamilyIpv6) return;
  std::lock_guard<std::mutex> guard(mutex_);
  try {
    endpoints_.try_emplace(keyOf(family, localPort), endpoint);
  } catch (const std::bad_alloc&) {
    // Not stored: an ICMP error for this socket then finds no flow.
  }
}

void UdpEndpointTable::remove(uint16_t family, uint16_t localPort) {
  std::lock_guard<std::mutex> guard(mutex_);
  endpoints_.erase(keyOf(family, localPort));
}

SilSockAddress UdpEndpointTable::lookup(uint16_t family, uint16_t localPort) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto it = endpoints_.find(keyOf(family, localPort));
  return it == endpoints_.end() ? SilSockAddress{} : it->second;
}

}  // namespace vpn::proxy
