// Diagnostic output of parsed packets and DNS messages.
//
// The DNS trace writes one event (category 224, the DNS proxy's) per question
// and per answer of a DNS message that the DNS proxy, the policy engine, the
// flow classifier or the session core handles, so that a debug log shows every
// name the tunnel looked up and what came back. It returns at once, decoding
// nothing, when the level is not enabled, and never fails its caller.
//
// The dumps print a parsed packet or DNS message on standard output for
// developers: field by field, or as one summary line. Nothing in the running
// system calls them. Owned by the packet code of the network subsystem.
#pragma once

#include <cstdint>

#include "net/packet/dns_parser.h"
#include "net/packet/packet_parser.h"
#include "core/status.h"
#include "base/ip/address.h"

// --- DNS trace ----------------------------------------------------------------------

constexpr uint32_t kDnsTraceCategory = 224;

// The events are declared in packet_trace_events.h.

// Message kinds (the first argument of every trace event).
constexpr uint32_t kDnsKindQuery = 43801;
constexpr uint32_t kDnsKindResponse = 43802;
constexpr uint32_t kDnsKindResponseError = 43803;
constexpr uint32_t kDnsKindLocalResponse = 43804;
constexpr uint32_t kDnsKindUpdate = 43805;
constexpr uint32_t kDnsKindUpdateResponse = 43806;
constexpr uint32_t kDnsKindUpdateError = 43807;
constexpr uint32_t kDnsKindLocalUpdateResponse = 43808;
constexpr uint32_t kDnsKindEmptyResponse = 43809;

// The caller code used when a caller passes 0.
constexpr uint32_t kDnsTraceDefaultCaller = 43800;

// Writes the events of a parsed message with the given endpoints (either may
// be null). 0 when the level is not enabled, else the message's m_dnsStatus.
Status packetTraceMessage(uint32_t category, uint32_t level, const tagSIL_NETADDRESS_GENERIC* client,
                          const tagSIL_NETADDRESS_GENERIC* server, const DnsPacketInfo& info, uint32_t callerCode,
                          bool localAnswer);
// The endpoints from the packet: for a message with QR clear the client is
// the source, for one with QR set the destination.
Status packetTraceInfo(uint32_t category, uint32_t level, const DnsPacketInfo& info, uint32_t callerCode,
                       bool localAnswer);
// Parses the DNS message of a parsed packet (truncation allowed for TCP) and traces it.
Status packetTraceFromRecord(uint32_t category, uint32_t level, const PacketInfo& packet, uint32_t callerCode,
                             bool localAnswer);
// The same with truncation always allowed and the endpoints given.
Status packetTraceFromRecordWithAddresses(uint32_t category, uint32_t level, const tagSIL_NETADDRESS_GENERIC* client,
                                          const tagSIL_NETADDRESS_GENERIC* server, const PacketInfo& packet,
                                          uint32_t callerCode, bool localAnswer);
// Raw DNS message bytes (a bare payload) with the given endpoints.
Status packetTraceRaw(uint32_t category, uint32_t level, const tagSIL_NETADDRESS_GENERIC* client,
                      const tagSIL_NETADDRESS_GENERIC* server, const uint8_t* data, uint32_t size,
                      uint32_t callerCode, bool localAnswer);

// --- dumps on standard output ------------------------------------------------------------
// The title, when given, is printed on a line of its own first; the tag (empty
// when null) right behind the first word of a summary line.

void packetInfoDump(const PacketInfo& info, const char* title);
// One line; for an ICMP error whose payload is complete, the quoted packet is
// parsed and that parse's status returned (else 0).
Status packetSummaryLine(const PacketInfo& info, const char* tag);
void dnsHeaderDump(const DnsPacketInfo& info, const char* title);
void dnsPacketSummary(const DnsPacketInfo& info, const char* tag);
