// Answers that the DNS proxy builds for queries of the device itself: the
// answer packet builder (a whole IPv4 or IPv6 UDP packet addressed back to
// the querier, with checksums), the refused and fixed answers, and the DNS
// query verdict that the flow classifier asks for every query to port 53.
//
// Every answer is built in two passes: dnsAnswerPacketSize gives the exact
// size, the caller allocates it, and the second call writes the packet;
// nothing reaches the device when either pass fails. Stateless; any thread.
// Owned by the DNS proxy.
#pragma once

#include <cstdint>
#include <memory>

#include "services/policy/policy_services.h"
#include "core/status.h"
#include "base/ip/address.h"
#include "sil/dns/dns_record.h"

struct PacketInfo;

namespace vpn::proxy {

class FlowEntry;

using sil::dns::DnsRecord;
using sil::dns::DnsRecordVector;

// The address and TTL of the fixed answer for names the policy answers locally.
constexpr uint8_t kDnsFixedAnswerAddress[4] = {203, 0, 113, 87};
constexpr uint32_t kDnsFixedAnswerTtl = 15;
constexpr uint8_t kDnsRcodeRefused = 5;
// The compression pointer to the question name (behind the 12-byte header).
constexpr uint16_t kDnsQuestionNamePointer = 0xC00C;
// The status that selects the refused form of an answer.
constexpr Status kDnsAnswerRefused = kStatusFail;

// Multicast DNS groups, and the link-local address that answers for them: an
// answer cannot come from the multicast group the query went to, hosts drop it.
constexpr uint8_t kMdnsGroupIpv4[4] = {224, 0, 0, 251};
constexpr uint8_t kMdnsGroupIpv6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};
constexpr uint8_t kMdnsResponderIpv4[4] = {169, 254, 0, 1};
constexpr uint8_t kMdnsResponderIpv6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The packet trace codes of the DNS proxy (category 224).
constexpr uint32_t kDnsTraceRefusedAnswer = 43818;
constexpr uint32_t kDnsTraceLocalLookupAnswer = 43819;
constexpr uint32_t kDnsTraceLocalLookupQuery = 43820;
constexpr uint32_t kDnsTraceFixedAnswer = 43822;

// Size of the answer packet for the query with these records: network header
// + first question name + 24 + per record (2 for a name equal to the
// question's, else its encoded length) + 10 + data length. 0 when the query
// has no question or a record name cannot be encoded.
uint32_t dnsAnswerPacketSize(const PacketInfo& query, const DnsRecordVector& records);

// Builds the answer packet. `status` 0 (records found), 0x80000009 (no such
// record) or any other (refused). With *size below the needed size (or no
// buffer and size 0) stores the needed size and returns 0x80000007; without
// a buffer returns 0 after the size check. On success *size is the packet's
// length. 0x80000006 for a query that is not IPv4/IPv6 UDP DNS with a
// question, 0x80000001 writer full, 0x80000013 a record name too long.
Status dnsBuildAnswerPacket(Status status, const PacketInfo& query, const DnsRecordVector& records, uint32_t* size,
                            uint8_t* out);
// REFUSED without records; traced (43818) after a successful build.
Status dnsBuildRefusedAnswer(const PacketInfo& query, uint32_t* size, uint8_t* out);
// One record {question name, TTL 15, address} (an A record for an IPv4
// address whatever the question type); traced (43822).
Status dnsBuildLocalAnswer(const PacketInfo& query, const SilAddress& address, uint32_t* size, uint8_t* out);

// Builds, sizes and parses an answer and hands it to the write-to-device of
// the proxy bridge. Nothing happens when a step fails.
void dnsProxyAnswerRefused(const PacketInfo& query);
void dnsProxyAnswerFixed(const PacketInfo& query);

// The DNS query verdict: 0 the query continues through the classifier;
// 0x8000000C it was answered (or dropped) here, the verdict became BLOCKED
// with its provisional byte set. Installed into the classifier by
// dnsProxyInstallQueryPolicy.
Status dnsProxyCheckQueryPolicy(const std::shared_ptr<FlowEntry>& flow, const PacketInfo& query, FlowVerdict& verdict);
void dnsProxyInstallQueryPolicy();

// Parses a built answer (network layer first) and writes it to the device
// through the proxy bridge; the status of either step.
Status dnsWriteAnswerToDevice(const uint8_t* packet, uint32_t length);

}  // namespace vpn::proxy
