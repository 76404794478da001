// rtnetlink messages come from the kernel. Whatever their bytes, the
// translation appends only whole routing messages that the engine's views
// accept without complaint.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net/routemsg/routing_messages.h"
#include "platform/route/netlink_translation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> input(data, data + size);
  for (auto origin : {krv::platform::NetlinkOrigin::kDump, krv::platform::NetlinkOrigin::kNotification}) {
    std::vector<uint8_t> out;
    krv::platform::translateNetlinkBuffer(input, origin, out, nullptr);
    try {
      for (krvco::RoutingMessage m(out.data(), static_cast<int64_t>(out.size())); !m.atEnd(); m = m.next()) {
        const uint8_t type = m.type();
        if (type == krvco::kRtmNewAddr || type == krvco::kRtmDelAddr) {
          (void)krvco::InterfaceMessage(m).toString();
        } else if (type == krvco::kRtmAdd || type == krvco::kRtmDelete || type == krvco::kRtmGet) {
          (void)krvco::RouteMessage(m).toString();
        }  // changes and interface messages have no view
      }
    } catch (const krvco::KrStatusException&) {
      std::abort();  // the translation wrote something the views reject
    }
  }
  return 0;
}
