// Matching of received ICMP and ICMPv6 messages back to echo requests, and
// the echo reply report, over arbitrary packets. The first input byte's low
// bit parses the rest with truncation allowed (as for a quoted packet), so
// headers that claim more than the buffer holds reach the matcher too.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net/packet/packet_parser.h"
#include "sil/icmp/echo_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<uint8_t> bytes(data + 1, data + size);  // exact size: reads past it are caught
  PacketInfo info;
  info.m_allowTruncated = (data[0] & 1) != 0;
  const PacketBuffer buffer{bytes.data(), 0, static_cast<uint32_t>(bytes.size())};
  if (failed(packetParse(info, buffer, kIfTypeIp))) return 0;

  sil::icmp::EchoKey key{7, 7, 7};
  const Status status = sil::icmp::echoKeyFromPacket(key, info);
  if (failed(status) && !(key == sil::icmp::EchoKey{})) abort();
  if (succeeded(status) && key.family != kSilFamilyIpv4 && key.family != kSilFamilyIpv6) abort();

  sil::icmp::reportEchoReply(0, &info, 0, [&](int, const SilAddress&, uint8_t, uint8_t, void* reported, uint16_t n,
                                              int64_t) {
    if (reported == nullptr) {
      if (n != 0) abort();
      return;
    }
    const auto* p = static_cast<const uint8_t*>(reported);
    if (p < bytes.data() || p + n > bytes.data() + bytes.size()) abort();
    volatile uint8_t sink = 0;
    for (uint16_t i = 0; i < n; ++i) sink = sink + p[i];
  });
  return 0;
}
