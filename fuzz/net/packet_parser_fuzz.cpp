// Packet parser: arbitrary bytes under each interface type, with and without
// truncation allowed, and the accessors over the record (handshakes, DHCP).
// Every view the record offers must lie inside the packet; ASan checks the
// reads through them.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/net/fuzz_reads.h"
#include "net/packet/packet_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int kIfTypes[] = {kIfTypeIp, kIfTypeEthernet, kIfTypeOther, kIfTypeIp};
  const int ifType = kIfTypes[data[0] & 3];
  const bool allowTruncated = (data[0] & 4) != 0;
  const uint32_t offset = (data[0] >> 3) & 3;
  std::vector<uint8_t> packet(data + 1, data + size);  // exactly sized: reads past it are caught

  PacketInfo info;
  info.m_allowTruncated = allowTruncated;
  const Status s = packetParse(info, PacketBuffer{packet.data(), offset, static_cast<uint32_t>(packet.size())}, ifType);
  if (failed(s)) {
    if (info.m_network.m_ipv4 != nullptr || info.m_transport.m_tcp != nullptr || info.m_status != s) abort();
    return 0;
  }
  if (info.m_pktBuf.offset > packet.size()) abort();
  switch (info.m_datalink.m_etherType) {
    case kEtherTypeIpv4:
      if (info.m_network.m_ipv4) fuzzReadAll(info.m_network.m_ipv4, sizeof(Ipv4Header));
      break;
    case kEtherTypeIpv6:
      if (info.m_network.m_ipv6) fuzzReadAll(info.m_network.m_ipv6, sizeof(Ipv6Header));
      break;
    case kEtherTypeArp:
      if (info.m_network.m_arp) fuzzReadAll(info.m_network.m_arp, sizeof(ArpHeader));
      break;
    default:
      break;
  }
  if (info.m_transport.m_tcp) fuzzReadAll(info.m_transport.m_tcp, info.m_transport.m_headerSize);
  if (const uint8_t* field = packetChecksumField(info)) fuzzReadAll(field, 2);
  const uint8_t* view = nullptr;
  uint32_t viewSize = 0;
  packetPayloadView(info, &view, &viewSize);
  if (viewSize) fuzzReadAll(view, viewSize);
  if (info.m_transport.m_dataComplete && info.m_transport.m_data) fuzzReadAll(info.m_transport.m_data, info.m_transport.m_dataSize);
  icmp6ErrorInnerSize(info);
  packetIsTlsClientHello(info);
  packetIsDtlsClientHello(info);
  packetIsQuicInitial(info);
  if (const uint8_t* options = dhcpGetOptions(info)) fuzzReadAll(options, dhcpGetOptionsLength(info));
  dhcpGetMessageType(info);
  dhcpIsValid(info);
  if (const uint8_t* options = dhcp6GetOptions(info)) fuzzReadAll(options, dhcp6GetOptionsLength(info));
  dhcp6GetOption(info, 1);
  dhcp6IsValid(info);

  PacketInfo again;
  again.m_allowTruncated = allowTruncated;
  if (packetParseFrom(again, info) != s) abort();
  uint8_t out[64];
  packetBufferCopy(info.m_pktBuf, out, sizeof out, data[0]);
  return 0;
}
