// DNS service queries: the engine resolves records (the DNS proxy) and host
// addresses (the session core) through the DNS service of the platform layer
// (sil/dnssd). Every request is one context that lives from its start
// until its result was delivered, exactly once, through its callback; all
// contexts share one process-wide service connection (the wrapper), and
// everything that touches the service or the contexts runs on one serial
// dispatch queue, "com.krvco.tessaru.dns", created on first use from the
// process dispatcher.
//
// Statuses delivered: 0 answer; 0x80000009 no such record; 0x80000000 any
// other failure of the service (also for a query started while no wrapper
// exists); 0x80000004 timed out (no answer 30001 ms after the start);
// 0x80000002 cancelled because the service was restarted; 0x80000001 the
// address array could not be allocated.
//
// The adapter change watch (net/routes) creates the wrapper when it starts
// and releases it when it stops. Owned by the socket interface layer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "sil/dnssd/dns_service.h"
#include "core/status.h"
#include "base/ip/address.h"
#include "sil/dns/dns_record.h"

namespace sil::dns {

constexpr uint32_t kDnsQueryTimeoutMs = 30001;
constexpr char kDnsQueueLabel[] = "com.krvco.tessaru.dns";

// Record query result: the name without any ":port" part.
using DnsProxyCallback = void (*)(uint32_t status, const char* name, uint32_t recordType,
                                  const DnsRecordVector& records, void* userContext);
// Address lookup result: the name as passed; the array (null when it could
// not be allocated) lives only during the call.
using DnsQueryCallback = void (*)(uint32_t status, const char* name, SilAddressArray* addresses, void* userContext);

// The shared connection to the DNS service; null when it could not be made.
// Its destruction hands the connection's end to the DNS queue.
class DnsServiceWrapper {
 public:
  DnsServiceWrapper(krv::dispatch::QueuePtr queue, std::unique_ptr<krv::platform::DnsServiceConnection> connection);
  virtual ~DnsServiceWrapper();
  DnsServiceWrapper(const DnsServiceWrapper&) = delete;
  DnsServiceWrapper& operator=(const DnsServiceWrapper&) = delete;

  // Use on the DNS queue only.
  krv::platform::DnsServiceConnection* connection() const { return connection_.get(); }

 private:
  krv::dispatch::QueuePtr queue_;
  std::unique_ptr<krv::platform::DnsServiceConnection> connection_;
};

// Makes a new wrapper the process-wide one (the previous one is released);
// 0 when one is installed (also with a null connection, which is traced),
// kStatusFail when no DNS queue exists.
uint32_t createServiceWrapper();
void resetServiceWrapper();

class DnsContext {
 public:
  virtual ~DnsContext();
  virtual bool isIntermediate(const DnsRecord& record) const = 0;
  virtual bool hasAnswer() const = 0;
  virtual void completeQuery() = 0;

  uint32_t id;
  uint64_t startTime;  // wall-clock milliseconds
  krv::platform::DnsQueryId queryId = 0;
  std::shared_ptr<DnsServiceWrapper> wrapper;  // the connection the query runs on
  void* userContext;
  std::string name;  // as passed, possibly "host:port"
  uint16_t port;
  DnsRecordVector records;
  uint32_t status = 0;

  // The name without its ":port" part.
  std::string hostName() const;

 protected:
  DnsContext(const char* name, void* userContext);
};

class DnsProxyContext final : public DnsContext {
 public:
  // Creates the context on the calling thread and hands the query to the DNS
  // queue. 0, or a failure (no callback then) when no context or no queue
  // can be had.
  static Status start(const char* name, uint32_t recordType, DnsProxyCallback callback, void* userContext);

  DnsProxyContext(const char* name, uint32_t recordType, DnsProxyCallback callback, void* userContext);
  bool isIntermediate(const DnsRecord& record) const override;
  bool hasAnswer() const override;
  void completeQuery() override;

  uint32_t recordType;
  DnsProxyCallback callback;
};

class DnsQueryContext final : public DnsContext {
 public:
  // Families: bit 1 (2) IPv6 only, else bit 0 (1) IPv4 only, else both.
  static Status start(const char* name, uint64_t families, DnsQueryCallback callback, void* userContext);

  DnsQueryContext(const char* name, uint64_t families, DnsQueryCallback callback, void* userContext);
  bool isIntermediate(const DnsRecord&) const override { return false; }
  bool hasAnswer() const override { return !records.empty(); }
  void completeQuery() override;

  DnsQueryCallback callback;
  uint64_t families;
};

// The DNS queue; null without a process dispatcher.
krv::dispatch::QueuePtr dnsQueue();
// Forgets the DNS queue, for tests that replace the process dispatcher.
void forgetDnsQueue();
// Contexts in the table (read on the DNS queue; for tests).
size_t pendingDnsContexts();

}  // namespace sil::dns
