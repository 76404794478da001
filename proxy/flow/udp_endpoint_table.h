// The local UDP proxy's map from one of its local sockets (address family
// and local port) back to the device endpoint the socket was opened for, so
// that an ICMP error quoting a datagram sent from that socket finds the
// application's flow. Filled when a proxy flow's socket has its port,
// emptied when the socket closes. Every operation holds the table's mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "base/ip/address.h"

namespace vpn::proxy {

class UdpEndpointTable {
 public:
  // Stores the endpoint under its family and the port (host order) unless
  // that key is present; endpoints of families other than 2 and 23 are not
  // stored.
  void add(uint16_t localPort, const SilSockAddress& endpoint);
  void remove(uint16_t family, uint16_t localPort);
  // A copy of the stored endpoint, or an all-zero address (family 0).
  SilSockAddress lookup(uint16_t family, uint16_t localPort);

 private:
  // 64-bit FNV-1a over the key's four bytes (family, then port, each least
  // significant byte first).
  struct KeyHash {
    size_t operator()(uint32_t key) const;
  };
  static uint32_t keyOf(uint16_t family, uint16_t port) { return uint32_t{family} | uint32_t{port} << 16; }

  std::mutex mutex_;
  std::unordered_map<uint32_t, SilSockAddress, KeyHash> endpoints_;
};

}  // namespace vpn::proxy
