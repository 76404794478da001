// Resolving one host name with c-ares over name servers the caller names,
// every socket of the lookup bound to one network device (ares_set_local_dev):
// how a name reaches the tunnel's DNS servers through the tunnel interface
// rather than over the uplink. The HTTP client's connections through the
// tunnel use it with the session's tunnel DNS servers; the ping and
// traceroute tests resolve their targets the same way.
//
// Blocking on the calling thread: the lookup runs its own c-ares channel
// there and asks `cancelled` every 50 ms. Only DNS is asked (no hosts file,
// no search domains); an address literal is its own answer. Binding to a
// device needs CAP_NET_RAW; without a device the sockets are not bound.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace krv::platform {

struct DeviceLookup {
  std::string host;
  std::vector<std::string> servers;  // address texts, tried in order
  std::string device;                // the interface the queries leave through; empty: any
  uint16_t port = 53;                // the servers' port
  uint32_t timeoutMs = 3000;         // per try of a server
  uint32_t tries = 2;
};

// The addresses of the host (IPv4 first, each with port 0) into `out`:
// kDnsServiceErrNoError; kDnsServiceErrNoSuchRecord when the name has no
// address, kDnsServiceErrTimeout when no server answered,
// kDnsServiceErrBadParam for an empty host or no usable server,
// kDnsServiceErrServiceNotRunning when cancelled or c-ares cannot run.
int32_t resolveOnDevice(const DeviceLookup& lookup, const std::function<bool()>& cancelled,
                        std::vector<sockaddr_storage>* out);

// c-ares's server list ("a:port,[b]:port") of the address texts, with the
// port; texts that are no address (a zone after "%" is dropped) are left out.
std::string caresServerList(const std::vector<std::string>& servers, uint16_t port);

}  // namespace krv::platform
