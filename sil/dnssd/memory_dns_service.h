// A DNS service that tests answer by hand: every query started on one of its
// connections is recorded, and the test hands replies to it, which run on the
// connection's queue like replies of the real service (unless the query was
// cancelled or its connection destroyed meanwhile). Like a query of the
// platform's service, a query stays open after a batch until it is cancelled. Safe for
// concurrent use. Owned by the DNS platform layer.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "sil/dnssd/dns_service.h"

namespace krv::platform {

class MemoryDnsService final : public DnsService {
 public:
  struct Query {
    DnsQueryId id = 0;
    bool addressLookup = false;
    uint32_t flags = 0;
    std::string name;
    uint16_t rrtype = 0;
    uint16_t rrclass = 0;
    uint32_t protocol = 0;
    uint64_t connection = 0;  // serial number of the connection, from 1
  };

  MemoryDnsService();
  ~MemoryDnsService() override;

  int32_t createConnection(dispatch::QueuePtr queue, std::unique_ptr<DnsServiceConnection>* out) override;

  // Every query started so far, in start order.
  std::vector<Query> queries();
  // Started, and neither cancelled nor gone with its connection.
  bool isOpen(DnsQueryId id);
  // Queues a reply to the query on its connection's queue.
  void reply(DnsQueryId id, const DnsRecordReply& reply);
  void reply(DnsQueryId id, const DnsAddressReply& reply);

  // Errors of the next connection creations / query starts (0: none).
  void setCreateError(int32_t error);
  void setStartError(int32_t error);
  // Connections made so far and those still alive.
  uint64_t connectionsMade();
  size_t connectionsAlive();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace krv::platform
