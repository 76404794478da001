#include "policy/datagram/datagram_relay.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "transport/fec/fec_platform.h"
#include "transport/fec/rpc_fec.h"
#include "services/hvx/hvx_services.h"
#include "net/packet/packet_parser.h"
#include "policy/datagram/datagram_events.h"
#include "policy/datagram/datagram_policy.h"
#include "policy/eval/service_params.h"
#include "services/policy/policy_services.h"
#include "session/rpc/rpc_messages.h"
#include "services/session/client_device.h"
#include "services/session/session_services.h"
#include "proxy/bridge/proxy_bridge.h"
#include "proxy/dns/dns_proxied_query.h"
#include "proxy/flow/flow_entry.h"
#include "net/packet/flow_key.h"
#include "proxy/flow/packet_flow_key.h"
#include "proxy/flow/flow_proxy_services.h"
#include "proxy/statistics/proxy_statistics.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "core/platform_core.h"
#include "core/tick_count.h"
#include "eventlog/event_record.h"
#include "base/packet/checksum.h"
#include "base/packet/tcp_options.h"

namespace krv::policy {


namespace {

constexpr uint16_t kMsgDatagram = 61;
constexpr uint16_t kMsgZtnaDatagram = 89;
constexpr uint32_t kZtnaPrefix = 8;
constexpr uint16_t kDnsPort = 53;
constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint32_t kFragmentLifetimeMs = 15000;
constexpr uint32_t kRingEntries = 128;
constexpr uint32_t kFlowOffDnsExpiryMs = 1000;

vpn::proxy::ProxyStatistics::Dgram& counters() { return vpn::proxy::proxyStatistics().rpcProxy.s_dgram; }

// --- fragment ring ------------------------------------------------------------------------------

struct FragmentEntry {
  uint32_t identification;
  uint16_t version;
  uint8_t protocol;
  uint8_t used;
  uint16_t sourceFamily, sourcePort;
  uint8_t source[16];
  uint16_t destinationFamily, destinationPort;
  uint8_t destination[16];
  uint32_t tick;
};

struct FragmentRing {
  RtLock lock;
  FragmentEntry entries[kRingEntries];
  uint32_t writeIndex = 0;
};

FragmentRing& ring() {
  static FragmentRing r{};
  return r;
}

struct PacketFacts {
  uint16_t family = 0;  // 2 or 23
  uint8_t protocol = 0;
  uint8_t source[16] = {};
  uint8_t destination[16] = {};
  uint16_t sourcePort = 0;       // network order
  uint16_t destinationPort = 0;  // network order
  bool hasPorts = false;
  bool fragment = false;
  bool firstFragment = false;
  uint32_t identification = 0;
};

bool sameAddresses(const FragmentEntry& e, const PacketFacts& f) {
  const size_t n = f.family == kSilFamilyIpv6 ? 16 : 4;
  return e.identification == f.identification && e.version == (f.family == kSilFamilyIpv6 ? 6 : 4) &&
         e.protocol == f.protocol && std::memcmp(e.source, f.source, n) == 0 &&
         std::memcmp(e.destination, f.destination, n) == 0;
}

void ringRecordFirst(const PacketFacts& f) {
  FragmentRing& r = ring();
  RtLockGuard guard(r.lock);
  for (FragmentEntry& e : r.entries) {
    if (e.used && sameAddresses(e, f) && e.sourcePort == f.sourcePort && e.destinationPort == f.destinationPort) {
      e = FragmentEntry{};
    }
  }
  FragmentEntry& e = r.entries[r.writeIndex];
  e = FragmentEntry{};
  e.used = 1;
  e.identification = f.identification;
  e.version = f.family == kSilFamilyIpv6 ? 6 : 4;
  e.protocol = f.protocol;
  e.sourceFamily = e.destinationFamily = f.family;
  e.sourcePort = f.sourcePort;
  e.destinationPort = f.destinationPort;
  std::memcpy(e.source, f.source, 16);
  std::memcpy(e.destination, f.destination, 16);
  e.tick = getTickCountMs();
  r.writeIndex = (r.writeIndex + 1) % kRingEntries;
}

// The ports of the first fragment of this datagram; false when none is known
// (or it is 15 s old or more).
bool ringFindLater(PacketFacts* f) {
  FragmentRing& r = ring();
  const uint32_t now = getTickCountMs();
  RtLockGuard guard(r.lock);
  for (FragmentEntry& e : r.entries) {
    if (!e.used || !sameAddresses(e, *f)) continue;
    if (now - e.tick >= kFragmentLifetimeMs) {
      e = FragmentEntry{};
      return false;
    }
    f->sourcePort = e.sourcePort;
    f->destinationPort = e.destinationPort;
    f->hasPorts = true;
    return true;
  }
  return false;
}

// --- packets ------------------------------------------------------------------------------------

PacketFacts factsOf(const PacketInfo& p) {
  PacketFacts f;
  if (p.isIpv4()) {
    f.family = kSilFamilyIpv4;
    std::memcpy(f.source, p.m_network.m_ipv4->s_sourceIp, 4);
    std::memcpy(f.destination, p.m_network.m_ipv4->s_destIp, 4);
  } else if (p.isIpv6()) {
    f.family = kSilFamilyIpv6;
    std::memcpy(f.source, p.m_network.m_ipv6->s_sourceIp, 16);
    std::memcpy(f.destination, p.m_network.m_ipv6->s_destIp, 16);
  }
  f.protocol = p.m_transport.m_protocol;
  f.fragment = p.m_network.m_isFragment;
  f.firstFragment = f.fragment && p.m_network.m_fragmentOffset == 0;
  f.identification = p.m_network.m_identification;
  if ((f.protocol == kIpProtoTcp || f.protocol == kIpProtoUdp) && p.m_transport.m_udp != nullptr &&
      (!f.fragment || f.firstFragment)) {
    std::memcpy(&f.sourcePort, &p.m_transport.m_udp->s_sourcePort, 2);
    std::memcpy(&f.destinationPort, &p.m_transport.m_udp->s_destPort, 2);
    f.hasPorts = true;
  }
  return f;
}

SilSockAddress endpointOf(const PacketFacts& f, bool source) {
  SilSockAddress a{};
  if (f.family == kSilFamilyIpv4) {
    a.m_address.ipv4.addr_family = kSilFamilyIpv4;
    std::memcpy(a.m_address.ipv4.addr_b, source ? f.source : f.destination, 4);
    a.m_address.ipv4.port = source ? f.sourcePort : f.destinationPort;
  } else if (f.family == kSilFamilyIpv6) {
    a.m_address.ipv6.addr_family = kSilFamilyIpv6;
    std::memcpy(a.m_address.ipv6.addr, source ? f.source : f.destination, 16);
    a.m_address.ipv6.port = source ? f.sourcePort : f.destinationPort;
  }
  return a;
}

// Rewrites an IPv4 address field in place (header and transport checksums).
void rewriteIpv4Address(PacketInfo& p, uint8_t* field, uint32_t address) {
  uint8_t old[4];
  std::memcpy(old, field, 4);
  std::memcpy(field, &address, 4);
  Ipv4Header* ip = p.m_network.m_ipv4;
  ChecksumChange change{field, old, 2};
  ip->s_checksum = checksumAdjust(ip->s_checksum, &change, 1);
  if (p.m_network.m_isFragment && p.m_network.m_fragmentOffset != 0) return;
  if (p.m_transport.m_protocol == kIpProtoTcp && p.m_transport.m_tcp) {
    p.m_transport.m_tcp->s_checksum = checksumAdjust(p.m_transport.m_tcp->s_checksum, &change, 1);
  } else if (p.m_transport.m_protocol == kIpProtoUdp && p.m_transport.m_udp && p.m_transport.m_udp->s_checksum) {
    uint16_t c = checksumAdjust(p.m_transport.m_udp->s_checksum, &change, 1);
    p.m_transport.m_udp->s_checksum = c == 0 ? 0xFFFF : c;
  }
}

void writeTypeOfService(PacketInfo& p, uint32_t dscpEcn) {
  if (p.isIpv4()) {
    Ipv4Header* ip = p.m_network.m_ipv4;
    ip->s_tos = static_cast<uint8_t>(dscpEcn);
    ip->s_checksum = 0;
    ip->s_checksum = ipv4HeaderChecksum(ip);
  } else if (p.isIpv6()) {
    auto* b = reinterpret_cast<uint8_t*>(p.m_network.m_ipv6);
    b[0] = static_cast<uint8_t>((b[0] & 0xF0) | ((dscpEcn >> 4) & 0x0F));
    b[1] = static_cast<uint8_t>((b[1] & 0x0F) | ((dscpEcn & 0x0F) << 4));
  }
}

// --- outgoing -----------------------------------------------------------------------------------

// The data record and message of a send request.
struct SendView {
  RpcDataRecord* record = nullptr;
  uint8_t* message = nullptr;
  RpcMessageHeader header{};
  uint32_t messageLength = 0;  // header included
};

bool viewOf(RequestBlock* request, SendView* v) {
  if (request->data == nullptr || request->length < sizeof(RpcDataRecord)) return false;
  v->record = reinterpret_cast<RpcDataRecord*>(request->data);
  v->message = v->record->messages;
  if (v->message == nullptr || v->record->totalLength < kRpcHeaderSize) return false;
  v->header = rpcReadHeader(v->message);
  v->messageLength = std::min<uint32_t>(v->record->totalLength, kRpcHeaderSize + v->header.length);
  return true;
}

// Hands a request to the tunnel; counts. 0 or 0x80000000.
Status sendToDevice(RequestBlock* request, const SendView& v, bool dnsQuery) {
  if (dnsQuery) {
    request->requestCode = kRpcSendPriority;
    if (vpnGetTunnelFlowState() == 0) {
      const uint32_t expiry = v.record->reserved0;
      v.record->reserved0 = expiry == 0 ? kFlowOffDnsExpiryMs : std::min(expiry, kFlowOffDnsExpiryMs);
    }
  } else if (vpnGetTunnelFlowState() == 0) {
    ++counters().s_sendErrors;
    return kStatusFail;
  }
  const uint32_t bytes = v.messageLength;
  // The tunnel answers a queued send with the room left in its queue (0 or
  // more); only a negative status means the request was not taken.
  if (failed(hvxDispatchRequest(request))) {
    ++counters().s_sendErrors;
    return kStatusFail;
  }
  ++counters().s_packetsSent;
  counters().s_bytesSent += bytes;
  return kStatusSuccess;
}

struct RealtimeTarget {
  uint32_t connectionId;
  uint32_t token;
  uint32_t expiryMs;
  uint32_t dscpEcn;
  uint16_t type;
  uint8_t prefix[kZtnaPrefix];
  uint32_t prefixLength;
};

// One datagram (prefix and packet) as a real-time frame request for the flow.
Status sendRealtimePiece(void* context, const uint8_t* packet, uint32_t length) {
  const auto* t = static_cast<const RealtimeTarget*>(context);
  const uint32_t payload = t->prefixLength + length;
  const uint32_t data = sizeof(FecSendRecord) + kRpcFecHeaderLength + kRpcHeaderSize + payload;
  RequestBlock* request = fecPlatformAllocRequest(kRpcRequestRealtimeDatagram, data);
  if (request == nullptr) return kStatusNoMemory;
  uint8_t* message = request->data + sizeof(FecSendRecord) + kRpcFecHeaderLength;
  rpcWriteHeader(message, RpcMessageHeader{t->type, 0, 0, static_cast<uint16_t>(payload)});
  if (t->prefixLength) std::memcpy(message + kRpcHeaderSize, t->prefix, t->prefixLength);
  std::memcpy(message + kRpcHeaderSize + t->prefixLength, packet, length);
  FecSendRecord record{};
  record.connectionId = t->connectionId;
  record.token = t->token;
  record.expiryMs = t->expiryMs;
  record.dscpEcn = t->dscpEcn;
  record.totalLength = kRpcHeaderSize + payload;
  record.firstLength = record.totalLength;
  record.data = message;
  std::memcpy(request->data, &record, sizeof record);
  rpcFecSend(request);
  ++counters().s_packetsSent;
  counters().s_bytesSent += kRpcHeaderSize + payload;
  return kStatusSuccess;
}

// The first SYN of a TCP flow carried as datagrams registers the flow's policy.
void registerTcpFlow(const PacketInfo& packet, const PacketFacts& f) {
  std::shared_ptr<vpn::proxy::FlowEntry> flow =
      vpn::proxy::flowProxyFlowByKey(vpn::proxy::flowKeyForPacket(packet, true));
  if (!flow) return;
  std::u16string name;
  uint64_t appId = 0;
  {
    vpn::proxy::FlowLockGuard guard(*flow);
    if (flow->datagramPolicyPresent) return;
    flow->datagramPolicyPresent = 1;
    name = flow->appName;
    appId = flow->pid;
  }
  appTableReportProcess(clientCurrentDevice(), appId, false);
  const SilSockAddress local = endpointOf(f, true);
  const SilSockAddress remote = endpointOf(f, false);
  PolicyServiceParams params{};
  policyInitServiceParams(&params);
  policyGetServiceParams(static_cast<uint32_t>(appId), name.empty() ? nullptr : name.c_str(), appId, &local, &remote,
                         kIpProtoTcp, 0, 0, &params);
  uint32_t id = 0;
  const Status st =
      rpcqzAddDatagramPolicyNow(static_cast<uint32_t>(appId), &local, &remote, kIpProtoTcp, 1, 1, &params, 0, &id);
  if (st == kStatusSuccess) {
    vpn::proxy::FlowLockGuard guard(*flow);
    flow->datagramPolicyId = id;
  }
  krv::evt::report(EV_QZ_CLIENT_REGISTER_TCP_DATAGRAM_FLOW_POLICY, kEvtLevelDebug, id, local, remote,
                   static_cast<uint32_t>(appId), static_cast<uint32_t>(st));
}

std::atomic<bool> g_started{false};
std::atomic<DatagramRelayDelivery> g_delivery{nullptr};

Status relaySender(RequestBlock* request) { return datagramRelaySend(request); }

}  // namespace

DatagramLinkLimits datagramLinkLimits(uint32_t maxMessageSize, uint32_t maxRealtimeSize, bool ztna, bool ipv6) {
  const int32_t z = ztna ? 8 : 0;
  const int32_t normal = static_cast<int32_t>(maxMessageSize & ~3u);
  const int32_t realtimeRaw = static_cast<int32_t>(maxRealtimeSize) - 16;
  const int32_t realtime = realtimeRaw > 0 ? (realtimeRaw & ~3) : realtimeRaw;
  DatagramLinkLimits l{};
  l.maxDatagram = normal > 0 ? normal - z - 8 : 0;
  l.maxRealtimeDatagram = realtime > 0 ? realtime - z : 0;
  l.tcpMss = normal > 0 ? normal - (ipv6 ? 68 : 48) - z : 0;
  l.tcpMssRealtime = realtime > 0 ? realtime - (ipv6 ? 60 : 40) - z : 0;
  return l;
}

Status datagramRelayStart() {
  datagramPolicyStart();
  datagramPolicyRegisterHandlers();
  rpcSetClientHandler(kMsgDatagram, RpcMessageHandlerEntry{rpcDatagramReceive, nullptr});
  rpcSetClientHandler(kMsgZtnaDatagram, RpcMessageHandlerEntry{rpcDatagramReceive, nullptr});
  setDatagramRelaySender(relaySender);
  g_started = true;
  return kStatusSuccess;
}

void datagramRelayStop() {
  setDatagramRelaySender(nullptr);
  g_started = false;
  datagramRelayResetFragments();
}

void setDatagramRelayDelivery(DatagramRelayDelivery delivery) { g_delivery.store(delivery); }

void datagramRelayResetFragments() {
  FragmentRing& r = ring();
  RtLockGuard guard(r.lock);
  for (FragmentEntry& e : r.entries) e = FragmentEntry{};
  r.writeIndex = 0;
}

Status datagramRelaySend(RequestBlock* request) {
  if (request == nullptr) return kStatusSuccess;
  if (request->requestCode != kRpcSendNormal && request->requestCode != kRpcSendPriority) return kStatusSuccess;
  SendView v;
  if (!viewOf(request, &v)) {
    ++counters().s_sendErrors;
    return kStatusFail;
  }
  const uint16_t type = v.header.type;
  const uint32_t prefix = type == kMsgZtnaDatagram ? kZtnaPrefix : 0;
  if ((type != kMsgDatagram && type != kMsgZtnaDatagram) || v.messageLength < kRpcHeaderSize + prefix) {
    request->requestCode = kRpcSendNormal;
    return sendToDevice(request, v, false);
  }
  uint8_t* ip = v.message + kRpcHeaderSize + prefix;
  const uint32_t ipLength = v.messageLength - kRpcHeaderSize - prefix;
  PacketInfo packet;
  if (packetParse(packet, PacketBuffer{ip, 0, ipLength}, kIfTypeIp) != kStatusSuccess ||
      (!packet.isIpv4() && !packet.isIpv6())) {
    return sendToDevice(request, v, false);
  }
  const bool ztna = ztnaModeEnabled();
  PacketFacts f = factsOf(packet);
  // 2. a ZTNA substitute destination goes out as the real address.
  if (ztna && packet.isIpv4()) {
    uint32_t address;
    std::memcpy(&address, f.destination, 4);
    if (vpnAddressMapLookup(&address)) {
      rewriteIpv4Address(packet, packet.m_network.m_ipv4->s_destIp, address);
      std::memcpy(f.destination, &address, 4);
    }
  }
  const bool dnsQuery = f.protocol == kIpProtoUdp && f.hasPorts && !f.fragment && ntohs(f.destinationPort) == kDnsPort;
  // 3. fragments find their ports through the ring.
  if (f.fragment) {
    if (f.firstFragment) {
      ringRecordFirst(f);
    } else if (!ringFindLater(&f)) {
      return sendToDevice(request, v, false);
    }
  }
  const bool tcp = f.protocol == kIpProtoTcp && !f.fragment && packet.m_transport.m_tcp != nullptr;
  const uint8_t tcpFlags = tcp ? packet.m_transport.m_tcp->s_flags : 0;
  // 4. the first SYN of a TCP flow registers its datagram policy.
  if (tcp && (tcpFlags & kTcpSyn)) registerTcpFlow(packet, f);

  // 5. the policy of the flow.
  ClientDevice* device = clientCurrentDevice();
  const DatagramLinkLimits limits = datagramLinkLimits(
      rpcCurrentMaxMessageSize(), device ? device->pathMtuSecond : 0, ztna, f.family == kSilFamilyIpv6);
  bool realtime = false;
  RealtimeTarget target{};
  target.type = type;
  target.prefixLength = prefix;
  if (prefix) std::memcpy(target.prefix, v.message + kRpcHeaderSize, prefix);
  {
    const DatagramFlowKey key = datagramFlowKey(endpointOf(f, true), endpointOf(f, false), f.protocol);
    DatagramPolicyLockGuard guard;
    DatagramPolicyHandle* handle = nullptr;
    if (!datagramPolicyLookup(key, &handle)) {
      request->requestCode = kRpcSendPriority;
    } else {
      DatagramPolicy* p = datagramPolicyOf(handle);
      bool apply = true;
      if (p->state == kDatagramPolicyUnsent) {
        if (datagramPolicyAnnounce(device, p) != kStatusSuccess && p->state != kDatagramPolicyRequested &&
            p->state != kDatagramPolicyAccepted) {
          apply = false;
        }
      }
      if (apply && (p->state == kDatagramPolicyRequested || p->state == kDatagramPolicyAccepted)) {
        v.record->reserved0 = p->params.expiryTime;  // the request's expiry (ms)
        target.expiryMs = p->params.expiryTime;
        target.dscpEcn = p->params.dscpEcn;
        if (p->params.dscpEcn != 0) writeTypeOfService(packet, p->params.dscpEcn);
        const bool flush = tcp ? p->params.tcpForceFlush != 0 : p->params.udpForceFlush != 0;
        request->requestCode = flush ? kRpcSendPriority : kRpcSendNormal;
        if (p->state == kDatagramPolicyAccepted && p->params.fecToken != 0 && p->deviceId != 0 && !f.fragment &&
            limits.maxRealtimeDatagram > 0 && static_cast<int64_t>(ipLength + prefix) <= limits.maxRealtimeDatagram) {
          realtime = true;
          target.connectionId = p->deviceId;
          target.token = p->params.fecToken;
        }
      }
      datagramPolicyRelease(handle);
    }
  }
  // 6. TCP MSS.
  bool oversized = false;
  int32_t mss = limits.tcpMss;
  if (realtime || rpcTcpProxyMode() == 1) mss = limits.tcpMssRealtime;
  if (tcp && mss > 0) {
    const uint32_t payload = packet.m_transport.m_dataSize;
    if ((realtime || rpcTcpProxyMode() == 1) && payload > static_cast<uint32_t>(mss)) oversized = true;
    if (tcpFlags & kTcpSyn) {
      tcpClampMss(packet.m_transport.m_tcp, packet.m_transport.m_headerSize, static_cast<uint16_t>(std::min(mss, 0xFFFF)));
    }
  }
  // 7. DNS queries go to the DNS proxy first, except the proxy's own: its
  // re-addressed query matches the pending query it came from, and handing
  // it back would send it again without end.
  if (dnsQuery && !vpn::proxy::dnsProxyIsOwnDatagram(request) &&
      vpn::proxy::dnsProxyHandleQuery(packet, 0, 0, nullptr) == 1) {
    pktComplete(request, kStatusSuccess);
    return kStatusSuccess;
  }
  // 8. send.
  if (realtime) {
    if (oversized && !(tcpFlags & kTcpSyn)) {
      rpcDatagramSegmentTcp(packet, static_cast<uint32_t>(mss), sendRealtimePiece, &target);
    } else {
      sendRealtimePiece(&target, ip, ipLength);
    }
    pktComplete(request, kStatusSuccess);
    return kStatusSuccess;
  }
  return sendToDevice(request, v, dnsQuery);
}

uint32_t rpcDatagramSegmentTcp(const PacketInfo& packet, uint32_t mss, DatagramPieceSink send, void* context) {
  if (mss == 0 || packet.m_transport.m_protocol != kIpProtoTcp || packet.m_transport.m_tcp == nullptr ||
      packet.m_network.m_isFragment || !packet.m_transport.m_dataComplete) {
    return 0;
  }
  const auto* ip = reinterpret_cast<const uint8_t*>(packet.m_network.m_ipv4);
  const uint32_t ipHeader = packet.m_network.m_headerSize;
  const uint32_t tcpHeader = packet.m_transport.m_headerSize;
  const uint32_t headers = ipHeader + tcpHeader;
  const uint32_t payload = packet.m_transport.m_dataSize;
  const uint8_t flags = packet.m_transport.m_tcp->s_flags;
  if ((flags & kTcpSyn) || payload <= mss) return 0;
  const bool v4 = packet.isIpv4();
  const uint32_t sequence = ntohl(packet.m_transport.m_tcp->s_sequence);
  std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[headers + mss]);
  if (!piece) return 0;
  uint32_t count = 0;
  for (uint32_t offset = 0; offset < payload; offset += mss, ++count) {
    const uint32_t n = std::min(mss, payload - offset);
    const bool last = offset + n == payload;
    uint8_t* b = piece.get();
    std::memcpy(b, ip, headers);
    std::memcpy(b + headers, packet.m_transport.m_data + offset, n);
    auto* tcp = reinterpret_cast<TcpHeader*>(b + ipHeader);
    tcp->s_sequence = htonl(sequence + offset);
    if (!last) tcp->s_flags = static_cast<uint8_t>(tcp->s_flags & ~(kTcpFin | kTcpPsh | kTcpRst));
    tcp->s_checksum = 0;
    if (v4) {
      auto* h = reinterpret_cast<Ipv4Header*>(b);
      h->s_totalLength = htons(static_cast<uint16_t>(headers + n));
      const uint16_t id = ntohs(h->s_identification);
      const uint16_t high = static_cast<uint16_t>(((id >> 8) + count) & 0xFF);
      h->s_identification = htons(static_cast<uint16_t>(high << 8 | (id & 0xFF)));
      h->s_checksum = 0;
      h->s_checksum = ipv4HeaderChecksum(h);
      tcp->s_checksum = tcpChecksum(4, h->s_sourceIp, h->s_destIp, tcp, b + headers, n);
    } else {
      auto* h = reinterpret_cast<Ipv6Header*>(b);
      h->s_payloadLength = htons(static_cast<uint16_t>(headers + n - 40));
      tcp->s_checksum = tcpChecksum(6, h->s_sourceIp, h->s_destIp, tcp, b + headers, n);
    }
    if (send(context, b, headers + n) != kStatusSuccess) {
      ++count;
      break;
    }
  }
  return count;
}

