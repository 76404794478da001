#include "proxy/rpc_tcp/rpc_packet_path.h"

#include <atomic>
#include <cstring>

#include "transport/fec/rpc_fec.h"
#include "services/hvx/hvx_services.h"
#include "net/packet/packet_parser.h"
#include "services/policy/policy_services.h"
#include "session/rpc/rpc_engine_thread.h"
#include "session/rpc/rpc_messages.h"
#include "services/session/session_services.h"
#include "proxy/flow/flow_entry.h"
#include "proxy/rpc_tcp/rpc_packet_path_events.h"
#include "proxy/statistics/proxy_statistics.h"
#include "core/heap.h"
#include "eventlog/event_record.h"

namespace vpn::proxy {

namespace {

// The request block and its data record; the RPC header follows at
// kDatagramHeaderAt (after the FEC reserve for datagrams), so that the head
// with the header is 256 bytes.
struct DatagramRequestHead {
  RequestBlock block;
  RpcDataRecord record;
  uint8_t context[kRpcDatagramContextSize];
};
constexpr uint32_t kDatagramHeadArea = kRpcDatagramRequestHead - kRpcHeaderSize;
static_assert(sizeof(DatagramRequestHead) <= kDatagramHeadArea);

constexpr uint16_t kDnsPort = 53;
constexpr uint8_t kMldQuery = 130;
constexpr uint8_t kMldReport = 131;
constexpr uint8_t kMldDone = 132;
constexpr uint8_t kMldv2Report = 143;

std::atomic<RpcDnsRouter> g_dnsRouter{nullptr};

RequestBlock* allocRequest(uint16_t type, uint32_t reserve, const void* prefix, uint32_t prefixLength,
                           const void* bytes, uint32_t length, uint32_t priority, PktCompletionRoutine completion,
                           void* context, uint8_t** room = nullptr) {
  const uint64_t payload = uint64_t{prefixLength} + length;
  if (payload > 0xFFFF) return nullptr;
  const uint64_t size = kDatagramHeadArea + reserve + kRpcHeaderSize + payload;
  auto* base = static_cast<uint8_t*>(heapAlloc(fastHeap(), size, 0));
  if (base == nullptr) return nullptr;
  std::memset(base, 0, sizeof(DatagramRequestHead));
  auto* head = reinterpret_cast<DatagramRequestHead*>(base);
  uint8_t* header = base + kDatagramHeadArea + reserve;
  if (reserve) std::memset(base + kDatagramHeadArea, 0, reserve);
  rpcWriteHeader(header, RpcMessageHeader{type, 0, rpcNextSequence(), static_cast<uint16_t>(payload)});
  if (prefixLength) std::memcpy(header + kRpcHeaderSize, prefix, prefixLength);
  if (length && bytes) std::memcpy(header + kRpcHeaderSize + prefixLength, bytes, length);
  if (room) *room = header + kRpcHeaderSize + prefixLength;
  head->block.requestCode = kRpcRequestDatagram;
  head->block.data = reinterpret_cast<uint8_t*>(&head->record);
  // The request's data runs from the record to the message's end, so that
  // the tunnel finds the message as the data's last bytes.
  head->block.length =
      static_cast<uint32_t>(header + kRpcHeaderSize + payload - reinterpret_cast<uint8_t*>(&head->record));
  head->block.completion = completion;
  head->block.completionContext = context;
  head->record.messageCount = 1;
  head->record.totalLength = static_cast<uint32_t>(kRpcHeaderSize + payload);
  head->record.remainingLength = head->record.totalLength;
  head->record.priority = priority;
  head->record.messages = header;
  return &head->block;
}

SilSockAddress packetEndpoint(const PacketInfo& packet, bool source) {
  SilSockAddress a{};
  if (packet.isIpv4()) {
    a.m_address.ipv4.addr_family = kSilFamilyIpv4;
    std::memcpy(a.m_address.ipv4.addr_b, source ? packet.m_network.m_ipv4->s_sourceIp : packet.m_network.m_ipv4->s_destIp,
                4);
  } else if (packet.isIpv6()) {
    a.m_address.ipv6.addr_family = kSilFamilyIpv6;
    std::memcpy(a.m_address.ipv6.addr, source ? packet.m_network.m_ipv6->s_sourceIp : packet.m_network.m_ipv6->s_destIp,
                16);
  } else {
    return a;
  }
  const uint8_t protocol = packet.m_transport.m_protocol;
  if ((protocol == kIpProtoUdp || protocol == kIpProtoTcp) && packet.m_transport.m_udp != nullptr &&
      !packet.m_network.m_isFragment) {
    silSetPort(&a, packetRead16(source ? &packet.m_transport.m_udp->s_sourcePort : &packet.m_transport.m_udp->s_destPort));
  }
  return a;
}

bool isMldPacket(const PacketInfo& packet) {
  if (packet.m_transport.m_protocol != kIpProtoIcmpv6 || packet.m_network.m_isFragment ||
      packet.m_transport.m_icmpv6 == nullptr) {
    return false;
  }
  const uint8_t type = packet.m_transport.m_icmpv6->s_type;
  return type == kMldQuery || type == kMldReport || type == kMldDone || type == kMldv2Report;
}

// A DNS query to port 53 that ZTNA mode diverts: UDP, or UDP and TCP when the
// packet is a bare payload; a whole transport header and room for a DNS header.
bool isZtnaDnsQuery(const PacketInfo& packet) {
  const uint8_t protocol = packet.m_transport.m_protocol;
  const bool udp = protocol == kIpProtoUdp;
  const bool tcp = protocol == kIpProtoTcp && packet.m_datalink.m_ifType == kIfTypeOther;
  if (!(udp || tcp) || packet.m_network.m_isFragment || packet.m_transport.m_udp == nullptr) return false;
  if (packet.m_transport.m_headerSize + packet.m_transport.m_dataSize < 12) return false;
  return packetRead16(&packet.m_transport.m_udp->s_destPort) == kDnsPort;
}

void sendFlowEndFromEntry(uint32_t flowId, uint16_t index, const SilSockAddress& local, const SilSockAddress& remote) {
  rpcSendDatagramFlowEnd(flowId, index, local, remote);
}

}  // namespace

RequestBlock* rpcAllocDatagram(uint16_t type, const void* prefix, uint32_t prefixLength, const void* bytes,
                               uint32_t length, uint32_t priority, PktCompletionRoutine completion, void* context) {
  return allocRequest(type, rpcFecHeaderLength(), prefix, prefixLength, bytes, length, priority, completion, context);
}

uint8_t* rpcDatagramContext(RequestBlock* request) {
  return reinterpret_cast<DatagramRequestHead*>(request)->context;
}

Status rpcQueueDatagram(RequestBlock* request) {
  if (request == nullptr) return kStatusNoMemory;
  // Every datagram is traffic that any program can cause in numbers (a name
  // query, a burst of packets from the device, the engine thread's own
  // datagrams of work it took already): it waits with the bulk work, on that
  // queue's own bound, and never takes the room of the other requests.
  const Status st = rpcQueueRequest(request, kRpcQueueBulk);
  if (st != kStatusSuccess) {
    ++proxyStatistics().rpcProxy.s_dgram.s_sendErrors;
    const auto* head = reinterpret_cast<const DatagramRequestHead*>(request);
    krv::evt::report(EV_RPC_DATAGRAM_QUEUE_REFUSED, kEvtLevelError, uint32_t{rpcReadHeader(head->record.messages).type},
                     static_cast<uint32_t>(st));
    pktComplete(request, kStatusFail);
    return st;
  }
  return kStatusSuccess;
}

void rpcProxyHandlePacket(const std::shared_ptr<FlowEntry>& flow, const PacketInfo& packet) {
  if (clientCurrentDevice() == nullptr) return;
  if (packet.m_transport.m_protocol == kIpProtoIgmp) {
    mcastSnoopIgmp(packet);
    return;
  }
  if (isMldPacket(packet)) {
    mcastSnoopMld(packet);
    return;
  }
  const SilSockAddress source = packetEndpoint(packet, true);
  if (!vpnIsVirtualAddress(&source)) {
    krv::evt::report(EV_RPC_DATAGRAM_NOT_VIRTUAL, kEvtLevelDebug, source, packetEndpoint(packet, false));
    return;
  }
  if (!packet.isIpv4() && !packet.isIpv6()) return;
  const auto* ip = reinterpret_cast<const uint8_t*>(packet.m_network.m_ipv4);
  const uint32_t length = packet.m_network.m_totalSize;
  const uint32_t position = static_cast<uint32_t>(ip - packet.m_pktBuf.data);
  const bool ztna = ztnaModeEnabled();
  uint8_t prefix[kRpcZtnaDatagramPrefix] = {};
  if (ztna) {
    if (isZtnaDnsQuery(packet)) {
      if (RpcDnsRouter router = g_dnsRouter.load()) router(flow, packet);
      return;
    }
    uint16_t index = 0;
    if (!flow || flow->connectorGroup(&index) != kStatusSuccess) return;
    const uint32_t flowId = flow->flowId;
    std::memcpy(prefix, &flowId, 4);
    std::memcpy(prefix + 4, &index, 2);
  }
  uint8_t* room = nullptr;
  RequestBlock* request = allocRequest(ztna ? kRpcMsgZtnaDatagram : kRpcMsgDatagram, rpcFecHeaderLength(), prefix,
                                       ztna ? kRpcZtnaDatagramPrefix : 0, nullptr, length, 0, nullptr, nullptr, &room);
  if (request == nullptr) return;
  if (packetBufferCopy(packet.m_pktBuf, room, length, position) != length) {
    pktFreeChain(request);
    return;
  }
  if (rpcQueueDatagram(request) != kStatusSuccess) return;
  if (ztna && flow) {
    uint32_t expected = 0;
    flow->datagramsSent.compare_exchange_strong(expected, 1);
  }
}

Status rpcSendDatagramFlowEnd(uint32_t flowId, uint16_t connectorGroupIndex, const SilSockAddress& local,
                              const SilSockAddress& remote) {
  uint8_t payload[kRpcZtnaDatagramPrefix] = {};
  std::memcpy(payload, &flowId, 4);
  std::memcpy(payload + 4, &connectorGroupIndex, 2);
  RequestBlock* request =
      allocRequest(kRpcMsgDatagramFlowEnd, 0, nullptr, 0, payload, sizeof payload, 0, nullptr, nullptr);
  Status st = kStatusNoMemory;
  if (request != nullptr) st = rpcQueueDatagram(request);
  krv::evt::report(EV_RPC_DATAGRAM_FLOW_END, kEvtLevelDebug, flowId, local, remote, static_cast<uint32_t>(st));
  return st;
}

void rpcTcpArmVpnTimer() { mcastStartQueryTimer(); }
void rpcTcpCancelVpnTimer() { mcastStopQueryTimer(); }

void setRpcDnsRouter(RpcDnsRouter router) { g_dnsRouter.store(router); }

void rpcPacketPathInstall() { setDatagramFlowEndSender(&sendFlowEndFromEntry); }

}  // namespace vpn::proxy
