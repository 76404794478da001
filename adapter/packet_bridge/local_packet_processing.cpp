#include "adapter/packet_bridge/local_packet_processing.h"

#include <arpa/inet.h>

#include <cstring>
#include <mutex>
#include <string>

#include "net/packet/packet_parser.h"
#include "base/packet/checksum.h"
#include "net/routes/adapter_table.h"
#include "session/engine_bridge/engine_bridge.h"
#include "adapter/packet_bridge/packet_bridge.h"
#include "adapter/packet_bridge/packet_bridge_events.h"
#include "services/session/session_services.h"
#include "proxy/bridge/proxy_bridge.h"
#include "proxy/flow/flow_entry.h"
#include "net/packet/flow_key.h"
#include "proxy/flow/flow_table.h"
#include "proxy/local/local_proxy.h"
#include "core/timer.h"
#include "eventlog/event_call.h"

namespace {

constexpr uint32_t kNoApplication = 2;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpAck = 0x10;

SilSockAddress packetAddress(const PacketInfo& p, bool source) {
  SilSockAddress a{};
  if (p.isIpv4()) {
    a.m_address.ipv4.addr_family = kSilFamilyIpv4;
    std::memcpy(&a.m_address.ipv4.addr, source ? p.m_network.m_ipv4->s_sourceIp : p.m_network.m_ipv4->s_destIp, 4);
  } else if (p.isIpv6()) {
    a.m_address.ipv6.addr_family = kSilFamilyIpv6;
    std::memcpy(a.m_address.ipv6.addr, source ? p.m_network.m_ipv6->s_sourceIp : p.m_network.m_ipv6->s_destIp, 16);
  }
  return a;
}

bool isDefaultVip(const SilSockAddress& a) {
  if (silFamily(a) == kSilFamilyIpv4) {
    static const uint8_t vip[4] = {169, 254, 0, 1};
    return std::memcmp(a.m_address.ipv4.addr_b, vip, 4) == 0;
  }
  if (silFamily(a) == kSilFamilyIpv6) {
    static const uint8_t vip[16] = {0xfd, 0x36, 0x76, 0x9a, 0x6d, 0xa1, 0x3f, 0x9f,
                                    0x0a, 0x79, 0x7c, 0xc8, 0, 0, 0, 0};
    return std::memcmp(a.m_address.ipv6.addr, vip, 16) == 0;
  }
  return false;
}

bool sameAddress(const SilSockAddress& a, const SilSockAddress& b) {
  if (silFamily(a) != silFamily(b)) return false;
  if (silFamily(a) == kSilFamilyIpv4) return a.m_address.ipv4.addr == b.m_address.ipv4.addr;
  return std::memcmp(a.m_address.ipv6.addr, b.m_address.ipv6.addr, 16) == 0;
}

bool tcpHeaderPresent(const PacketInfo& p) {
  return p.m_transport.m_protocol == 6 && p.m_transport.m_tcp && p.m_transport.m_headerSize >= sizeof(TcpHeader);
}

class EngineLocalPacketSinks final : public LocalPacketSinks {
 public:
  bool vnicUp() override { return packetBridgeIsVnicUp(); }
  bool canWrite() override { return packetBridgeCanWrite(); }
  bool localProxyTakes(const PacketInfo& packet) override {
    return vpn::proxy::local::localProxyHandlePacket(packet);
  }
  bool isVirtualAddress(const SilSockAddress& address) override { return vpnIsVirtualAddress(&address); }
  bool isDeviceAddress(const SilAddress& address) override { return adapterTableFindAddress(&address, 0); }
  Status writeToDevice(const PacketInfo& packet) override { return providerWritePacket(packet); }
  std::shared_ptr<vpn::proxy::FlowTable> flowTable() override { return vpn::proxy::flowTable(); }
  uint32_t tcpProxyMode() override { return clientTcpProxyMode(); }
  void handToProxyBridge(const PacketInfo& packet) override { vpn::proxy::proxyManagerNotify(packet); }
  uint64_t tickMs() override {
    uint64_t tick = 0;
    return succeeded(tmrGetTickMs64(&tick)) ? tick : 0;
  }
  void setFlowApplication(vpn::proxy::FlowEntry& flow, uint32_t application) override {
    (void)flow.setApp(application);
  }
};

// The content filter's gate of new flows; copied under its lock for each
// new flow, so a gate being replaced is never called half-set.
struct LocalFlowGateSlot {
  std::mutex mu;
  LocalFlowGate gate;
};
LocalFlowGateSlot& localFlowGateSlot() {
  static LocalFlowGateSlot slot;
  return slot;
}

// Answers a SYN the gate refused as a closed port does: RST|ACK from the
// SYN's destination, sequence 0, acknowledging the SYN, so the application's
// connect fails at once.
void writeRefusedSynReset(LocalPacketSinks& sinks, const PacketInfo& syn) {
  if (!sinks.canWrite() || !tcpHeaderPresent(syn)) return;
  const bool v4 = syn.isIpv4();
  const uint32_t ipLength = v4 ? 20 : 40;
  const uint32_t total = ipLength + 20;
  uint8_t bytes[60] = {};
  uint8_t* ip = bytes;
  uint8_t* tcp = bytes + ipLength;
  const uint8_t* synIp = v4 ? reinterpret_cast<const uint8_t*>(syn.m_network.m_ipv4)
                            : reinterpret_cast<const uint8_t*>(syn.m_network.m_ipv6);
  const auto* synTcp = syn.m_transport.m_tcp;
  std::memcpy(tcp, &synTcp->s_destPort, 2);
  std::memcpy(tcp + 2, &synTcp->s_sourcePort, 2);
  const uint32_t ack = htonl(ntohl(synTcp->s_sequence) + 1);
  std::memcpy(tcp + 8, &ack, 4);
  tcp[12] = 5 << 4;
  tcp[13] = kTcpRst | kTcpAck;
  const uint8_t* from = v4 ? synIp + 16 : synIp + 24;  // the SYN's destination
  const uint8_t* to = v4 ? synIp + 12 : synIp + 8;
  const uint16_t tcpSum = tcpChecksum(v4 ? 4 : 6, from, to, tcp, nullptr, 0);
  std::memcpy(tcp + 16, &tcpSum, 2);
  if (v4) {
    ip[0] = 0x45;
    ip[2] = 0;
    ip[3] = static_cast<uint8_t>(total);
    ip[8] = 64;
    ip[9] = 6;
    std::memcpy(ip + 12, from, 4);
    std::memcpy(ip + 16, to, 4);
    const uint16_t ipSum = ipv4HeaderChecksum(ip);
    std::memcpy(ip + 10, &ipSum, 2);
  } else {
    ip[0] = 0x60;
    ip[5] = 20;  // payload length
    ip[6] = 6;
    ip[7] = 64;
    std::memcpy(ip + 8, from, 16);
    std::memcpy(ip + 24, to, 16);
  }
  PacketInfo reply;
  if (succeeded(packetParse(reply, PacketBuffer{bytes, 0, total}, kIfTypeIp))) (void)sinks.writeToDevice(reply);
}

bool localFlowGateAllows(const vpn::proxy::FlowKey& key) {
  LocalFlowGate gate;
  {
    LocalFlowGateSlot& slot = localFlowGateSlot();
    std::lock_guard<std::mutex> g(slot.mu);
    gate = slot.gate;
  }
  return !gate || gate(key);
}

}  // namespace

