// Flow keys of arbitrary packets: two packets per input (so that a later
// fragment can find what a first one recorded), each keyed in both
// directions, with quoted ICMP and ICMPv6 errors parsed inside. Input: a
// flag byte (bit 0: allow truncated packets), a big-endian u16 length of
// the first packet, the first packet, the second packet. Every key must
// name only the packet's families and protocols; the mappings made are
// removed again so that memory does not grow across inputs.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/packet/packet_parser.h"
#include "proxy/flow/fragment_key_map.h"
#include "proxy/flow/packet_flow_key.h"

namespace {

bool endpointFamilyValid(const SilSockAddress& a) {
  const uint16_t f = a.m_address.ipv4.addr_family;
  return f == 0 || f == kSilFamilyIpv4 || f == kSilFamilyIpv6;
}

void keyPacket(std::vector<uint8_t>& packet, bool allowTruncated) {
  PacketInfo info;
  info.m_allowTruncated = allowTruncated;
  if (failed(packetParse(info, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp))) {
    return;
  }
  for (bool local : {true, false}) {
    const vpn::proxy::FlowKey key = vpn::proxy::flowKeyForPacket(info, local);
    if (!endpointFamilyValid(key.local) || !endpointFamilyValid(key.remote) || key.protocol > 255) abort();
    const vpn::proxy::FlowKey plain = vpn::proxy::flowKeyFromHeaders(info, local);
    if (plain.local.m_address.ipv4.addr_family != key.local.m_address.ipv4.addr_family &&
        key.local.m_address.ipv4.addr_family != 0 && info.m_network.m_fragmentOffset == 0 &&
        icmpErrorInnerPacket(info) == nullptr && icmp6ErrorInnerPacket(info) == nullptr) {
      abort();  // only quotes and recorded fragments change a key
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool allowTruncated = (data[0] & 1) != 0;
  const size_t firstLength = std::min<size_t>((size_t{data[1]} << 8) | data[2], size - 3);
  std::vector<uint8_t> first(data + 3, data + 3 + firstLength);
  std::vector<uint8_t> second(data + 3 + firstLength, data + size);
  keyPacket(first, allowTruncated);
  keyPacket(second, allowTruncated);
  for (std::vector<uint8_t>* p : {&first, &second}) {
    PacketInfo info;
    info.m_allowTruncated = allowTruncated;
    if (succeeded(packetParse(info, PacketBuffer{p->data(), 0, static_cast<uint32_t>(p->size())}, kIfTypeIp))) {
      vpn::proxy::fragmentKeyToFlowKeyTable().removeFragmentKey(vpn::proxy::fragmentKeyForPacket(info));
    }
  }
  if (vpn::proxy::fragmentKeyToFlowKeyTable().entryCount() != 0) abort();
  return 0;
}
