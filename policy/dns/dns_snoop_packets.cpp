// DNS snooping's packet paths: the TTL clamp of answers delivered to the
// device, the recording of their answer addresses (DNS, SVCB/HTTPS hints,
// mDNS) and of the answering endpoint's question name. DNS data is read only
// through the packet parser's question and answer accessors; a record that
// does not parse ends the walk and keeps what was recorded before it.
#include <cctype>
#include <cstring>

#include "net/packet/dns_parser.h"
#include "policy/dns/dns_snoop.h"
#include "policy/dns/dns_snoop_tables.h"
#include "base/packet/checksum.h"

namespace krv::policy {

namespace {

constexpr uint16_t kDnsSnoopPort = 53;
constexpr uint16_t kDnsSnoopMdnsPort = 5353;
constexpr uint16_t kDnsSnoopLlmnrPort = 5355;
constexpr uint16_t kSvcParamIpv4Hint = 4;
constexpr uint16_t kSvcParamIpv6Hint = 6;

// The common gate of the clamp and the parse: a clean parse, a response with
// opcode 0 and RCODE 0, at least one answer, and a first answer that parses.
bool dnsSnoopIsCleanAnswer(const DnsPacketInfo& dns) {
  if (dns.m_status != kStatusSuccess || dns.m_dnsStatus != kStatusSuccess || dns.m_dnsHeader == nullptr) return false;
  const uint16_t flags = packetRead16(&dns.m_dnsHeader->flags);
  if (!(flags & kDnsFlagResponse) || dnsOpcode(flags) != kDnsOpcodeQuery || dnsRcode(flags) != 0) return false;
  if (packetRead16(&dns.m_dnsHeader->ancount) == 0) return false;
  return dnsAnswerAt(dns, 0).status == kStatusSuccess;
}

uint16_t dnsSnoopSourcePort(const PacketInfo& p) {
  return p.m_transport.m_udp ? packetRead16(&p.m_transport.m_udp->s_sourcePort) : 0;
}
uint16_t dnsSnoopDestPort(const PacketInfo& p) {
  return p.m_transport.m_udp ? packetRead16(&p.m_transport.m_udp->s_destPort) : 0;
}
bool dnsSnoopIsUdpOrTcp(const PacketInfo& p) {
  return (p.m_transport.m_protocol == kIpProtoUdp || p.m_transport.m_protocol == kIpProtoTcp) &&
         p.m_transport.m_udp != nullptr;
}

// Rewrites one TTL field and corrects the transport checksum for it.
void dnsSnoopWriteTtl(const DnsPacketInfo& dns, uint8_t* field, uint32_t ttl) {
  uint8_t old[4];
  std::memcpy(old, field, 4);
  const uint8_t be[4] = {static_cast<uint8_t>(ttl >> 24), static_cast<uint8_t>(ttl >> 16),
                         static_cast<uint8_t>(ttl >> 8), static_cast<uint8_t>(ttl)};
  std::memcpy(field, be, 4);
  if (!dnsSnoopIsUdpOrTcp(dns)) return;
  uint8_t* checksum = packetChecksumField(dns);
  if (checksum == nullptr) return;
  const bool udp = dns.m_transport.m_protocol == kIpProtoUdp;
  if (udp && dns.isIpv4()) {
    checksum[0] = checksum[1] = 0;  // IPv4 UDP goes without a checksum
    return;
  }
  const uint16_t current = packetRead16(checksum);
  if (udp && current == 0) return;
  // Words count from the transport header; an odd field offset is adjusted
  // over the three words that cover it.
  const auto* segment = reinterpret_cast<const uint8_t*>(dns.m_transport.m_udp);
  const size_t offset = static_cast<size_t>(field - segment);
  ChecksumChange change{};
  uint8_t before[6], after[6];
  if (offset % 2 == 0) {
    change = ChecksumChange{field, old, 2};
  } else {
    std::memcpy(after, field - 1, 6);
    std::memcpy(before, field - 1, 6);
    std::memcpy(before + 1, old, 4);
    change = ChecksumChange{after, before, 3};
  }
  // checksumAdjust works on the words as they lie in the packet, so the
  // stored field is handed over as is.
  uint16_t stored;
  std::memcpy(&stored, checksum, 2);
  const uint16_t adjusted = checksumAdjust(stored, &change, 1);
  std::memcpy(checksum, &adjusted, 2);
  if (udp && adjusted == 0) checksum[0] = checksum[1] = 0xFF;  // 0 means "no checksum" for UDP
}

bool dnsSnoopEndsWithLocal(const char* name) {
  const size_t n = std::strlen(name);
  if (n < 7) return false;
  const char* tail = name + n - 6;
  const char* local = ".local";
  for (int i = 0; i < 6; ++i) {
    if (std::tolower(static_cast<unsigned char>(tail[i])) != local[i]) return false;
  }
  return true;
}

}  // namespace

void DnsSnoopCache::clampTtl(const PacketInfo& packet) {
  DnsPacketInfo dns;
  if (packetInfoParseFrom(dns, packet) != kStatusSuccess || !dnsSnoopIsCleanAnswer(dns)) return;
  const uint32_t answers = packetRead16(&dns.m_dnsHeader->ancount);
  uint32_t m = kDnsSnoopTtlCap;
  for (uint32_t i = 0; i < answers; ++i) {
    const DnsResourceRecord r = dnsAnswerAt(dns, i);
    if (r.status != kStatusSuccess) break;
    if (r.ttl < m) m = r.ttl;
  }
  uint8_t* const end = dns.m_pktBuf.data + dns.m_pktBuf.totalSize;
  for (uint32_t i = 0; i < answers; ++i) {
    const DnsResourceRecord r = dnsAnswerAt(dns, i);
    if (r.status != kStatusSuccess) break;
    if (r.ttl == m || r.rdataOffset < 6) continue;
    uint8_t* field = dns.m_pktBuf.data + r.rdataOffset - 6;
    if (field + 4 > end) break;
    dnsSnoopWriteTtl(dns, field, m);
  }
}

void DnsSnoopCache::parseResponse(const PacketInfo& packet) {
  DnsPacketInfo dns;
  if (packetInfoParseFrom(dns, packet) != kStatusSuccess || !dnsSnoopIsCleanAnswer(dns)) return;
  const uint16_t id = packetRead16(&dns.m_dnsHeader->id);
  const uint32_t answers = packetRead16(&dns.m_dnsHeader->ancount);
  const uint16_t source = dnsSnoopSourcePort(dns), dest = dnsSnoopDestPort(dns);

  if (dnsSnoopIsUdpOrTcp(dns) && (source == kDnsSnoopPort || dest == kDnsSnoopPort) &&
      packetRead16(&dns.m_dnsHeader->qdcount) != 0) {
    const DnsQuestion q = dnsQuestionAt(dns, 0);
    if (q.status != kStatusSuccess) return;
    DnsSnoopContext context;
    begin(&context, q.qname.text, id, 0, 1);
    for (uint32_t i = 0; i < answers; ++i) {
      DnsResourceRecord r = dnsAnswerAt(dns, i);
      if (r.status != kStatusSuccess) break;
      if (r.type == kDnsTypeA || r.type == kDnsTypeAaaa) {
        addAddress(&context, r.ttl, &r.rdaddr, &r.rdaddr);
      } else if (r.type == kDnsTypeSvcb || r.type == kDnsTypeHttps) {
        PacketBuffer cursor = r.svcParams;
        for (SvcParam p = svcbFirstParam(cursor); p.key != 0xFFFF && p.value != nullptr; p = svcbNextParam(cursor)) {
          const uint32_t size = p.key == kSvcParamIpv4Hint ? 4 : p.key == kSvcParamIpv6Hint ? 16 : 0;
          for (uint32_t at = 0; size != 0 && at + size <= p.length; at += size) {
            SilAddress a{};
            if (size == 4) {
              a.m_address.ipv4.addr_family = kSilFamilyIpv4;
              std::memcpy(a.m_address.ipv4.addr_b, p.value + at, 4);
            } else {
              a.m_address.ipv6.addr_family = kSilFamilyIpv6;
              std::memcpy(a.m_address.ipv6.addr, p.value + at, 16);
            }
            addAddress(&context, r.ttl, &a, &a);
          }
        }
      }
    }
    end(&context);
    return;
  }

  if (dns.m_transport.m_protocol == kIpProtoUdp && source == kDnsSnoopMdnsPort && dest == kDnsSnoopMdnsPort) {
    for (uint32_t i = 0; i < answers; ++i) {
      DnsResourceRecord r = dnsAnswerAt(dns, i);
      if (r.status != kStatusSuccess) break;
      if ((r.type != kDnsTypeA && r.type != kDnsTypeAaaa) || !dnsSnoopEndsWithLocal(r.name.text)) continue;
      DnsSnoopContext context;
      begin(&context, r.name.text, id, 0, 1);
      addAddress(&context, r.ttl, &r.rdaddr, &r.rdaddr);
      end(&context);
    }
  }
}

Status DnsSnoopCache::recordQuery(const PacketInfo& packet) {
  DnsPacketInfo dns;
  const Status parsed = packetInfoParseFrom(dns, packet);
  if (parsed != kStatusSuccess) return parsed;
  if (!packetIsDnsResponse(dns) || dns.m_dnsHeader == nullptr || packetRead16(&dns.m_dnsHeader->qdcount) == 0 ||
      !dnsSnoopIsUdpOrTcp(dns)) {
    return kStatusSuccess;
  }
  const uint16_t source = dnsSnoopSourcePort(dns), dest = dnsSnoopDestPort(dns);
  if (source != kDnsSnoopPort && source != kDnsSnoopMdnsPort && source != kDnsSnoopLlmnrPort) return kStatusSuccess;
  if (source != kDnsSnoopPort && dest != kDnsSnoopPort) return kStatusSuccess;
  const DnsQuestion q = dnsQuestionAt(dns, 0);
  if (q.status != kStatusSuccess) return q.status;

  DnsAnswerKey key{};
  if (dns.isIpv4()) {
    key.endpoint.m_address.ipv4.addr_family = kSilFamilyIpv4;
    std::memcpy(key.endpoint.m_address.ipv4.addr_b, dns.m_network.m_ipv4->s_sourceIp, 4);
  } else if (dns.isIpv6()) {
    key.endpoint.m_address.ipv6.addr_family = kSilFamilyIpv6;
    std::memcpy(key.endpoint.m_address.ipv6.addr, dns.m_network.m_ipv6->s_sourceIp, 16);
  }
  std::memcpy(&key.endpoint.m_address.ipv4.port, &dns.m_transport.m_udp->s_sourcePort, 2);

  Status status = kStatusSuccess;
  auto* name = static_cast<DnsNameRef*>(findOrCreateName(q.qname.text, &status));
  if (name == nullptr) return status;
  const uint16_t flags = packetRead16(&dns.m_dnsHeader->flags);
  dnsSnoopStoreAnswer(*tables_, *this, key, name, (flags & kDnsFlagTruncated) ? 1 : 0);
  return kStatusSuccess;
}

}  // namespace krv::policy
