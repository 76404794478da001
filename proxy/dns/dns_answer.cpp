#include "proxy/dns/dns_answer.h"

#include <cstring>
#include <new>

#include "net/packet/dns_parser.h"
#include "net/packet/packet_parser.h"
#include "net/packet/packet_trace.h"
#include "policy/eval/dns_verdict.h"
#include "proxy/bridge/proxy_bridge.h"
#include "proxy/bridge/proxy_classifier.h"
#include "proxy/dns/packet_writer.h"
#include "proxy/flow/flow_entry.h"
#include "eventlog/event_record.h"
#include "services/session/session_services.h"
#include "base/packet/checksum.h"

namespace vpn::proxy {

namespace {

constexpr uint32_t kAnswerFixedPart = 8 + 12 + 4;  // UDP header, DNS header, question type and class

// The parsed query with its first question; false when it is not an IPv4 or
// IPv6 packet with a DNS header and a question.
bool answerParseQuery(const PacketInfo& query, DnsPacketInfo& dns, DnsQuestion& question) {
  if (packetInfoParseFrom(dns, query) != kStatusSuccess || dns.m_dnsStatus != kStatusSuccess ||
      dns.m_dnsHeader == nullptr) {
    return false;
  }
  if (!dns.isIpv4() && !dns.isIpv6()) return false;
  question = dnsQuestionAt(dns, 0);
  return question.status == kStatusSuccess;
}

// The record's owner is the question's name, written byte for byte (a
// trailing dot, as the DNS service delivers names, does not count).
bool sameOwnerName(const std::string& record, const char* question) {
  const size_t n = std::strlen(question);
  if (record.size() == n + 1 && record.back() == '.') return record.compare(0, n, question) == 0;
  return record == question;
}

// Total size, or the encoding failure of a record name.
Status answerSize(const DnsPacketInfo& dns, const DnsQuestion& question, const DnsRecordVector& records,
                  uint32_t* size) {
  uint64_t total = uint64_t{dns.m_network.m_headerSize} + question.qname.wireLength + kAnswerFixedPart;
  for (const DnsRecord& r : records) {
    uint32_t nameLength = 2;
    if (!sameOwnerName(r.name, question.qname.text)) {
      const Status st = dnsEncodedNameLength(r.name.c_str(), &nameLength);
      if (st != kStatusSuccess) return st;
    }
    total += nameLength + 10 + r.data.size();
  }
  if (total > 0xFFFFFFFFu) return kStatusNoMemory;
  *size = static_cast<uint32_t>(total);
  return kStatusSuccess;
}

bool isMdnsGroup(const DnsPacketInfo& dns) {
  if (dns.isIpv4()) return std::memcmp(dns.m_network.m_ipv4->s_destIp, kMdnsGroupIpv4, 4) == 0;
  return std::memcmp(dns.m_network.m_ipv6->s_destIp, kMdnsGroupIpv6, 16) == 0;
}

void answerTrace(const uint8_t* packet, uint32_t length, uint32_t code) {
  PacketInfo parsed;
  if (packetParse(parsed, PacketBuffer{const_cast<uint8_t*>(packet), 0, length}, kIfTypeIp) == kStatusSuccess) {
    packetTraceFromRecord(kDnsTraceCategory, kEvtLevelDebug, parsed, code, true);
  }
}

}  // namespace

uint32_t dnsAnswerPacketSize(const PacketInfo& query, const DnsRecordVector& records) {
  DnsPacketInfo dns;
  DnsQuestion question;
  uint32_t size = 0;
  if (!answerParseQuery(query, dns, question) || answerSize(dns, question, records, &size) != kStatusSuccess) {
    return 0;
  }
  return size;
}

Status dnsBuildAnswerPacket(Status status, const PacketInfo& query, const DnsRecordVector& records, uint32_t* size,
                            uint8_t* out) {
  if (size == nullptr) return kStatusInvalidArg;
  DnsPacketInfo dns;
  DnsQuestion question;
  if (!answerParseQuery(query, dns, question)) return kStatusInvalidArg;
  const bool v4 = dns.isIpv4();
  const uint32_t headerLength = dns.m_network.m_headerSize;
  if (headerLength < (v4 ? 20u : 40u)) return kStatusInvalidArg;
  // First pass: the exact size.
  uint32_t needed = 0;
  if (const Status st = answerSize(dns, question, records, &needed); st != kStatusSuccess) return st;
  if (*size < needed || out == nullptr) {
    if (*size < needed) {
      *size = needed;
      return kStatusMoreData;
    }
    return kStatusSuccess;
  }

  // Second pass: the packet, written in place.
  PacketWriter w(out, needed);
  const uint8_t* network = reinterpret_cast<const uint8_t*>(dns.m_network.m_ipv4);
  w.append(network, headerLength);
  if (w.status() != kStatusSuccess) return w.status();
  uint8_t* p = w.data();
  const bool mdns = isMdnsGroup(dns);
  if (v4) {
    auto* ip = reinterpret_cast<Ipv4Header*>(p);
    std::memcpy(ip->s_destIp, dns.m_network.m_ipv4->s_sourceIp, 4);
    std::memcpy(ip->s_sourceIp, mdns ? kMdnsResponderIpv4 : dns.m_network.m_ipv4->s_destIp, 4);
  } else {
    auto* ip = reinterpret_cast<Ipv6Header*>(p);
    std::memcpy(ip->s_destIp, dns.m_network.m_ipv6->s_sourceIp, 16);
    std::memcpy(ip->s_sourceIp, mdns ? kMdnsResponderIpv6 : dns.m_network.m_ipv6->s_destIp, 16);
  }
  uint16_t sourcePort = 0, destinationPort = 0;
  const uint8_t protocol = dns.m_transport.m_protocol;
  if ((protocol == kIpProtoUdp || protocol == kIpProtoTcp) && dns.m_transport.m_udp != nullptr) {
    sourcePort = packetRead16(&dns.m_transport.m_udp->s_destPort);
    destinationPort = packetRead16(&dns.m_transport.m_udp->s_sourcePort);
  }
  const uint32_t udpOffset = static_cast<uint32_t>(w.used());
  w.appendU16(sourcePort);
  w.appendU16(destinationPort);
  w.appendU32(0);  // length and checksum, filled in below

  const uint32_t dnsOffset = static_cast<uint32_t>(w.used());
  uint8_t header[12];
  std::memcpy(header, dns.m_dnsHeader, 12);
  header[2] |= 0x80;
  packetWrite16(header + 4, 1);
  packetWrite16(header + 8, 0);
  packetWrite16(header + 10, 0);
  uint32_t typed = 0;
  for (const DnsRecord& r : records) typed += r.type != kDnsTypeCname ? 1 : 0;
  const bool success = status == kStatusNotFound ||
                       (status == kStatusSuccess && (question.qtype == kDnsTypeCname || typed != 0));
  if (success) {
    header[3] = static_cast<uint8_t>((header[3] & 0xF0) | 0x80);
    packetWrite16(header + 6, static_cast<uint16_t>(records.size()));
  } else {
    header[2] &= static_cast<uint8_t>(~0x04);
    header[3] = static_cast<uint8_t>((header[3] & 0xF0) | kDnsRcodeRefused);
    packetWrite16(header + 6, 0);  // no records follow
  }
  w.append(header, 12);
  w.append(question.qname.wire, question.qname.wireLength);
  w.appendU16(question.qtype);
  w.appendU16(question.qclass);
  if (success) {
    for (const DnsRecord& r : records) {
      if (sameOwnerName(r.name, question.qname.text)) {
        w.appendU16(kDnsQuestionNamePointer);
      } else {
        w.appendName(r.name.c_str());
      }
      w.appendU16(r.type);
      w.appendU16(kDnsClassIn);
      w.appendU32(r.ttl);
      w.appendU16(static_cast<uint16_t>(r.data.size()));
      w.append(r.data.data(), r.data.size());
    }
  }
  if (w.status() != kStatusSuccess) return w.status();
  (void)dnsOffset;

  const uint32_t length = static_cast<uint32_t>(w.used());
  p = w.data();
  uint8_t* udp = p + udpOffset;
  packetWrite16(udp + 4, static_cast<uint16_t>(length - headerLength));
  if (v4) {
    auto* ip = reinterpret_cast<Ipv4Header*>(p);
    packetWrite16(&ip->s_totalLength, static_cast<uint16_t>(length));
    ip->s_checksum = 0;
    ip->s_checksum = ipv4HeaderChecksum(ip);
    const uint16_t sum = udpv4Checksum(ip, udp, udp + 8);
    std::memcpy(udp + 6, &sum, 2);
  } else {
    auto* ip = reinterpret_cast<Ipv6Header*>(p);
    packetWrite16(&ip->s_payloadLength, static_cast<uint16_t>(length - 40));
    const uint16_t sum = udpv6Checksum(ip, udp, udp + 8);
    std::memcpy(udp + 6, &sum, 2);
  }
  *size = length;
  return kStatusSuccess;
}

Status dnsBuildRefusedAnswer(const PacketInfo& query, uint32_t* size, uint8_t* out) {
  const Status st = dnsBuildAnswerPacket(kDnsAnswerRefused, query, {}, size, out);
  if (st == kStatusSuccess && out != nullptr) answerTrace(out, *size, kDnsTraceRefusedAnswer);
  return st;
}

Status dnsBuildLocalAnswer(const PacketInfo& query, const SilAddress& address, uint32_t* size, uint8_t* out) {
  DnsPacketInfo dns;
  DnsQuestion question;
  if (!answerParseQuery(query, dns, question)) return kStatusInvalidArg;
  const DnsRecordVector records{DnsRecord(question.qname.text, kDnsFixedAnswerTtl, address)};
  const Status st = dnsBuildAnswerPacket(kStatusSuccess, query, records, size, out);
  if (st == kStatusSuccess && out != nullptr) answerTrace(out, *size, kDnsTraceFixedAnswer);
  return st;
}

Status dnsWriteAnswerToDevice(const uint8_t* packet, uint32_t length) {
  PacketInfo parsed;
  const Status st = packetParse(parsed, PacketBuffer{const_cast<uint8_t*>(packet), 0, length}, kIfTypeIp);
  if (st != kStatusSuccess) return st;
  return proxyWriteToVnic(parsed);
}

namespace {

template <class Build>
void answerToDevice(Build build) {
  uint32_t size = 0;
  if (build(&size, nullptr) != kStatusMoreData || size == 0) return;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
  if (!buffer) return;
  if (build(&size, buffer.get()) != kStatusSuccess) return;
  dnsWriteAnswerToDevice(buffer.get(), size);
}

SilAddress fixedAnswerAddress() {
  SilAddress a{};
  a.m_address.ipv4.addr_family = kSilFamilyIpv4;
  std::memcpy(a.m_address.ipv4.addr_b, kDnsFixedAnswerAddress, 4);
  return a;
}

}  // namespace

void dnsProxyAnswerRefused(const PacketInfo& query) {
  answerToDevice([&](uint32_t* size, uint8_t* out) { return dnsBuildRefusedAnswer(query, size, out); });
}

void dnsProxyAnswerFixed(const PacketInfo& query) {
  const SilAddress address = fixedAnswerAddress();
  answerToDevice([&](uint32_t* size, uint8_t* out) { return dnsBuildLocalAnswer(query, address, size, out); });
}

Status dnsProxyCheckQueryPolicy(const std::shared_ptr<FlowEntry>& flow, const PacketInfo& query,
                                FlowVerdict& verdict) {
  SilSockAddress client{}, server{};
  uint8_t protocol = query.m_transport.m_protocol;
  if (flow) {
    client = flow->key.local;
    server = flow->key.remote;
    protocol = static_cast<uint8_t>(flow->key.protocol);
  }
  uint32_t flags = 0, result = 0;
  uint8_t adjusted = 0;
  const uint32_t pass = policyCheckDnsQuery(&client, &server, protocol, clientVirtualAdapterIndex(), query, &flags,
                                            &result, &adjusted, nullptr);
  // A held query (a dynamic update) continues through the classifier, where
  // the policy engine's own hold applies.
  if (pass != 0 || (flags & kDnsVerdictHold) != 0) return kStatusSuccess;
  if ((flags & kDnsVerdictPseudoHost) != 0) {
    dnsProxyAnswerFixed(query);
  } else if (verdict.result == POLICY_RESULT_ALLOW) {
    return kStatusSuccess;
  } else {
    dnsProxyAnswerRefused(query);
  }
  verdict.result = POLICY_RESULT_BLOCKED;
  verdict.provisional = 1;
  return kStatusAccessDenied;
}

void dnsProxyInstallQueryPolicy() { setDnsQueryPolicyCheck(&dnsProxyCheckQueryPolicy); }

}  // namespace vpn::proxy
