#include "proxy/flow/packet_flow_key.h"

#include <cstring>

#include "net/packet/packet_parser.h"
#include "proxy/flow/fragment_key_map.h"
#include "services/session/session_services.h"

namespace vpn::proxy {

FlowKey flowKeyForPacket(const PacketInfo& packet, bool sourceIsLocal) {
  FlowKey key = flowKeyFromHeaders(packet, sourceIsLocal);
  if (!hasIpHeader(packet)) return key;
  if (packet.m_network.m_fragmentOffset != 0) {
    FlowKey recorded{};
    if (fragmentKeyToFlowKeyTable().lookupFlowKey(fragmentKeyForPacket(packet), &recorded)) return recorded;
    return key;
  }
  if (packet.m_network.m_moreFragments) fragmentKeyToFlowKeyTable().insertFlowKey(fragmentKeyForPacket(packet), key);

  uint32_t length = 0;
  const uint8_t* quoted = quotedErrorPacket(packet, &length);
  if (quoted == nullptr) return key;
  PacketInfo inner;
  inner.m_allowTruncated = true;  // errors quote the start of a packet
  if (failed(packetParse(inner, PacketBuffer{const_cast<uint8_t*>(quoted), 0, length}, kIfTypeIp))) return key;
  return flowKeyFromHeaders(inner, !sourceIsLocal);
}

bool multicastReplyKey(FlowKey& key, bool skip) {
  if (skip || !isMulticastEndpoint(key.local) || endpointPort(key.local) == 0) return false;
  const auto& group = key.local.m_address;
  uint32_t scope = 0;
  if (group.ipv4.addr_family == kSilFamilyIpv4) {
    const uint8_t* g = group.ipv4.addr_b;
    scope = (g[0] == 224 && g[1] == 0 && g[2] == 0) ? 2 : g[0] == 239 ? 8 : 14;
  } else {
    scope = group.ipv6.addr[1] & 0x0F;
  }
  SilAddress own{};
  if (failed(vpnGetVirtualAddress(group.ipv4.addr_family, &own, scope))) return false;
  SilSockAddress local{};
  std::memcpy(&local, &own, sizeof own);  // family, address and scope id
  local.m_address.ipv4.port = key.local.m_address.ipv4.port;
  key.remote = key.local;
  key.local = local;
  return true;
}

}  // namespace vpn::proxy
