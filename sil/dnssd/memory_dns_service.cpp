#include "sil/dnssd/memory_dns_service.h"

#include <variant>

namespace krv::platform {

struct MemoryDnsService::Shared {
  struct Entry {
    Query query;
    std::variant<DnsRecordReplyHandler, DnsAddressReplyHandler> handler;
    dispatch::QueuePtr queue;
    bool open = true;
  };

  std::mutex mu;
  std::vector<Query> history;
  std::map<DnsQueryId, Entry> entries;
  DnsQueryId nextId = 1;
  uint64_t connections = 0;
  size_t alive = 0;
  int32_t createError = kDnsServiceErrNoError;
  int32_t startError = kDnsServiceErrNoError;
};

namespace {

class MemoryConnection final : public DnsServiceConnection {
 public:
  MemoryConnection(std::shared_ptr<MemoryDnsService::Shared> shared, dispatch::QueuePtr queue, uint64_t serial)
      : shared_(std::move(shared)), queue_(std::move(queue)), serial_(serial) {}

  ~MemoryConnection() override {
    std::lock_guard<std::mutex> lk(shared_->mu);
    for (auto& [id, entry] : shared_->entries) {
      if (entry.query.connection == serial_) entry.open = false;
    }
    --shared_->alive;
  }

  int32_t queryRecord(uint32_t flags, const std::string& name, uint16_t rrtype, uint16_t rrclass,
                      DnsRecordReplyHandler handler, DnsQueryId* id) override {
    MemoryDnsService::Query q;
    q.flags = flags;
    q.name = name;
    q.rrtype = rrtype;
    q.rrclass = rrclass;
    return start(q, std::move(handler), id);
  }

  int32_t getAddrInfo(uint32_t flags, uint32_t protocol, const std::string& hostName, DnsAddressReplyHandler handler,
                      DnsQueryId* id) override {
    MemoryDnsService::Query q;
    q.addressLookup = true;
    q.flags = flags;
    q.protocol = protocol;
    q.name = hostName;
    return start(q, std::move(handler), id);
  }

  void cancel(DnsQueryId id) override {
    std::lock_guard<std::mutex> lk(shared_->mu);
    const auto it = shared_->entries.find(id);
    if (it != shared_->entries.end()) it->second.open = false;
  }

 private:
  template <typename Handler>
  int32_t start(MemoryDnsService::Query q, Handler handler, DnsQueryId* id) {
    if (!handler || !id) return kDnsServiceErrBadParam;
    std::lock_guard<std::mutex> lk(shared_->mu);
    if (shared_->startError != kDnsServiceErrNoError) {
      const int32_t e = shared_->startError;
      shared_->startError = kDnsServiceErrNoError;
      return e;
    }
    q.id = shared_->nextId++;
    q.connection = serial_;
    shared_->history.push_back(q);
    shared_->entries[q.id] = MemoryDnsService::Shared::Entry{q, std::move(handler), queue_, true};
    *id = q.id;
    return kDnsServiceErrNoError;
  }

  std::shared_ptr<MemoryDnsService::Shared> shared_;
  dispatch::QueuePtr queue_;
  uint64_t serial_;
};

template <typename Reply, typename Handler>
void deliver(const std::shared_ptr<MemoryDnsService::Shared>& shared, DnsQueryId id, const Reply& reply) {
  dispatch::QueuePtr queue;
  {
    std::lock_guard<std::mutex> lk(shared->mu);
    const auto it = shared->entries.find(id);
    if (it == shared->entries.end()) return;
    queue = it->second.queue;
  }
  queue->async([shared, id, reply] {
    Handler handler;
    {
      std::lock_guard<std::mutex> lk(shared->mu);
      auto& entry = shared->entries.at(id);
      if (!entry.open) return;
      const Handler* h = std::get_if<Handler>(&entry.handler);
      if (!h) return;
      handler = *h;
    }
    handler(reply);
  });
}

}  // namespace

MemoryDnsService::MemoryDnsService() : shared_(std::make_shared<Shared>()) {}
MemoryDnsService::~MemoryDnsService() = default;

int32_t MemoryDnsService::createConnection(dispatch::QueuePtr queue, std::unique_ptr<DnsServiceConnection>* out) {
  if (!queue || !out) return kDnsServiceErrBadParam;
  std::lock_guard<std::mutex> lk(shared_->mu);
  if (shared_->createError != kDnsServiceErrNoError) {
    const int32_t e = shared_->createError;
    shared_->createError = kDnsServiceErrNoError;
    return e;
  }
  ++shared_->alive;
  *out = std::make_unique<MemoryConnection>(shared_, std::move(queue), ++shared_->connections);
  return kDnsServiceErrNoError;
}

std::vector<MemoryDnsService::Query> MemoryDnsService::queries() {
  std::lock_guard<std::mutex> lk(shared_->mu);
  return shared_->history;
}

bool MemoryDnsService::isOpen(DnsQueryId id) {
  std::lock_guard<std::mutex> lk(shared_->mu);
  const auto it = shared_->entries.find(id);
  return it != shared_->entries.end() && it->second.open;
}

void MemoryDnsService::reply(DnsQueryId id, const DnsRecordReply& reply) {
  deliver<DnsRecordReply, DnsRecordReplyHandler>(shared_, id, reply);
}

void MemoryDnsService::reply(DnsQueryId id, const DnsAddressReply& reply) {
  deliver<DnsAddressReply, DnsAddressReplyHandler>(shared_, id, reply);
}

void MemoryDnsService::setCreateError(int32_t error) {
  std::lock_guard<std::mutex> lk(shared_->mu);
  shared_->createError = error;
}

void MemoryDnsService::setStartError(int32_t error) {
  std::lock_guard<std::mutex> lk(shared_->mu);
  shared_->startError = error;
}

uint64_t MemoryDnsService::connectionsMade() {
  std::lock_guard<std::mutex> lk(shared_->mu);
  return shared_->connections;
}

size_t MemoryDnsService::connectionsAlive() {
  std::lock_guard<std::mutex> lk(shared_->mu);
  return shared_->alive;
}

}  // namespace krv::platform
