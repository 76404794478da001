// Local resolution of the device's DNS queries: the local UDP proxy hands
// over queries to port 53 or 5353, each becomes a ProxyDnsContext, queries
// for the same name and type wait in one table entry, a lookup through the
// DNS service queries (sil/dns) is started, and its result becomes one
// answer packet per waiting query, handed to that query's completion.
//
// The context table is guarded by the DNS-proxy mutex, which is never held
// while a completion runs or a lookup starts: a lookup may complete on the
// calling thread. Lookups time out (30001 ms), so every entry ends; the table
// is also capped at kDnsMaxLocalContexts contexts, beyond which a query is
// answered REFUSED. Any thread. Owned by the DNS proxy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/packet/packet_parser.h"
#include "core/status.h"
#include "sil/dns/dns_record.h"

namespace vpn::proxy {

// Receives the parsed answer packet (valid only during the call).
using DnsAnswerCompletion = std::function<void(const PacketInfo& answer)>;

constexpr size_t kDnsMaxLocalContexts = 512;

namespace dns_proxy {

// One query waiting for a local lookup, over its own copy of the query's IP
// packet.
class ProxyDnsContext {
 public:
  // *status: the parse result of the copy, 0x80000006 without a completion.
  ProxyDnsContext(Status* status, DnsAnswerCompletion completion, const PacketInfo& query);
  ProxyDnsContext(const ProxyDnsContext&) = delete;
  ProxyDnsContext& operator=(const ProxyDnsContext&) = delete;

  std::string name;  // the first question's name
  uint16_t type = 0;  // the first question's type
  uint16_t dnsId = 0;
  DnsAnswerCompletion completion;
  PacketInfo packet;  // parsed over `bytes`
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t length = 0;
};

}  // namespace dns_proxy

// Starts or joins a local lookup for the query: 0 when it was taken, dropped
// as a duplicate (same DNS ID, name and type as one waiting) or for having no
// question, or answered REFUSED because the table is full; a negative status
// when the query or its copy did not parse (the caller answers REFUSED).
Status dnsProxyResolveLocally(const PacketInfo& query, DnsAnswerCompletion completion);

// The lookup's completion: answers every query waiting for (name, type) and
// ends the entry. status 0 records found, 0x80000009 no such record, other:
// failure (answered REFUSED).
void dnsProxyLookupComplete(Status status, const char* name, uint16_t type, const sil::dns::DnsRecordVector& records);

// Empties the table without answering (engine teardown).
void dnsProxyContextClear();
// Contexts waiting in the table.
size_t dnsProxyContextCount();

// How lookups are started: the DNS service query by default; tests replace
// it (null restores the default). The starter must eventually make exactly
// one dnsProxyLookupComplete call for (name, type), possibly before it returns.
using DnsLookupStarter = Status (*)(const char* name, uint16_t type);
void setDnsLookupStarter(DnsLookupStarter starter);

}  // namespace vpn::proxy
