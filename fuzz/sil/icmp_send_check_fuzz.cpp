// The ICMP sockets' checks of a packet to send (which may come from a flow
// of the tunnel): any bytes as an IPv4 and as an IPv6 packet. What the
// ICMPv6 socket would send must lie inside the input.
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "fuzz/net/fuzz_reads.h"
#include "sil/sock/platform_datagram_sockets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input, so that a read past it is caught.
  std::vector<uint8_t> packet(data, data + size);
  const uint8_t* bytes = packet.empty() ? nullptr : packet.data();
  const int v4 = SILSock::icmpv4CheckEchoRequest(bytes, packet.size());
  if (v4 != 0 && v4 != EPROTONOSUPPORT && v4 != EINVAL) abort();
  SILSock::Icmpv6SendPlan plan;
  const int v6 = SILSock::icmpv6PlanSend(bytes, packet.size(), &plan);
  if (v6 == 0) {
    if (uint64_t{plan.messageOffset} + plan.messageLength > packet.size()) abort();
    fuzzReadAll(bytes + plan.messageOffset, plan.messageLength);
    if (plan.hopLimit < 0 || plan.hopLimit > 255 || plan.trafficClass < 0 || plan.trafficClass > 255) abort();
  } else if (v6 != EPROTONOSUPPORT && v6 != EINVAL) {
    abort();
  }
  return 0;
}
