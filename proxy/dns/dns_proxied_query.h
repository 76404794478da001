// Proxied DNS: queries that the device sends to DNS servers reached through
// the tunnel are taken by the DNS proxy, recorded in the pending-query table
// and sent on the proxy's own behalf; the reply becomes an answer packet
// addressed exactly like a reply to the query as the device sent it.
//
// Datagram mode (connector mode off): the query is re-addressed (source a
// virtual address, destination a DNS proxy server) and sent as datagram
// message 61; the reply comes back in a datagram and is matched by
// dnsProxyHandleResponse (key, question name and class). A truncated reply
// is retried once with EDNS (payload size 1232). Connector mode: queries to
// the tunnel go to the server as RPC message 87, answered by message 88.
//
// Runs on the engine thread "rpc" (queries, replies, message 88); the
// connector-mode routing only queues. Owned by the DNS proxy.
#pragma once

#include <cstdint>
#include <memory>

#include "proxy/dns/pending_query_table.h"
#include "core/status.h"
#include "base/ip/address.h"

struct PacketInfo;
struct RequestBlock;
class DnsSpoofAddressMap;

namespace vpn::proxy {

class FlowEntry;

constexpr uint16_t kRpcMsgDnsQuery = 87;
constexpr uint16_t kRpcMsgDnsAnswer = 88;
constexpr uint16_t kDnsEdnsPayloadSize = 1232;
constexpr uint16_t kDnsServerPort = 53;
constexpr uint8_t kDnsProxyPacketTtl = 112;
constexpr uint32_t kDnsShortTimeLimitMs = 1000;
// A datagram request that ended because its time limit passed.
constexpr Status kRpcDatagramExpired = makeStatus(0x8003000A);
// The request code of a queued connector-mode query (a work item).
constexpr uint32_t kDnsProxyQueryWorkCode = 0x1102;

// TLV identifiers of messages 87 and 88.
constexpr uint16_t kDnsTlvKey = 15;
constexpr uint16_t kDnsTlvName = 16;
constexpr uint16_t kDnsTlvType = 17;
constexpr uint16_t kDnsTlvGroupIndex = 18;
constexpr uint16_t kDnsTlvFirstId = 19;
constexpr uint16_t kDnsTlvSecondId = 6;
constexpr uint16_t kDnsTlvRecord = 21;
constexpr uint16_t kDnsTlvRecordName = 22;
constexpr uint16_t kDnsTlvRecordType = 23;
constexpr uint16_t kDnsTlvRecordTtl = 25;
constexpr uint16_t kDnsTlvRecordAddress = 26;
constexpr uint16_t kDnsTlvRecordData = 27;
constexpr uint16_t kDnsTlvRcode = 29;

// 1 when the query was taken (sent, joined, or failed after it was
// recognised); otherwise the connector mode flag (1 in connector mode: the
// caller drops what it cannot use).
uint32_t dnsProxyHandleQuery(const PacketInfo& query, uint32_t generation, uint64_t linkFlag,
                             const DnsRouteInfo* route);
// Connector-mode entry of the RPC proxy's packet path: routes the query by the
// flow's connector group, or answers REFUSED.
void dnsProxyRouteQuery(const std::shared_ptr<FlowEntry>& flow, const PacketInfo& query);
// Posts the query to the engine thread: 0, 0x80000001, 0x80000017 (unusable
// copy) or the queueing failure.
Status dnsProxyQueueQuery(uint32_t generation, uint64_t linkFlag, const PacketInfo& query, const DnsRouteInfo& route);
// 0 when the reply matched a pending proxied query and was delivered;
// 0x80000009 for a usable reply that matches none (the caller delivers it),
// 0x80000020 for a packet that is not a usable DNS reply.
Status dnsProxyHandleResponse(const PacketInfo& reply);
// Message 88 (its TLV body). Always 0.
Status dnsProxyRpcResponseHandler(const uint8_t* body, uint32_t length);
// Message 87 for a new pending query: 0 sent, else 0x80000000.
Status dnsProxySendRpcQuery(uint32_t type, const char* name, const PendingDnsQuery& pending);
// Sends the query (its DNS message, re-addressed) as a datagram: 0,
// 0x80000025 (EDNS retry asked but the query has an OPT record already),
// 0x80000001, or the queueing failure.
Status dnsProxySendQueryDatagram(const SilSockAddress& sentSource, const SilSockAddress& sentDestination,
                                 const PacketInfo& query, uint32_t serial, bool ednsRetry);
// True for a datagram request the proxy sent itself (dnsProxySendQueryDatagram):
// the datagram relay, which offers every outgoing DNS query to the proxy,
// sends these on instead of handing them back to it.
bool dnsProxyIsOwnDatagram(const RequestBlock* request);
// Builds the answer packet from the query's destination to its source and
// hands it on as a packet from the tunnel.
void dnsProxyWriteAnswer(const SilSockAddress& querySource, const SilSockAddress& queryDestination,
                         const uint8_t* dns, uint32_t length);

// Installs the proxy's entry points: the classifier's query verdict, the
// packet path's DNS routing and the handler of message 88.
void dnsProxyInstall();

// The address-conflict rewrite of connector-mode answers: while a spoof map
// is set (the session core's, in ZTNA mode), an A answer whose address
// collides with a local subnet carries the map's substitute instead. Null
// turns the rewrite off. The map must outlive its use.
void setDnsProxySpoofMap(DnsSpoofAddressMap* map);

// Where answers go (proxyManagerProcessPacket by default); tests replace it.
using DnsProxyAnswerSink = void (*)(const PacketInfo& answer);
void setDnsProxyAnswerSink(DnsProxyAnswerSink sink);

}  // namespace vpn::proxy
