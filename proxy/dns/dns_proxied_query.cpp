#include "proxy/dns/dns_proxied_query.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <strings.h>
#include <vector>

#include "net/packet/dns_parser.h"
#include "net/packet/dns_spoof_map.h"
#include "net/routes/adapter_table.h"
#include "services/policy/policy_services.h"
#include "session/rpc/rpc_messages.h"
#include "services/session/session_services.h"
#include "proxy/bridge/proxy_bridge.h"
#include "proxy/dns/dns_answer.h"
#include "proxy/dns/dns_proxy_events.h"
#include "session/dns_servers/dns_proxy_servers.h"
#include "proxy/dns/packet_writer.h"
#include "proxy/flow/flow_entry.h"
#include "proxy/rpc_tcp/rpc_packet_path.h"
#include "proxy/statistics/proxy_statistics.h"
#include "core/clock.h"
#include "core/heap.h"
#include "core/tick_count.h"
#include "eventlog/event_record.h"
#include "base/packet/checksum.h"
#include "base/tlv/tlv_fields.h"

namespace vpn::proxy {

namespace {

constexpr Status kDnsOptPresent = kStatusUnexpectedNextHeader;  // 0x80000025
constexpr uint8_t kDnsOptRecord[11] = {0x00, 0x00, 0x29, 0x04, 0xD0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

uint64_t proxiedNowMs() { return krv::processClock().monotonicMs(); }

std::atomic<DnsProxyAnswerSink> g_answerSink{nullptr};
std::atomic<DnsSpoofAddressMap*> g_spoofMap{nullptr};

// The process-wide IP identification counter, started at the monotonic clock.
uint16_t nextIpIdentification() {
  static std::atomic<uint32_t> counter{static_cast<uint32_t>(proxiedNowMs())};
  return static_cast<uint16_t>(counter.fetch_add(1) + 1);
}

SilSockAddress packetAddress(const PacketInfo& p, bool source) {
  SilSockAddress a{};
  if (p.isIpv4()) {
    a.m_address.ipv4.addr_family = kSilFamilyIpv4;
    std::memcpy(a.m_address.ipv4.addr_b, source ? p.m_network.m_ipv4->s_sourceIp : p.m_network.m_ipv4->s_destIp, 4);
  } else if (p.isIpv6()) {
    a.m_address.ipv6.addr_family = kSilFamilyIpv6;
    std::memcpy(a.m_address.ipv6.addr, source ? p.m_network.m_ipv6->s_sourceIp : p.m_network.m_ipv6->s_destIp, 16);
  } else {
    return a;
  }
  const uint8_t protocol = p.m_transport.m_protocol;
  if ((protocol == kIpProtoUdp || protocol == kIpProtoTcp) && p.m_transport.m_udp != nullptr) {
    silSetPort(&a, packetRead16(source ? &p.m_transport.m_udp->s_sourcePort : &p.m_transport.m_udp->s_destPort));
  }
  return a;
}

// Family, address, scope and port.
bool sameEndpoint(const SilSockAddress& a, const SilSockAddress& b) {
  if (silFamily(a) != silFamily(b)) return false;
  if (silFamily(a) == kSilFamilyIpv4) {
    return a.m_address.ipv4.port == b.m_address.ipv4.port &&
           std::memcmp(a.m_address.ipv4.addr_b, b.m_address.ipv4.addr_b, 4) == 0;
  }
  if (silFamily(a) == kSilFamilyIpv6) {
    return a.m_address.ipv6.port == b.m_address.ipv6.port && a.m_address.ipv6.scope_id == b.m_address.ipv6.scope_id &&
           std::memcmp(a.m_address.ipv6.addr, b.m_address.ipv6.addr, 16) == 0;
  }
  return std::memcmp(&a, &b, sizeof a) == 0;
}

SilSockAddress withPort(const SilAddress& address, uint16_t port) {
  SilSockAddress s{};
  std::memcpy(&s, &address, sizeof address);
  s.m_address.ipv4.port = 0;
  silSetPort(&s, port);
  return s;
}

// The DNS message bytes of a parsed packet.
bool dnsMessage(const DnsPacketInfo& info, const uint8_t** bytes, uint32_t* length) {
  if (info.m_dnsHeader == nullptr) return false;
  *bytes = reinterpret_cast<const uint8_t*>(info.m_dnsHeader);
  *length = info.m_dnsSize;
  return true;
}

uint16_t headerFlags(const DnsPacketInfo& info) { return packetRead16(&info.m_dnsHeader->flags); }

// Writes an IPv4 or IPv6 UDP packet (TTL 112, fresh identification,
// checksums) carrying `dns` plus the optional `tail`; the family of `source`
// decides. The packet length, or 0 when the families are not IP.
uint32_t buildUdpPacket(uint8_t* out, const SilSockAddress& source, const SilSockAddress& destination,
                        const uint8_t* dns, uint32_t length, const uint8_t* tail, uint32_t tailLength) {
  const bool v4 = silFamily(source) == kSilFamilyIpv4;
  const uint32_t ipHeader = v4 ? 20 : 40;
  const uint32_t udpLength = 8 + length + tailLength;
  const uint32_t total = ipHeader + udpLength;
  const bool ports = silIsIpFamily(silFamily(source)) && silIsIpFamily(silFamily(destination));
  std::memset(out, 0, ipHeader + 8);
  if (v4) {
    auto* ip = reinterpret_cast<Ipv4Header*>(out);
    ip->s_versionIhl = 0x45;
    packetWrite16(&ip->s_totalLength, static_cast<uint16_t>(total));
    packetWrite16(&ip->s_identification, nextIpIdentification());
    ip->s_ttl = kDnsProxyPacketTtl;
    ip->s_protocol = kIpProtoUdp;
    std::memcpy(ip->s_sourceIp, source.m_address.ipv4.addr_b, 4);
    std::memcpy(ip->s_destIp, destination.m_address.ipv4.addr_b, 4);
  } else {
    out[0] = 0x60;
    auto* ip = reinterpret_cast<Ipv6Header*>(out);
    packetWrite16(&ip->s_payloadLength, static_cast<uint16_t>(udpLength));
    ip->s_nextHeader = kIpProtoUdp;
    ip->s_hopLimit = kDnsProxyPacketTtl;
    std::memcpy(ip->s_sourceIp, source.m_address.ipv6.addr, 16);
    std::memcpy(ip->s_destIp, destination.m_address.ipv6.addr, 16);
  }
  uint8_t* udp = out + ipHeader;
  packetWrite16(udp, ports ? silNetPort(&source) : 0);
  packetWrite16(udp + 2, ports ? silNetPort(&destination) : 0);
  packetWrite16(udp + 4, static_cast<uint16_t>(udpLength));
  std::memcpy(udp + 8, dns, length);
  if (tailLength) std::memcpy(udp + 8 + length, tail, tailLength);
  uint16_t sum;
  if (v4) {
    auto* ip = reinterpret_cast<Ipv4Header*>(out);
    ip->s_checksum = ipv4HeaderChecksum(ip);
    sum = udpv4Checksum(ip, udp, udp + 8);
  } else {
    sum = udpv6Checksum(out, udp, udp + 8);
  }
  std::memcpy(udp + 6, &sum, 2);
  return total;
}

// Clients whose sent pair is (source, destination).
PendingDnsQuery::ClientPredicate sentPairIs(const SilSockAddress& source, const SilSockAddress& destination) {
  return [source, destination](const DnsQueryClient& c) {
    return sameEndpoint(c.sentSource, source) && sameEndpoint(c.sentDestination, destination);
  };
}

void reportAddressing(const DnsQueryClient& c) {
  const bool sourceChanged = !sameEndpoint(c.sentSource, c.querySource);
  const bool destinationChanged = !sameEndpoint(c.sentDestination, c.queryDestination);
  const uint16_t id = static_cast<uint16_t>(c.dnsId);
  if (sourceChanged && destinationChanged) {
    krv::evt::report(EV_DNSPROXY_CLIENT_BOTH, kEvtLevelDebug, c.serial, id, c.generation, c.linkFlag, c.querySource,
                     c.queryDestination, c.sentSource, c.sentDestination);
  } else if (destinationChanged) {
    krv::evt::report(EV_DNSPROXY_CLIENT_DESTINATION, kEvtLevelDebug, c.serial, id, c.generation, c.linkFlag,
                     c.querySource, c.queryDestination, c.sentDestination);
  } else if (sourceChanged) {
    krv::evt::report(EV_DNSPROXY_CLIENT_SOURCE, kEvtLevelDebug, c.serial, id, c.generation, c.linkFlag, c.querySource,
                     c.queryDestination, c.sentSource);
  } else {
    krv::evt::report(EV_DNSPROXY_CLIENT_SAME, kEvtLevelDebug, c.serial, id, c.generation, c.linkFlag, c.querySource,
                     c.queryDestination);
  }
}

// Sends one client's answer and frees it.
void answerClient(std::unique_ptr<DnsQueryClient> client, const uint8_t* dns, uint32_t length, uint32_t answers,
                  uint32_t rcode) {
  if (auto servers = dnsProxyGetServers()) servers->noteAnswer(client->sentDestination);
  krv::evt::report(EV_DNSPROXY_ANSWER, kEvtLevelDebug, client->serial, client->querySource, answers, rcode);
  dnsProxyWriteAnswer(client->querySource, client->queryDestination, dns, length);
}

// Delivers a datagram reply (its parsed view) to the pending query.
void deliverReply(PendingDnsQuery& pending, const DnsPacketInfo& reply, const SilSockAddress& replyDestination,
                  const SilSockAddress& replySource) {
  const uint16_t flags = headerFlags(reply);
  const uint32_t rcode = dnsRcode(flags);
  const uint32_t answers = packetRead16(&reply.m_dnsHeader->ancount);
  const auto match = sentPairIs(replyDestination, replySource);

  std::shared_ptr<OwnedPacketCopy> saved;
  bool retry = false;
  OwnedPacketCopy retryQuery;
  SilSockAddress retrySource{}, retryDestination{};
  DnsQueryClient retryView;
  pending.withClient(match, [&](DnsQueryClient& c) {
    if (rcode != 0) {
      if (c.ednsRetried && c.truncatedReply && c.truncatedReply->valid) saved = c.truncatedReply;
    } else if ((flags & kDnsFlagTruncated) != 0 && !c.ednsRetried) {
      auto copy = std::make_shared<OwnedPacketCopy>();
      if (copy->copyFrom(reply) == kStatusSuccess && c.queryCopy.valid) {
        c.truncatedReply = copy;
        c.ednsRetried = 1;
        retry = true;
        retryQuery.copyFrom(c.queryCopy.packet);
        retrySource = c.sentSource;
        retryDestination = c.sentDestination;
        retryView.serial = c.serial;
        retryView.dnsId = c.dnsId;
        retryView.generation = c.generation;
        retryView.linkFlag = c.linkFlag;
        retryView.querySource = c.querySource;
        retryView.queryDestination = c.queryDestination;
        retryView.sentSource = c.sentSource;
        retryView.sentDestination = c.sentDestination;
      }
    }
  });
  if (saved) {
    DnsPacketInfo savedView;
    if (packetInfoParseFrom(savedView, saved->packet) == kStatusSuccess && savedView.m_dnsHeader != nullptr) {
      deliverReply(pending, savedView, replyDestination, replySource);
    }
    return;
  }
  if (retry && retryQuery.valid &&
      dnsProxySendQueryDatagram(retrySource, retryDestination, retryQuery.packet, pending.serial, true) ==
          kStatusSuccess) {
    krv::evt::report(EV_DNSPROXY_ANSWER, kEvtLevelDebug, pending.serial, retryView.querySource, answers, rcode);
    krv::evt::report(EV_DNSPROXY_EDNS_RETRY, kEvtLevelDebug, retryDestination);
    reportAddressing(retryView);
    pending.lastSent.store(proxiedNowMs());
    pending.sendCount.fetch_add(1);
    return;
  }
  const uint8_t* dns = nullptr;
  uint32_t length = 0;
  if (!dnsMessage(reply, &dns, &length)) return;
  const auto any = [](const DnsQueryClient&) { return true; };
  while (auto client = rcode == 0 ? pending.takeClient(any) : pending.takeClient(match)) {
    answerClient(std::move(client), dns, length, answers, rcode);
  }
}

// Drops the caller's reference and, when no client is left, the table's.
void finishPending(PendingQueryRef& ref) {
  if (ref->clientCount() == 0) pendingQueryTableRemove(ref.get());
  ref.reset();
}

void reportQueryFailed(const DnsPacketInfo& view, const DnsQuestion& q, uint32_t generation,
                       const SilSockAddress& source, const SilSockAddress& destination, uint64_t linkFlag,
                       Status status) {
  krv::evt::report(EV_DNSPROXY_QUERY_FAILED, kEvtLevelDebug, packetRead16(&view.m_dnsHeader->id), dnsTypeName(q.qtype),
                   q.qname.text, generation, destination, source, linkFlag, static_cast<uint32_t>(status));
}

// --- the connector-mode work item ------------------------------------------------------

struct QueryWork {
  RequestBlock block;
  uint32_t generation;
  uint64_t linkFlag;
  DnsRouteInfo route;
  OwnedPacketCopy* query;
};

Status dnsProxyQueryWork(void* context, Status) {
  auto* work = static_cast<QueryWork*>(context);
  if (vpnGetConnectionState() == kVpnConnected) {
    dnsProxyHandleQuery(work->query->packet, work->generation, work->linkFlag, &work->route);
  }
  delete work->query;
  work->~QueryWork();
  heapFree(work);
  return kStatusSuccess;
}

Status dnsProxyDatagramComplete(void* context, Status status) {
  auto* request = static_cast<RequestBlock*>(context);
  if (status == kRpcDatagramExpired) {
    uint32_t serial = 0;
    std::memcpy(&serial, rpcDatagramContext(request), sizeof serial);
    krv::evt::report(EV_DNSPROXY_DATAGRAM_TIMEOUT, kEvtLevelDebug, serial);
  }
  return pktFreeChain(request);
}

// A TLV field list walk with every length checked; false for a malformed list.
template <class Fn>
bool walkTlv(const uint8_t* p, uint32_t length, Fn fn) {
  uint32_t at = 0;
  while (at < length) {
    if (length - at < 4) return false;
    const uint16_t id = static_cast<uint16_t>(p[at] | (p[at + 1] << 8));
    const uint16_t n = static_cast<uint16_t>(p[at + 2] | (p[at + 3] << 8));
    if (length - at - 4 < n) return false;
    if (!fn(id, p + at + 4, n)) return true;
    at += 4 + n;
  }
  return true;
}

uint32_t tlvU32(const uint8_t* v, uint16_t n) {
  if (n != 4) return 0;
  uint32_t x;
  std::memcpy(&x, v, 4);
  return x;
}

struct AnswerRecordView {
  std::string name;
  uint32_t type = 0;
  uint32_t ttl = 0;
  const uint8_t* address = nullptr;
  uint16_t addressLength = 0;
  const uint8_t* data = nullptr;
  uint16_t dataLength = 0;
};

bool readAnswerRecord(const uint8_t* v, uint16_t n, AnswerRecordView* out) {
  bool nameSeen = false;
  const bool ok = walkTlv(v, n, [&](uint16_t id, const uint8_t* value, uint16_t length) {
    switch (id) {
      case kDnsTlvRecordName:
        if (!nameSeen) {
          out->name.assign(reinterpret_cast<const char*>(value), strnlen(reinterpret_cast<const char*>(value), length));
          nameSeen = true;
        }
        break;
      case kDnsTlvRecordType: out->type = tlvU32(value, length); break;
      case kDnsTlvRecordTtl: out->ttl = tlvU32(value, length); break;
      case kDnsTlvRecordAddress:
        out->address = value;
        out->addressLength = length;
        break;
      case kDnsTlvRecordData:
        out->data = value;
        out->dataLength = length;
        break;
      default: break;
    }
    return true;
  });
  // A record is usable when its answer address is empty or as long as its data.
  return ok && (out->addressLength == 0 || out->addressLength == out->dataLength);
}

}  // namespace

void setDnsProxyAnswerSink(DnsProxyAnswerSink sink) { g_answerSink.store(sink); }

void setDnsProxySpoofMap(DnsSpoofAddressMap* map) { g_spoofMap.store(map); }

// --- datagram mode ---------------------------------------------------------------------

Status dnsProxySendQueryDatagram(const SilSockAddress& sentSource, const SilSockAddress& sentDestination,
                                 const PacketInfo& query, uint32_t serial, bool ednsRetry) {
  DnsPacketInfo view;
  if (packetInfoParseFrom(view, query) != kStatusSuccess || view.m_dnsHeader == nullptr) return kStatusCheckFailed;
  const uint8_t* dns = nullptr;
  uint32_t length = 0;
  dnsMessage(view, &dns, &length);
  const DnsResourceRecord opt = dnsFindAdditional(view, kDnsTypeOpt);
  const bool hasOpt = opt.status == kStatusSuccess;
  if (hasOpt && ednsRetry) return kDnsOptPresent;
  const uint32_t tail = ednsRetry ? sizeof kDnsOptRecord : 0;
  const bool v4 = silFamily(sentSource) == kSilFamilyIpv4;
  const uint32_t packetLength = (v4 ? 20 : 40) + 8 + length + tail;
  std::vector<uint8_t> packet;
  packet.resize(packetLength);
  buildUdpPacket(packet.data(), sentSource, sentDestination, dns, length, ednsRetry ? kDnsOptRecord : nullptr, tail);
  uint8_t* message = packet.data() + (v4 ? 28 : 48);
  bool resum = false;
  if (ednsRetry) {
    packetWrite16(message + 10, static_cast<uint16_t>(packetRead16(message + 10) + 1));
    resum = true;
  } else if (hasOpt) {
    const uint32_t classAt = opt.rdataOffset - 8 - view.m_dnsOffset;
    if (classAt + 2 <= length && (packetRead16(message + classAt) & 0x7FFF) > kDnsEdnsPayloadSize) {
      packetWrite16(message + classAt,
                    static_cast<uint16_t>((packetRead16(message + classAt) & 0x8000) | kDnsEdnsPayloadSize));
      resum = true;
    }
  }
  if (resum) {
    uint8_t* udp = packet.data() + (v4 ? 20 : 40);
    std::memset(udp + 6, 0, 2);
    const uint16_t sum = v4 ? udpv4Checksum(packet.data(), udp, udp + 8) : udpv6Checksum(packet.data(), udp, udp + 8);
    std::memcpy(udp + 6, &sum, 2);
  }
  portPolicyDropBlock(&sentSource);
  uint32_t limit = clientDatagramTimeLimitMs();
  if (clientShortTimeLimit() && (limit == 0 || limit > kDnsShortTimeLimitMs)) limit = kDnsShortTimeLimitMs;
  RequestBlock* request = rpcAllocDatagram(kRpcMsgDatagram, nullptr, 0, packet.data(), packetLength, 1, nullptr, nullptr);
  if (request == nullptr) return kStatusNoMemory;
  request->completion = dnsProxyDatagramComplete;
  request->completionContext = request;
  std::memcpy(rpcDatagramContext(request), &serial, sizeof serial);
  if (limit != 0) request->deadline = getTickCountMs() + limit;
  return rpcQueueDatagram(request);
}

bool dnsProxyIsOwnDatagram(const RequestBlock* request) {
  return request != nullptr && request->completion == dnsProxyDatagramComplete;
}

void dnsProxyWriteAnswer(const SilSockAddress& querySource, const SilSockAddress& queryDestination,
                         const uint8_t* dns, uint32_t length) {
  if (!silIsIpFamily(silFamily(queryDestination))) return;
  const uint32_t size = (silFamily(queryDestination) == kSilFamilyIpv4 ? 20 : 40) + 8 + length;
  std::vector<uint8_t> packet(size);
  buildUdpPacket(packet.data(), queryDestination, querySource, dns, length, nullptr, 0);
  PacketInfo parsed;
  if (packetParse(parsed, PacketBuffer{packet.data(), 0, size}, kIfTypeIp) != kStatusSuccess) return;
  if (DnsProxyAnswerSink sink = g_answerSink.load()) {
    sink(parsed);
  } else {
    proxyManagerProcessPacket(parsed);
  }
}

// --- queries ---------------------------------------------------------------------------

uint32_t dnsProxyHandleQuery(const PacketInfo& query, uint32_t generation, uint64_t linkFlag,
                             const DnsRouteInfo* route) {
  const uint32_t connectorMode = dnsConnectorModeEnabled() ? 1 : 0;
  DnsPacketInfo view;
  const Status parsed = packetInfoParseFrom(view, query);
  pendingQueryPurgeExpired();
  if (parsed != kStatusSuccess || view.m_dnsHeader == nullptr) return connectorMode;
  const uint8_t byte2 = reinterpret_cast<const uint8_t*>(view.m_dnsHeader)[2];
  if ((byte2 & 0xF8) != 0 || packetRead16(&view.m_dnsHeader->qdcount) == 0) return connectorMode;
  const DnsQuestion question = dnsQuestionAt(view, 0);
  if (question.status != kStatusSuccess) return connectorMode;

  const SilSockAddress source = packetAddress(view, true);
  const SilSockAddress destination = packetAddress(view, false);
  const uint16_t id = packetRead16(&view.m_dnsHeader->id);
  const uint64_t key = dnsQueryKey(id, silNetPort(&source), question.qtype);

  PendingQueryRef ref(pendingQueryTableFind(key));
  bool created = false;
  if (!ref) {
    auto entry = std::unique_ptr<PendingDnsQuery>(new (std::nothrow) PendingDnsQuery(key, question.qname.text, route));
    if (!entry) return 1;
    entry->qclass = dnsQuestionClass(question);
    PendingQueryNode* node = nullptr;
    const Status added = pendingQueryTableAdd(key, entry, &node);
    if (added == kStatusBusy) {
      // As many queries pending as the table holds: the application hears
      // at once instead of waiting for a time-out.
      proxyStatistics().bounds.s_dnsQueriesRefused.fetch_add(1);
      dnsProxyAnswerRefused(query);
    }
    if (added != kStatusSuccess) return 1;
    ref.reset(node);
    created = true;
  }
  PendingDnsQuery& pending = *ref.operator->();

  Status status = kStatusSuccess;
  SilSockAddress sentSource{}, sentDestination{};
  const auto queryPair = [&](const DnsQueryClient& c) {
    return sameEndpoint(c.querySource, source) && sameEndpoint(c.queryDestination, destination);
  };
  DnsQueryClient view_{};
  bool known = pending.withClient(queryPair, [&](DnsQueryClient& c) {
    c.queryCopy.copyFrom(query);
    sentSource = c.sentSource;
    sentDestination = c.sentDestination;
    view_.serial = c.serial;
    view_.dnsId = c.dnsId;
    view_.generation = c.generation;
    view_.linkFlag = c.linkFlag;
    view_.querySource = c.querySource;
    view_.queryDestination = c.queryDestination;
    view_.sentSource = c.sentSource;
    view_.sentDestination = c.sentDestination;
  });
  if (!known) {
    // Where the query goes: a DNS proxy server, and from a virtual address.
    auto servers = dnsProxyGetServers();
    sentDestination = destination;
    sentSource = source;
    if (!servers) {
      status = kStatusNotInitialized;
    } else if (!servers->contains(destination)) {
      if (servers->count == 0) {
        status = kStatusNotFound;
      } else {
        const uint32_t index = pending.serverIndex < servers->count ? pending.serverIndex : 0;
        sentDestination = withPort(servers->servers[index].address, kDnsServerPort);
      }
    }
    if (status == kStatusSuccess &&
        (!vpnIsVirtualAddress(&source) || silFamily(sentDestination) != silFamily(source))) {
      SilAddress virtualAddress{};
      status = vpnGetVirtualAddress(silFamily(sentDestination), &virtualAddress, 0);
      if (status == kStatusSuccess) {
        const bool ip = silIsIpFamily(silFamily(source)) && silIsIpFamily(silFamily(sentDestination));
        sentSource = withPort(virtualAddress, ip ? silNetPort(&source) : 0);
      }
    }
    DnsQueryClient* client = nullptr;
    if (status == kStatusSuccess) status = pending.addClient(generation, linkFlag, source, destination, &client);
    if (status == kStatusSuccess) {
      pending.withClient([client](const DnsQueryClient& c) { return &c == client; }, [&](DnsQueryClient& c) {
        c.sentSource = sentSource;
        c.sentDestination = sentDestination;
        c.queryCopy.copyFrom(query);
        view_ = DnsQueryClient{};
        view_.serial = c.serial;
        view_.dnsId = c.dnsId;
        view_.generation = c.generation;
        view_.linkFlag = c.linkFlag;
        view_.querySource = c.querySource;
        view_.queryDestination = c.queryDestination;
        view_.sentSource = c.sentSource;
        view_.sentDestination = c.sentDestination;
      });
    }
  }
  if (status == kStatusSuccess) {
    reportAddressing(view_);
    if (connectorMode == 0) {
      status = dnsProxySendQueryDatagram(sentSource, sentDestination, query, pending.serial, false);
    } else if (created) {
      dnsProxySendRpcQuery(question.qtype, question.qname.text, pending);
    }
  }
  if (status != kStatusSuccess) {
    reportQueryFailed(view, question, generation, source, destination, linkFlag, status);
    if (!known) {
      pending.takeClient([&](const DnsQueryClient& c) {
        return sameEndpoint(c.querySource, source) && sameEndpoint(c.queryDestination, destination);
      });
    }
    if (created) pendingQueryTableRemove(ref.get());
    return 1;
  }
  pending.lastSent.store(proxiedNowMs());
  pending.sendCount.fetch_add(1);
  return 1;
}

Status dnsProxyQueueQuery(uint32_t generation, uint64_t linkFlag, const PacketInfo& query, const DnsRouteInfo& route) {
  auto* copy = new (std::nothrow) OwnedPacketCopy;
  if (copy == nullptr) return kStatusNoMemory;
  if (copy->copyFrom(query) != kStatusSuccess || !copy->valid) {
    delete copy;
    return kStatusCheckFailed;
  }
  void* memory = heapAlloc(fastHeap(), 256, 0);
  if (memory == nullptr) {
    delete copy;
    return kStatusNoMemory;
  }
  static_assert(sizeof(QueryWork) <= 256);
  auto* work = new (memory) QueryWork{};
  work->generation = generation;
  work->linkFlag = linkFlag;
  work->route = route;
  work->query = copy;
  work->block.requestCode = kDnsProxyQueryWorkCode;
  work->block.completion = dnsProxyQueryWork;
  work->block.completionContext = work;
  const Status st = rpcQueueRequest(&work->block, 0);
  if (st != kStatusSuccess) {
    delete copy;
    work->~QueryWork();
    heapFree(memory);
  }
  return st;
}

void dnsProxyRouteQuery(const std::shared_ptr<FlowEntry>& flow, const PacketInfo& query) {
  DnsRouteInfo route{};
  if (flow) {
    FlowLockGuard guard(*flow);
    std::memcpy(route.first, flow->routeVerdict.applicationGroup, 16);
    std::memcpy(route.second, flow->verdict.connectorGroup, 16);
  }
  uint16_t index = 0;
  if (flow && getConnectorGroupIndex(route.second, &index, false) == kStatusSuccess) {
    route.groupIndex = index;
    if (dnsProxyQueueQuery(adapterTableGeneration(), 0, query, route) == kStatusSuccess) return;
  }
  dnsProxyAnswerRefused(query);
}

// --- replies ---------------------------------------------------------------------------

Status dnsProxyHandleResponse(const PacketInfo& reply) {
  DnsPacketInfo view;
  if (packetInfoParseFrom(view, reply) != kStatusSuccess || view.m_dnsHeader == nullptr) return kStatusWouldBlock;
  const uint8_t byte2 = reinterpret_cast<const uint8_t*>(view.m_dnsHeader)[2];
  if ((byte2 & 0xF8) != 0x80 || packetRead16(&view.m_dnsHeader->qdcount) == 0) return kStatusWouldBlock;
  const DnsQuestion question = dnsQuestionAt(view, 0);
  if (question.status != kStatusSuccess) return kStatusWouldBlock;
  const SilSockAddress replySource = packetAddress(view, true);
  const SilSockAddress replyDestination = packetAddress(view, false);
  const uint16_t id = packetRead16(&view.m_dnsHeader->id);
  const uint64_t key = dnsQueryKey(id, silNetPort(&replyDestination), question.qtype);
  PendingQueryRef ref(pendingQueryTableFind(key));
  // The reply must also repeat the question: its name (in any case) and class.
  if (!ref || strcasecmp(ref->name, question.qname.text) != 0 || ref->qclass != dnsQuestionClass(question)) {
    krv::evt::report(EV_DNSPROXY_REPLY_UNMATCHED, kEvtLevelDebug, id, dnsTypeName(question.qtype), question.qname.text,
                     uint32_t{dnsRcode(headerFlags(view))}, replyDestination, replySource);
    return kStatusNotFound;  // not a proxied query's: the caller delivers it
  }
  deliverReply(*ref.operator->(), view, replyDestination, replySource);
  finishPending(ref);
  return kStatusSuccess;
}

// --- connector mode --------------------------------------------------------------------

Status dnsProxySendRpcQuery(uint32_t type, const char* name, const PendingDnsQuery& pending) {
  const uint64_t key = pending.key;
  const uint32_t group = pending.route.groupIndex;
  const uint64_t nameLength = std::strlen(name ? name : "") + 1;
  uint64_t size = 0;
  tlvEncodeFields(nullptr, 0, &size, uint32_t{kDnsTlvKey}, uint64_t{8}, &key, uint32_t{kDnsTlvFirstId}, uint64_t{16},
                  pending.route.first, uint32_t{kDnsTlvSecondId}, uint64_t{16}, pending.route.second,
                  uint32_t{kDnsTlvGroupIndex}, uint64_t{4}, &group, uint32_t{kDnsTlvName}, nameLength,
                  name ? name : "", uint32_t{kDnsTlvType}, uint64_t{4}, &type, uint32_t{kTlvAnyIdentifier});
  if (size == 0 || size > 0xFFFF) return kStatusFail;
  uint8_t* payload = nullptr;
  RequestBlock* message = rpcAllocMessage(nullptr, &payload, static_cast<uint32_t>(size), 0, 0, kRpcMsgDnsQuery, 0,
                                          rpcNextSequence(), 1);
  if (message == nullptr || payload == nullptr) return kStatusFail;
  uint64_t written = 0;
  if (tlvEncodeFields(payload, size, &written, uint32_t{kDnsTlvKey}, uint64_t{8}, &key, uint32_t{kDnsTlvFirstId},
                      uint64_t{16}, pending.route.first, uint32_t{kDnsTlvSecondId}, uint64_t{16}, pending.route.second,
                      uint32_t{kDnsTlvGroupIndex}, uint64_t{4}, &group, uint32_t{kDnsTlvName}, nameLength,
                      name ? name : "", uint32_t{kDnsTlvType}, uint64_t{4}, &type,
                      uint32_t{kTlvAnyIdentifier}) != kStatusSuccess) {
    pktFreeChain(message);
    return kStatusFail;
  }
  if (rpcSendMessage(message, 1) != kStatusSuccess) {
    pktFreeChain(message);
    return kStatusFail;
  }
  return kStatusSuccess;
}

Status dnsProxyRpcResponseHandler(const uint8_t* body, uint32_t length) {
  if (body == nullptr && length != 0) return kStatusSuccess;
  if (!walkTlv(body, length, [](uint16_t, const uint8_t*, uint16_t) { return true; })) return kStatusSuccess;
  uint64_t key = 0;
  uint8_t rcode = 0;
  std::vector<AnswerRecordView> records;
  bool usable = true;
  walkTlv(body, length, [&](uint16_t id, const uint8_t* v, uint16_t n) {
    if (id == kDnsTlvKey && n == 8) std::memcpy(&key, v, 8);
    if (id == kDnsTlvRcode && n == 1) rcode = v[0] < 16 ? v[0] : 0;
    if (id == kDnsTlvRecord) {
      AnswerRecordView r;
      if (!readAnswerRecord(v, n, &r)) usable = false;
      records.push_back(std::move(r));
    }
    return true;
  });
  PendingQueryRef ref(pendingQueryTableFind(key));
  if (!ref) {
    krv::evt::report(EV_DNSPROXY_REPLY_UNMATCHED, kEvtLevelDebug, dnsQueryKeyId(key),
                     dnsTypeName(dnsQueryKeyType(key)), "", uint32_t{rcode}, SilSockAddress{}, SilSockAddress{});
    return kStatusSuccess;
  }
  if (!usable) return kStatusSuccess;  // the clients keep waiting
  PendingDnsQuery& pending = *ref.operator->();
  SilAddress v6{};
  const bool haveIpv6 = vpnGetVirtualAddress(kSilFamilyIpv6, &v6, 0) == kStatusSuccess;
  const auto skipped = [&](const AnswerRecordView& r) { return r.type == kDnsTypeAaaa && !haveIpv6; };

  // First pass: the size and the answer count.
  uint32_t nameLength = 0;
  if (dnsEncodedNameLength(pending.name, &nameLength) != kStatusSuccess) return kStatusSuccess;
  uint64_t size = 12 + nameLength + 4;
  uint16_t count = 0;
  for (const AnswerRecordView& r : records) {
    if (skipped(r)) continue;
    uint32_t owner = 0;
    if (dnsEncodedNameLength(r.name.c_str(), &owner) != kStatusSuccess) return kStatusSuccess;
    size += owner + 10 + r.dataLength;
    ++count;
  }
  if (size > 0xFFFF) return kStatusSuccess;

  // Second pass: the message.
  PacketWriter w(size);
  w.appendU16(dnsQueryKeyId(key));
  w.appendU8(0x80);
  w.appendU8(rcode);
  w.appendU16(1);
  w.appendU16(count);
  w.appendU32(0);
  w.appendName(pending.name);
  w.appendU16(dnsQueryKeyType(key));
  w.appendU16(kDnsClassIn);
  DnsSnoopContext snoop{};
  bool snooping = false;
  for (const AnswerRecordView& r : records) {
    if (skipped(r)) continue;
    w.appendName(r.name.c_str());
    w.appendU16(static_cast<uint16_t>(r.type));
    w.appendU16(kDnsClassIn);
    w.appendU32(r.ttl);
    w.appendU16(r.dataLength);
    const bool address = r.type == kDnsTypeA || r.type == kDnsTypeAaaa;
    uint8_t answerAddress[16] = {};
    if (address && r.addressLength != 0 && r.addressLength <= sizeof answerAddress) {
      std::memcpy(answerAddress, r.address, r.addressLength);
      DnsSpoofAddressMap* spoof = g_spoofMap.load();
      if (spoof != nullptr && r.type == kDnsTypeA && r.addressLength == 4) {
        uint32_t value;
        std::memcpy(&value, answerAddress, 4);
        if (spoof->mapAddress(value)) std::memcpy(answerAddress, &value, 4);
      }
      w.append(answerAddress, r.addressLength);
    } else {
      w.append(r.data, r.dataLength);
    }
    const uint16_t wanted = r.type == kDnsTypeA ? 4 : 16;
    if (address && r.addressLength == wanted) {
      if (!snooping) {
        dnsSnoopBegin(&snoop, pending.name, dnsQueryKeyId(key), pending.route.groupIndex, 0);
        snooping = true;
      }
      SilAddress answer{}, recorded{};
      const uint16_t family = r.type == kDnsTypeA ? kSilFamilyIpv4 : kSilFamilyIpv6;
      answer.m_address.head.addr_family = recorded.m_address.head.addr_family = family;
      std::memcpy(answer.m_address.ipv6.addr, answerAddress, wanted);
      std::memcpy(recorded.m_address.ipv6.addr, r.data, wanted);
      dnsSnoopAddAddress(&snoop, r.ttl, &answer, &recorded);
    }
  }
  if (snooping) dnsSnoopEnd(&snoop);
  if (w.status() != kStatusSuccess) return kStatusSuccess;
  const auto any = [](const DnsQueryClient&) { return true; };
  while (auto client = pending.takeClient(any)) {
    answerClient(std::move(client), w.data(), static_cast<uint32_t>(w.used()), count, rcode);
  }
  pendingQueryTableRemove(ref.get());
  return kStatusSuccess;
}

namespace {

void routeFromPacketPath(const std::shared_ptr<FlowEntry>& flow, const PacketInfo& query) {
  dnsProxyRouteQuery(flow, query);
}

Status dnsAnswerMessage(ClientDevice*, RpcHandlerContext* context) {
  if (context == nullptr || context->header == nullptr || context->length < kRpcHeaderSize) return kStatusSuccess;
  const RpcMessageHeader h = rpcReadHeader(context->header);
  const uint32_t length = std::min<uint32_t>(h.length, context->length - kRpcHeaderSize);
  return dnsProxyRpcResponseHandler(context->header + kRpcHeaderSize, length);
}

}  // namespace

void dnsProxyInstall() {
  dnsProxyInstallQueryPolicy();
  setRpcDnsRouter(&routeFromPacketPath);
  rpcSetClientHandler(kRpcMsgDnsAnswer, RpcMessageHandlerEntry{dnsAnswerMessage, nullptr});
}

}  // namespace vpn::proxy
