#include "sil/dns/dns_query.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "net/packet/dns_parser.h"
#include "core/clock.h"
#include "core/heap.h"
#include "base/ip/sockaddr.h"
#include "sil/dns/dns_events.h"

namespace sil::dns {
namespace {

using krv::platform::DnsAddressReply;
using krv::platform::DnsRecordReply;

// Delivered statuses: no such record, any other failure of the service,
// timed out, cancelled by a restart of the service, no address array.
constexpr uint32_t kStatusNoSuchRecord = static_cast<uint32_t>(kStatusNotFound);
constexpr uint32_t kStatusServiceFailure = static_cast<uint32_t>(kStatusFail);
constexpr uint32_t kStatusTimedOut = static_cast<uint32_t>(kStatusTimeout);
constexpr uint32_t kStatusRestarted = static_cast<uint32_t>(kStatusCancelled);
constexpr uint32_t kStatusNoArray = static_cast<uint32_t>(kStatusNoMemory);

std::atomic<uint32_t> g_nextId{1};

struct Shared {
  std::mutex mu;
  krv::dispatch::QueuePtr queue;
  std::shared_ptr<DnsServiceWrapper> wrapper;
};

Shared& shared() {
  static Shared s;
  return s;
}

// Touched only on the DNS queue.
std::map<uint32_t, DnsContext*>& table() {
  static std::map<uint32_t, DnsContext*> t;
  return t;
}

std::shared_ptr<DnsServiceWrapper> currentWrapper() {
  std::lock_guard<std::mutex> lk(shared().mu);
  return shared().wrapper;
}

uint64_t realtimeMs() { return static_cast<uint64_t>(krv::processClock().wallNs() / 1000000); }

std::string errorName(int32_t error) {
  if (error == krv::platform::kDnsServiceErrNoError) return "NoError";
  if (error == krv::platform::kDnsServiceErrNoSuchRecord) return "NoSuchRecord";
  return std::to_string(error);
}

std::string typeName(uint32_t type) { return dnsTypeName(static_cast<uint16_t>(type)); }

void destroy(DnsContext* c) { heapDelete(c); }

// Completes, unlinks and deletes a context that is in the table.
void finish(DnsContext* c) {
  table().erase(c->id);
  c->completeQuery();
  destroy(c);
}

// Completes every other context that has an answer or has waited too long.
void sweep(uint32_t lookedUp) {
  std::vector<DnsContext*> due;
  const auto found = table().find(lookedUp);
  const uint64_t now = realtimeMs();
  for (const auto& [id, c] : table()) {
    if (id == lookedUp) continue;
    if (c->hasAnswer()) {
      if (found != table().end()) {
        krv::evt::report(EV_SIL_DNS_CALLBACK_FORCE_COMPLETE, kEvtLevelDebug, found->second->name, c->name, c->id);
      }
      due.push_back(c);
    } else if (now >= c->startTime && now - c->startTime >= kDnsQueryTimeoutMs) {
      c->status = kStatusTimedOut;
      krv::evt::report(EV_SIL_DNS_CALLBACK_FORCE_COMPLETE_TIMEOUT, kEvtLevelDebug, c->name,
                       static_cast<uint32_t>((now - c->startTime) / 1000), c->id);
      due.push_back(c);
    }
  }
  for (DnsContext* c : due) finish(c);
}

DnsContext* lookup(uint32_t id) {
  sweep(id);
  const auto it = table().find(id);
  return it == table().end() ? nullptr : it->second;
}

void failQuery(uint32_t id, int32_t error) {
  DnsContext* c = lookup(id);
  if (!c) return;
  c->status = error == krv::platform::kDnsServiceErrNoSuchRecord ? kStatusNoSuchRecord : kStatusServiceFailure;
  krv::evt::report(EV_SIL_DNS_CALLBACK_WITH_ERROR, kEvtLevelDebug, c->name, errorName(error), c->id);
  finish(c);
}

void onRecord(uint32_t id, DnsRecord record, bool lastOfBatch) {
  DnsContext* c = lookup(id);
  if (!c) return;
  c->records.push_back(std::move(record));
  const DnsRecord& r = c->records.back();
  const bool done = lastOfBatch && !c->isIntermediate(r);
  if (r.type == kDnsRecordTypeCname) {
    DnsName target;
    if (failed(dnsSetWireName(target, r.data.data(), static_cast<uint32_t>(r.data.size())))) target.text[0] = '\0';
    krv::evt::report(EV_SIL_DNS_CALLBACK_WITH_CNAME, kEvtLevelDebug, r.name, target.text, done, c->id);
  } else if ((r.type == kDnsRecordTypeA && r.data.size() == 4) || (r.type == kDnsRecordTypeAaaa && r.data.size() == 16)) {
    tagSIL_NETADDRESS_GENERIC a = r.type == kDnsRecordTypeA ? [&] {
      uint32_t v4;
      std::memcpy(&v4, r.data.data(), 4);
      return silNetIpv4(v4, c->port);
    }()
                                                            : silNetIpv6(r.data.data(), c->port);
    krv::evt::report(EV_SIL_DNS_CALLBACK_WITH_IP, kEvtLevelDebug, r.name, a, done, c->id);
  } else {
    krv::evt::report(EV_SIL_DNS_CALLBACK_WITH_ANSWER, kEvtLevelDebug, typeName(r.type), r.name, done, c->id);
  }
  if (done) finish(c);
}

void onRecordReply(uint32_t id, const DnsRecordReply& reply) {
  if (reply.error != krv::platform::kDnsServiceErrNoError) {
    failQuery(id, reply.error);
    return;
  }
  onRecord(id, DnsRecord(reply.fullName, reply.rrtype, reply.ttl, reply.rdata),
           !(reply.flags & krv::platform::kDnsServiceFlagsMoreComing));
}

void onAddressReply(uint32_t id, const DnsAddressReply& reply) {
  if (reply.error != krv::platform::kDnsServiceErrNoError) {
    failQuery(id, reply.error);
    return;
  }
  SilAddress address{};
  ipAddressFromSockaddr(&address, reinterpret_cast<const sockaddr*>(&reply.address), reply.addressLength);
  if (!silIsIpFamily(silFamily(address))) return;
  onRecord(id, DnsRecord(reply.hostName, reply.ttl, address), !(reply.flags & krv::platform::kDnsServiceFlagsMoreComing));
}

// The query's own timer: a query without an answer ends 30001 ms after it
// was entered, whether or not other replies arrive.
void onTimeout(uint32_t id) {
  const auto it = table().find(id);
  if (it == table().end()) return;
  DnsContext* c = it->second;
  if (!c->hasAnswer()) {
    c->status = kStatusTimedOut;
    const uint64_t now = realtimeMs();
    krv::evt::report(EV_SIL_DNS_CALLBACK_FORCE_COMPLETE_TIMEOUT, kEvtLevelDebug, c->name,
                     static_cast<uint32_t>(now >= c->startTime ? (now - c->startTime) / 1000 : 0), c->id);
  }
  finish(c);
}

// Completes a context that could not be entered: no service to ask.
void completeWithoutService(DnsContext* c) {
  c->status = kStatusServiceFailure;
  krv::evt::report(EV_SIL_DNS_CALLBACK_WITH_ERROR, kEvtLevelDebug, c->name,
                   errorName(krv::platform::kDnsServiceErrServiceNotRunning), c->id);
  c->completeQuery();
  destroy(c);
}

// Every pending context ends with 0x80000002 and the service is connected anew.
void restartService() {
  krv::evt::report(EV_SIL_DNS_RESTART_HANDLE, kEvtLevelDebug);
  std::vector<DnsContext*> pending;
  for (const auto& entry : table()) pending.push_back(entry.second);
  table().clear();
  for (DnsContext* c : pending) {
    c->status = kStatusRestarted;
    c->completeQuery();
    destroy(c);
  }
  resetServiceWrapper();
  createServiceWrapper();
}

void armTimeout(const krv::dispatch::QueuePtr& queue, uint32_t id) {
  queue->after(kDnsQueryTimeoutMs, [id] { onTimeout(id); });
}

// Enters a context in the table with the current wrapper; without one the
// context completes at once with a failure (false).
bool enter(DnsContext* c) {
  c->wrapper = currentWrapper();
  if (!c->wrapper) {
    completeWithoutService(c);
    return false;
  }
  table()[c->id] = c;
  return true;
}

void runRecordQuery(DnsProxyContext* c, const krv::dispatch::QueuePtr& queue) {
  if (!enter(c)) return;
  const uint32_t id = c->id;
  int32_t error = krv::platform::kDnsServiceErrBadParam;
  if (auto* connection = c->wrapper->connection()) {
    error = connection->queryRecord(
        krv::platform::kDnsServiceFlagsShareConnection | krv::platform::kDnsServiceFlagsReturnIntermediates,
        c->hostName(), static_cast<uint16_t>(c->recordType), 1,
        [id](const DnsRecordReply& reply) { onRecordReply(id, reply); }, &c->queryId);
  }
  krv::evt::report(EV_SIL_DNS_REQUEST_PROXY_SUBMITTED, error ? kEvtLevelError : kEvtLevelDebug,
                   typeName(c->recordType), c->name, errorName(error), id);
  if (error) {
    failQuery(id, error);
    return;
  }
  armTimeout(queue, id);
}

void runAddressQuery(DnsQueryContext* c, const krv::dispatch::QueuePtr& queue) {
  if (!enter(c)) return;
  const uint32_t id = c->id;
  const uint32_t protocol = (c->families & 2)   ? krv::platform::kDnsServiceProtocolIpv6
                            : (c->families & 1) ? krv::platform::kDnsServiceProtocolIpv4
                                                : 0;
  int32_t error = krv::platform::kDnsServiceErrBadParam;
  if (auto* connection = c->wrapper->connection()) {
    error = connection->getAddrInfo(krv::platform::kDnsServiceFlagsShareConnection, protocol, c->hostName(),
                                    [id](const DnsAddressReply& reply) { onAddressReply(id, reply); }, &c->queryId);
  }
  krv::evt::report(EV_SIL_DNS_QUERY_SUBMITTED, error ? kEvtLevelError : kEvtLevelDebug, c->name, errorName(error), id);
  if (error) {
    failQuery(id, error);
    if (error == krv::platform::kDnsServiceErrServiceNotRunning) restartService();
    return;
  }
  armTimeout(queue, id);
}

// Owns a context until the DNS queue takes it; a query whose work is dropped
// (the dispatcher stopped) is deleted with it.
struct Handoff {
  DnsContext* context;
  explicit Handoff(DnsContext* c) : context(c) {}
  ~Handoff() {
    if (context) destroy(context);
  }
  DnsContext* take() {
    DnsContext* c = context;
    context = nullptr;
    return c;
  }
};

template <typename Context, typename Run>
Status post(Context* c, Run run) {
  if (!c) return kStatusNoMemory;
  krv::dispatch::QueuePtr queue = dnsQueue();
  if (!queue) {
    destroy(c);
    return kStatusNotInitialized;
  }
  auto handoff = std::make_shared<Handoff>(c);
  const Status s = queue->async([handoff, queue, run] { run(static_cast<Context*>(handoff->take()), queue); });
  return failed(s) ? s : kStatusSuccess;
}

uint16_t portOf(const std::string& name) {
  const size_t colon = name.find(':');
  if (colon == std::string::npos) return 0;
  const std::string digits = name.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  const unsigned long v = std::stoul(digits);
  return v <= 65535 ? static_cast<uint16_t>(v) : 0;
}

}  // namespace

// --- wrapper --------------------------------------------------------------------------

DnsServiceWrapper::DnsServiceWrapper(krv::dispatch::QueuePtr queue,
                                     std::unique_ptr<krv::platform::DnsServiceConnection> connection)
    : queue_(std::move(queue)), connection_(std::move(connection)) {}

DnsServiceWrapper::~DnsServiceWrapper() {
  if (!connection_) return;
  auto holder = std::make_shared<std::unique_ptr<krv::platform::DnsServiceConnection>>(std::move(connection_));
  queue_->async([holder] { holder->reset(); });  // when the queue refuses, the holder ends it here
}

uint32_t createServiceWrapper() {
  krv::dispatch::QueuePtr queue = dnsQueue();
  if (!queue) return kStatusServiceFailure;
  std::unique_ptr<krv::platform::DnsServiceConnection> connection;
  const int32_t error = krv::platform::dnsService().createConnection(queue, &connection);
  if (error != krv::platform::kDnsServiceErrNoError) {
    krv::evt::report(EV_SIL_DNS_START_DAEMON_ERROR, kEvtLevelError, error);
    connection.reset();
  }
  auto wrapper = std::make_shared<DnsServiceWrapper>(queue, std::move(connection));
  std::shared_ptr<DnsServiceWrapper> previous;
  {
    std::lock_guard<std::mutex> lk(shared().mu);
    previous = std::move(shared().wrapper);
    shared().wrapper = std::move(wrapper);
  }
  return 0;
}

void resetServiceWrapper() {
  std::shared_ptr<DnsServiceWrapper> previous;
  std::lock_guard<std::mutex> lk(shared().mu);
  previous = std::move(shared().wrapper);
}

// --- contexts ---------------------------------------------------------------------------

DnsContext::DnsContext(const char* name_, void* userContext_)
    : id(g_nextId.fetch_add(1)),
      startTime(realtimeMs()),
      userContext(userContext_),
      name(name_ ? name_ : ""),
      port(portOf(name)) {}

DnsContext::~DnsContext() {
  if (queryId != 0 && wrapper && wrapper->connection()) wrapper->connection()->cancel(queryId);
}

std::string DnsContext::hostName() const { return name.substr(0, name.find(':')); }

DnsProxyContext::DnsProxyContext(const char* name_, uint32_t recordType_, DnsProxyCallback callback_,
                                 void* userContext_)
    : DnsContext(name_, userContext_), recordType(recordType_), callback(callback_) {}

bool DnsProxyContext::isIntermediate(const DnsRecord& record) const {
  return recordType != kDnsRecordTypeCname && record.type == kDnsRecordTypeCname;
}

// A CNAME query has its answer only once a record arrived: otherwise any
// other query's reply would complete it, empty, as answered.
bool DnsProxyContext::hasAnswer() const {
  if (records.empty()) return false;
  if (recordType == kDnsRecordTypeCname) return true;
  for (const DnsRecord& r : records) {
    if (r.type != kDnsRecordTypeCname) return true;
  }
  return false;
}

void DnsProxyContext::completeQuery() {
  if (callback) callback(status, hostName().c_str(), recordType, records, userContext);
}

Status DnsProxyContext::start(const char* name, uint32_t recordType, DnsProxyCallback callback, void* userContext) {
  return post(heapNew<DnsProxyContext>(utilityHeap(), 0, name, recordType, callback, userContext),
              [](DnsProxyContext* c, const krv::dispatch::QueuePtr& q) { runRecordQuery(c, q); });
}

DnsQueryContext::DnsQueryContext(const char* name_, uint64_t families_, DnsQueryCallback callback_,
                                 void* userContext_)
    : DnsContext(name_, userContext_), callback(callback_), families(families_) {}

void DnsQueryContext::completeQuery() {
  uint32_t count = 0;
  for (const DnsRecord& r : records) {
    if ((r.type == kDnsRecordTypeA && r.data.size() == 4) || (r.type == kDnsRecordTypeAaaa && r.data.size() == 16)) ++count;
  }
  SilAddressArray* array = nullptr;
  if (failed(silAddressArrayAlloc(count, &array)) || !array) {
    array = nullptr;
    status = kStatusNoArray;
  } else {
    for (const DnsRecord& r : records) {
      if (r.type == kDnsRecordTypeA && r.data.size() == 4) {
        uint32_t v4;
        std::memcpy(&v4, r.data.data(), 4);
        array->entries[array->count++] = silNetIpv4(v4, port);
      } else if (r.type == kDnsRecordTypeAaaa && r.data.size() == 16) {
        array->entries[array->count++] = silNetIpv6(r.data.data(), port);
      }
    }
  }
  if (callback) callback(status, name.c_str(), array, userContext);
  if (array) heapFree(array);
}

Status DnsQueryContext::start(const char* name, uint64_t families, DnsQueryCallback callback, void* userContext) {
  return post(heapNew<DnsQueryContext>(utilityHeap(), 0, name, families, callback, userContext),
              [](DnsQueryContext* c, const krv::dispatch::QueuePtr& q) { runAddressQuery(c, q); });
}

// --- queue ------------------------------------------------------------------------------

krv::dispatch::QueuePtr dnsQueue() {
  std::lock_guard<std::mutex> lk(shared().mu);
  if (!shared().queue) {
    if (krv::dispatch::Dispatcher* d = krv::dispatch::processDispatcher()) shared().queue = d->createSerialQueue(kDnsQueueLabel);
  }
  return shared().queue;
}

void forgetDnsQueue() {
  krv::dispatch::QueuePtr queue;
  std::lock_guard<std::mutex> lk(shared().mu);
  queue = std::move(shared().queue);
}

size_t pendingDnsContexts() { return table().size(); }

}  // namespace sil::dns
