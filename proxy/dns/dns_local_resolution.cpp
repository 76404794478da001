#include "proxy/dns/dns_local_resolution.h"

#include <atomic>
#include <list>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "net/packet/dns_parser.h"
#include "net/packet/packet_trace.h"
#include "proxy/dns/dns_answer.h"
#include "eventlog/event_record.h"
#include "sil/dns/dns_query.h"

namespace vpn::proxy {

namespace dns_proxy {

ProxyDnsContext::ProxyDnsContext(Status* status, DnsAnswerCompletion completion_, const PacketInfo& query)
    : completion(std::move(completion_)) {
  *status = kStatusSuccess;
  const uint32_t start = query.m_startOffset + query.m_datalink.m_headerSize;
  const uint32_t total = query.m_network.m_totalSize;
  if (query.m_pktBuf.data == nullptr || total == 0) {
    *status = kStatusInvalidArg;
    return;
  }
  bytes.reset(new (std::nothrow) uint8_t[total]);
  if (!bytes) {
    *status = kStatusNoMemory;
    return;
  }
  length = packetBufferCopy(query.m_pktBuf, bytes.get(), total, start);
  DnsPacketInfo dns;
  Status st = packetInfoParse(dns, PacketBuffer{bytes.get(), 0, length}, kIfTypeIp);
  if (st == kStatusSuccess && dns.m_dnsStatus != kStatusSuccess) st = dns.m_dnsStatus;
  if (st != kStatusSuccess) {
    *status = st;
    return;
  }
  packet = dns;
  const DnsQuestion question = dnsQuestionAt(dns, 0);
  if (question.status == kStatusSuccess) {
    name = question.qname.text;
    type = question.qtype;
  }
  dnsId = packetRead16(&dns.m_dnsHeader->id);
  if (!completion) *status = kStatusInvalidArg;
}

}  // namespace dns_proxy

namespace {

using dns_proxy::ProxyDnsContext;
using ContextList = std::list<std::shared_ptr<ProxyDnsContext>>;

struct DnsContextKey {
  std::string name;
  uint16_t type;
  bool operator==(const DnsContextKey& o) const { return type == o.type && name == o.name; }
};

struct DnsContextKeyHash {
  size_t operator()(const DnsContextKey& k) const {
    uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char c : k.name) h = (h ^ c) * 0x100000001B3ull;
    h = (h ^ (k.type & 0xFF)) * 0x100000001B3ull;
    h = (h ^ (k.type >> 8)) * 0x100000001B3ull;
    return static_cast<size_t>(h);
  }
};

struct ContextTable {
  std::mutex mutex;  // the DNS-proxy mutex
  std::unordered_map<DnsContextKey, ContextList, DnsContextKeyHash> entries;
  size_t count = 0;
};

ContextTable& contextTable() {
  static ContextTable* table = new ContextTable;  // lives until exit; lookups may complete during exit
  return *table;
}

void localLookupDone(uint32_t status, const char* name, uint32_t recordType, const sil::dns::DnsRecordVector& records,
                     void*) {
  dnsProxyLookupComplete(static_cast<Status>(status), name, static_cast<uint16_t>(recordType), records);
}

Status serviceLookupStart(const char* name, uint16_t type) {
  return sil::dns::DnsProxyContext::start(name, type, &localLookupDone, nullptr);
}

std::atomic<DnsLookupStarter> g_lookupStarter{&serviceLookupStart};

// Builds the context's answer and hands it to its completion.
void answerContext(const ProxyDnsContext& context, Status status, const sil::dns::DnsRecordVector& records) {
  uint32_t size = 0;
  if (dnsBuildAnswerPacket(status, context.packet, records, &size, nullptr) != kStatusMoreData || size == 0) return;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
  if (!buffer) return;
  if (dnsBuildAnswerPacket(status, context.packet, records, &size, buffer.get()) != kStatusSuccess) return;
  PacketInfo answer;
  if (packetParse(answer, PacketBuffer{buffer.get(), 0, size}, kIfTypeIp) != kStatusSuccess) return;
  packetTraceFromRecord(kDnsTraceCategory, kEvtLevelDebug, answer, kDnsTraceLocalLookupAnswer, false);
  context.completion(answer);
}

}  // namespace

void setDnsLookupStarter(DnsLookupStarter starter) {
  g_lookupStarter.store(starter ? starter : &serviceLookupStart);
}

Status dnsProxyResolveLocally(const PacketInfo& query, DnsAnswerCompletion completion) {
  packetTraceFromRecord(kDnsTraceCategory, kEvtLevelDebug, query, kDnsTraceLocalLookupQuery, false);
  DnsPacketInfo view;
  if (const Status st = packetInfoParseFrom(view, query); st != kStatusSuccess) return st;
  if (view.m_dnsStatus != kStatusSuccess) return view.m_dnsStatus;
  if (view.m_dnsHeader == nullptr || packetRead16(&view.m_dnsHeader->qdcount) == 0) return kStatusSuccess;

  Status status = kStatusSuccess;
  auto context = std::make_shared<ProxyDnsContext>(&status, std::move(completion), query);
  if (status != kStatusSuccess) return status;

  ContextTable& table = contextTable();
  bool full = false;
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    DnsContextKey key{context->name, context->type};
    auto it = table.entries.find(key);
    if (it != table.entries.end()) {
      for (const auto& waiting : it->second) {
        if (waiting->dnsId == context->dnsId) return kStatusSuccess;  // a retransmission joins the awaited answer
      }
    }
    if (table.count >= kDnsMaxLocalContexts) {
      full = true;
    } else {
      if (it != table.entries.end()) {
        it->second.push_back(context);
      } else {
        table.entries.emplace(std::move(key), ContextList{context});
      }
      ++table.count;
    }
  }
  if (full) {
    answerContext(*context, kDnsAnswerRefused, {});
    return kStatusSuccess;
  }
  // Started outside the mutex: the lookup may complete before this returns.
  if (g_lookupStarter.load()(context->name.c_str(), context->type) != kStatusSuccess) {
    // No lookup runs, so no completion would ever come: answer now.
    dnsProxyLookupComplete(kStatusFail, context->name.c_str(), context->type, {});
  }
  return kStatusSuccess;
}

void dnsProxyLookupComplete(Status status, const char* name, uint16_t type, const sil::dns::DnsRecordVector& records) {
  ContextList waiting;
  ContextTable& table = contextTable();
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.entries.find(DnsContextKey{name ? name : "", type});
    if (it == table.entries.end()) return;
    waiting.swap(it->second);
    table.count -= waiting.size();
    table.entries.erase(it);
  }
  for (const auto& context : waiting) answerContext(*context, status, records);
}

void dnsProxyContextClear() {
  std::unordered_map<DnsContextKey, ContextList, DnsContextKeyHash> old;
  ContextTable& table = contextTable();
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    old.swap(table.entries);
    table.count = 0;
  }
}

size_t dnsProxyContextCount() {
  ContextTable& table = contextTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  return table.count;
}

}  // namespace vpn::proxy