// --- incoming -------------------------------------------------------------------------------------

Status rpcDatagramReceiveMessage(uint8_t* message, uint32_t length) {
  if (message == nullptr || length < kRpcHeaderSize) return kStatusFail;
  const RpcMessageHeader h = rpcReadHeader(message);
  const uint32_t available = std::min<uint32_t>(h.length, length - kRpcHeaderSize);
  const uint32_t prefix = h.type == kMsgZtnaDatagram ? kZtnaPrefix : 0;
  if (available < prefix) return kStatusFail;
  uint8_t* ip = message + kRpcHeaderSize + prefix;
  PacketInfo packet;
  if (packetParse(packet, PacketBuffer{ip, 0, available - prefix}, kIfTypeIp) != kStatusSuccess ||
      (!packet.isIpv4() && !packet.isIpv6())) {
    ++counters().s_recvErrors;
    return kStatusSuccess;
  }
  PacketFacts f = factsOf(packet);
  // 2. a real ZTNA source goes to the device as the address it knows.
  if (ztnaModeEnabled() && packet.isIpv4()) {
    uint32_t address;
    std::memcpy(&address, f.source, 4);
    if (vpnAddressMapReverseLookup(&address)) {
      rewriteIpv4Address(packet, packet.m_network.m_ipv4->s_sourceIp, address);
      std::memcpy(f.source, &address, 4);
    }
  }
  const bool laterFragment = f.fragment && !f.firstFragment;
  // 3. an unsent policy is announced with the flow's datagram.
  if (!laterFragment) {
    const DatagramFlowKey key = datagramFlowKey(endpointOf(f, false), endpointOf(f, true), f.protocol);
    DatagramPolicyLockGuard guard;
    DatagramPolicyHandle* handle = nullptr;
    if (datagramPolicyLookup(key, &handle)) {
      DatagramPolicy* p = datagramPolicyOf(handle);
      if (p->state == kDatagramPolicyUnsent) datagramPolicyAnnounce(nullptr, p);
      datagramPolicyRelease(handle);
    }
  }
  const uint32_t bytes = packet.m_network.m_totalSize;
  // 4. DNS answers.
  if (!f.fragment && f.hasPorts && ntohs(f.sourcePort) == kDnsPort &&
      (f.protocol == kIpProtoUdp || f.protocol == kIpProtoTcp)) {
    dnsSnoopClampTtl(packet);
    dnsSnoopParseResponse(packet);
    if (f.protocol == kIpProtoUdp && vpn::proxy::dnsProxyHandleResponse(packet) == kStatusSuccess) {
      ++counters().s_packetsReceived;
      counters().s_bytesReceived += bytes;
      return kStatusSuccess;
    }
  }
  // 5. TCP only in the IP path mode.
  if (f.protocol == kIpProtoTcp && rpcTcpProxyMode() != 1) {
    ++counters().s_recvErrors;
    return kStatusSuccess;
  }
  if (DatagramRelayDelivery deliver = g_delivery.load()) {
    deliver(packet);
  } else {
    vpn::proxy::proxyManagerProcessPacket(packet);
  }
  ++counters().s_packetsReceived;
  counters().s_bytesReceived += bytes;
  return kStatusSuccess;
}

Status rpcDatagramReceive(ClientDevice*, RpcHandlerContext* context) {
  if (context == nullptr || context->header == nullptr) return kStatusFail;
  return rpcDatagramReceiveMessage(const_cast<uint8_t*>(context->header), context->length);
}

Status rpcDatagramReceiveDecoded(uint8_t* message, uint32_t length) {
  if (message == nullptr || length < kRpcHeaderSize) return kStatusFail;
  const uint16_t type = ztnaModeEnabled() ? kMsgZtnaDatagram : kMsgDatagram;
  message[0] = static_cast<uint8_t>(type);
  message[1] = static_cast<uint8_t>(type >> 8);
  return rpcDatagramReceiveMessage(message, length);
}

}  // namespace krv::policy
