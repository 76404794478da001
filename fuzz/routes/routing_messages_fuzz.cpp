// Routing-socket messages arrive from the routing socket and the route dump.
// Walking a buffer and reading every view of every message may throw only the
// views' own status exception, and never reads outside the buffer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/routemsg/routing_messages.h"

namespace {

template <typename Message>
void exercise(const Message& m) {
  (void)m.toString();
  (void)m.toString("RTM_");
  for (int32_t bit = 1; bit != 0 && bit <= 0x80; bit <<= 1) {
    if (!m.hasAddress(bit)) continue;
    const krvco::SockAddrView a = m.address(bit);
    (void)a.toString("AF_");
    (void)a.toStorage();
    if (a.isPresent()) (void)a.family();
  }
  (void)krvco::routeAddressSetText(static_cast<uint32_t>(m.addressBits()), m.firstAddress(), m.addressAreaSize(), ", ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A private copy, so that reading past the input is caught exactly.
  std::vector<uint8_t> bytes(data, data + size);
  for (krvco::RoutingMessage m(bytes.data(), static_cast<int64_t>(bytes.size())); m.size() >= 4; m = m.next()) {
    try {
      const uint8_t type = m.type();
      if (type == krvco::kRtmIfInfo) {
        const krvco::LinkMessage l(m);
        (void)l.toString("RTM_");
        (void)l.flags();
        (void)l.interfaceIndex();
      } else if (type == krvco::kRtmNewAddr || type == krvco::kRtmDelAddr) {
        const krvco::InterfaceMessage a(m);
        (void)a.hasInetAddress();
        exercise(a);
      } else {
        const krvco::RouteMessage r(m);
        (void)r.hasInetDestination();
        (void)r.interfaceName();
        exercise(r);
      }
    } catch (const krvco::KrStatusException&) {
    }
  }
  return 0;
}
