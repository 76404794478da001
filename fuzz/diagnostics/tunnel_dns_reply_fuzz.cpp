// A datagram from a DNS server through the tunnel, read as the reply to the
// tunnel DNS resolver's query. Input: one byte of name length, the query's
// name, one byte choosing the query type (A, AAAA or PTR), then the
// datagram. Reading never crashes or over-reads; a reply that is not
// accepted, or carries a non-zero response code, yields nothing; every
// address is a whole IPv4 or IPv6 socket address with port 0.
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "diagnostics/probes/dns/krv_tunnel_dns.h"

using krv::diagnostics::DnsAddressData;
using krv::diagnostics::readTunnelDnsReply;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t nameLength = data[0] % 80;
  if (size < 2 + nameLength) return 0;
  const std::string name(reinterpret_cast<const char*>(data + 1), nameLength);
  const uint16_t types[] = {1, 28, 12};
  const uint16_t type = types[data[1 + nameLength] % 3];
  const std::vector<uint8_t> datagram(data + 2 + nameLength, data + size);  // exactly the bytes received
  const auto reply = readTunnelDnsReply(datagram.data(), datagram.size(), name, type);
  if ((!reply.accepted || reply.responseCode != 0) && (!reply.addresses.empty() || !reply.names.empty())) abort();
  for (const DnsAddressData& a : reply.addresses) {
    const bool v4 = a.address.ss_family == AF_INET && a.length == sizeof(sockaddr_in) &&
                    reinterpret_cast<const sockaddr_in*>(&a.address)->sin_port == 0;
    const bool v6 = a.address.ss_family == AF_INET6 && a.length == sizeof(sockaddr_in6) &&
                    reinterpret_cast<const sockaddr_in6*>(&a.address)->sin6_port == 0;
    if (!v4 && !v6) abort();
  }
  for (const std::string& n : reply.names) {
    if (n.size() > 255) abort();
  }
  (void)krv::diagnostics::KRVTunnelDns::addressDataToStrings(reply.addresses);
  return 0;
}