void setLocalFlowGate(LocalFlowGate gate) {
  LocalFlowGateSlot& slot = localFlowGateSlot();
  std::lock_guard<std::mutex> g(slot.mu);
  slot.gate = std::move(gate);
}

LocalPacketSinks& engineLocalPacketSinks() {
  static EngineLocalPacketSinks sinks;
  return sinks;
}

bool packetHasUnspecifiedAddress(const PacketInfo& p) {
  static const uint8_t zero[16] = {};
  if (p.isIpv4()) {
    return std::memcmp(p.m_network.m_ipv4->s_sourceIp, zero, 4) == 0 ||
           std::memcmp(p.m_network.m_ipv4->s_destIp, zero, 4) == 0;
  }
  if (p.isIpv6()) {
    return std::memcmp(p.m_network.m_ipv6->s_sourceIp, zero, 16) == 0 ||
           std::memcmp(p.m_network.m_ipv6->s_destIp, zero, 16) == 0;
  }
  return false;
}

bool packetIsLoopback(const PacketInfo& p) {
  if (p.isIpv4()) return p.m_network.m_ipv4->s_sourceIp[0] == 127 || p.m_network.m_ipv4->s_destIp[0] == 127;
  if (p.isIpv6()) {
    static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(p.m_network.m_ipv6->s_sourceIp, loopback, 16) == 0 ||
           std::memcmp(p.m_network.m_ipv6->s_destIp, loopback, 16) == 0;
  }
  return false;
}

