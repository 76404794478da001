// Packet address rewrite: arbitrary packets (ICMP errors with any quoted
// bytes included), parsed with and without truncation, rewritten at either
// end to an address of either family. The rewrite must stay inside the
// packet, and a refused rewrite must leave every byte as it was.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/packet/packet_rewrite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 18) return 0;
  const uint8_t mode = data[0];
  SilAddress address{};
  if (mode & 1) {
    address.m_address.ipv6.addr_family = kSilFamilyIpv6;
    std::memcpy(address.m_address.ipv6.addr, data + 1, 16);
  } else {
    address.m_address.ipv4.addr_family = kSilFamilyIpv4;
    std::memcpy(address.m_address.ipv4.addr_b, data + 1, 4);
  }
  const bool source = (mode & 2) != 0;
  std::vector<uint8_t> packet(data + 17, data + size);  // exactly sized: writes past it are caught

  PacketInfo info;
  info.m_allowTruncated = (mode & 4) != 0;
  packetParse(info, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp);
  const std::vector<uint8_t> before = packet;
  Status s;
  switch ((mode >> 3) & 3) {
    case 0: s = packetRewriteAddressAnyFamily(info, address, source); break;
    case 1: s = packetRewriteAddress(info, address, source); break;
    case 2: s = packetRewriteAddressV6(info, address, source); break;
    default: {
      SilAddress qs{};
      SilAddress qd{};
      uint16_t icmpInfo[3];
      uint8_t protocol = 0;
      s = icmpErrorQuotedFlowGet(info, qs, qd, icmpInfo, protocol);
      if (succeeded(s)) s = icmpErrorRewriteAddresses(info, address, address, address, address, 1, 2, protocol);
      break;
    }
  }
  if (failed(s) && packet != before) abort();
  return 0;
}