void processLocalPacketWith(LocalPacketSinks& sinks, uint8_t* data, uint32_t length, const uint64_t* appId,
                            uint32_t appIdLength) {
  if (!sinks.vnicUp()) return;
  PacketInfo packet;
  if (failed(packetParse(packet, PacketBuffer{data, 0, length}, kIfTypeIp))) return;
  if (!packet.isIpv4() && !packet.isIpv6()) return;
  if (packetHasUnspecifiedAddress(packet)) return;
  if (sinks.localProxyTakes(packet)) return;

  const SilSockAddress source = packetAddress(packet, true);
  if (!sinks.isVirtualAddress(source) && !isDefaultVip(source)) return;

  const SilSockAddress destination = packetAddress(packet, false);
  const SilAddress destinationAddress = silSockAddressWithoutPort(&destination);
  if (sinks.isDeviceAddress(destinationAddress)) {
    if (sinks.canWrite()) (void)sinks.writeToDevice(packet);
    return;
  }
  if (packetIsLoopback(packet)) return;
  if (sameAddress(source, destination)) return;

  if (packet.m_network.m_fragmentOffset == 0) {
    const bool hasApp = appId && appIdLength == 8;
    const uint32_t app = hasApp ? static_cast<uint32_t>(*appId) : kNoApplication;
    std::shared_ptr<vpn::proxy::FlowTable> table = sinks.flowTable();
    if (!table) return;
    const vpn::proxy::FlowKey key = vpn::proxy::flowKeyFromHeaders(packet, true);
    std::shared_ptr<vpn::proxy::FlowEntry> flow = table->findFlow(key);
    if (flow) {
      const int64_t tick = static_cast<int64_t>(sinks.tickMs());
      bool unknown = false;
      {
        vpn::proxy::FlowLockGuard guard(*flow);
        flow->lastUsedTick = tick;
        unknown = flow->pid == kNoApplication;
      }
      if (unknown && hasApp && app != kNoApplication) {
        sinks.setFlowApplication(*flow, app);
        std::u16string name;
        uint64_t state = 0;
        {
          vpn::proxy::FlowLockGuard guard(*flow);
          name = flow->appName;
          state = flow->pid;
        }
        krv::evt::report(krv::pktbev::EV_POLICY_APP_FLOW_DELAYED_MAPPING, kEvtLevelDebug, flow->flowId,
                         vpn::proxy::flowProtocolName(flow->key), flow->key.local, flow->key.remote, name, state);
      }
    } else {
      uint8_t synAck = 0;
      const uint8_t protocol = packet.m_transport.m_protocol;
      if (protocol == 6) {
        if (!tcpHeaderPresent(packet)) return;
        const uint8_t flags = packet.m_transport.m_tcp->s_flags;
        if (!(flags & kTcpSyn)) return;
        if (sinks.tcpProxyMode() == 1 && (flags & (kTcpSyn | kTcpAck)) == (kTcpSyn | kTcpAck)) synAck = 1;
      }
      const bool outboundTcp = protocol == 6 && !(packet.m_transport.m_tcp->s_flags & kTcpAck);
      if ((protocol == 17 || outboundTcp) && !localFlowGateAllows(key)) {
        if (outboundTcp) writeRefusedSynReset(sinks, packet);
        return;
      }
      flow = table->addFlow(key, app, 0, synAck, 0);
      if (!flow) return;
      if ((protocol == 1 || protocol == 58) && packet.m_transport.m_icmp &&
          packet.m_transport.m_headerSize >= sizeof(IcmpHeader)) {
        vpn::proxy::FlowLockGuard guard(*flow);
        flow->icmpType = packet.m_transport.m_icmp->s_type;
        flow->icmpCode = packet.m_transport.m_icmp->s_code;
      }
    }
  }
  sinks.handToProxyBridge(packet);
}

Status packetBridgeSendToDevice(const PacketInfo& packet) {
  if (tcpHeaderPresent(packet) && (packet.m_transport.m_tcp->s_flags & kTcpRst) &&
      evtEnabled(166, kEvtLevelDebug)) {
    SilSockAddress to = packetAddress(packet, false);
    SilSockAddress from = packetAddress(packet, true);
    silSetPort(&to, ntohs(packet.m_transport.m_tcp->s_destPort));
    silSetPort(&from, ntohs(packet.m_transport.m_tcp->s_sourcePort));
    krv::evt::report(krv::pktbev::EV_QZ_CLIENT_FLOW_RST_EXTERNAL, kEvtLevelDebug, to, from,
                     ntohl(packet.m_transport.m_tcp->s_sequence), ntohl(packet.m_transport.m_tcp->s_acknowledgement),
                     "received from remote host");
  }
  return providerWritePacket(packet);
}

namespace krv::pktb {
Status packetBridgeWritePacket(const PacketInfo& packet) {
  if (!packetBridgeCanWrite()) return kStatusInvalidState;
  return packetBridgeSendToDevice(packet);
}
}  // namespace krv::pktb
