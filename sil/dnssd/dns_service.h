// The DNS service that the engine's DNS queries use in place of the
// platform's DNS service discovery API: a connection on which record queries
// (any type, CNAME chains included) and address lookups run, whose replies
// arrive one record at a time on a serial dispatch queue, the records of one
// answer as a batch (every reply but the last carries "more coming"). A
// negative answer arrives as one reply with the no-such-record error; a
// connection whose service went away or changed its configuration refuses
// new queries with "service not running".
//
// DnsService is the interface the engine calls; CaresDnsService
// (cares_dns_service.h) resolves through the system's resolver
// configuration with c-ares; MemoryDnsService (memory_dns_service.h) lets
// tests answer queries by hand. dnsService() hands out the installed one, or
// the c-ares one. Error and flag values are those of the DNS service
// discovery API. Owned by the DNS platform layer.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"

namespace krv::platform {

constexpr int32_t kDnsServiceErrNoError = 0;
constexpr int32_t kDnsServiceErrUnknown = -65537;
constexpr int32_t kDnsServiceErrNoMemory = -65539;
constexpr int32_t kDnsServiceErrBadParam = -65540;
constexpr int32_t kDnsServiceErrNoSuchRecord = -65554;
constexpr int32_t kDnsServiceErrServiceNotRunning = -65563;
constexpr int32_t kDnsServiceErrTimeout = -65568;

constexpr uint32_t kDnsServiceFlagsMoreComing = 0x1;
constexpr uint32_t kDnsServiceFlagsAdd = 0x2;
constexpr uint32_t kDnsServiceFlagsReturnIntermediates = 0x1000;
constexpr uint32_t kDnsServiceFlagsShareConnection = 0x4000;

constexpr uint32_t kDnsServiceProtocolIpv4 = 0x1;
constexpr uint32_t kDnsServiceProtocolIpv6 = 0x2;

// One reply of a record query.
struct DnsRecordReply {
  uint32_t flags = 0;
  int32_t error = kDnsServiceErrNoError;
  std::string fullName;  // the record's owner name
  uint16_t rrtype = 0;
  uint16_t rrclass = 0;
  std::vector<uint8_t> rdata;  // names inside the data are written out in full (no compression)
  uint32_t ttl = 0;
};

// One reply of an address lookup.
struct DnsAddressReply {
  uint32_t flags = 0;
  int32_t error = kDnsServiceErrNoError;
  std::string hostName;
  sockaddr_storage address{};  // AF_INET or AF_INET6 with port 0
  socklen_t addressLength = 0;
  uint32_t ttl = 0;
};

using DnsRecordReplyHandler = std::function<void(const DnsRecordReply&)>;
using DnsAddressReplyHandler = std::function<void(const DnsAddressReply&)>;
using DnsQueryId = uint64_t;  // 0 names no query

// A connection to the service. Queries, cancellations and the connection's
// destruction happen on its queue; so do the replies.
class DnsServiceConnection {
 public:
  // Ends every query; no reply runs after it returned.
  virtual ~DnsServiceConnection() = default;

  // Starts a record query (class and type as on the wire); its replies go to
  // the handler until the query is cancelled or has delivered its last
  // reply (a batch's last, or an error). Returns an error of the service
  // when the query cannot be started (nothing is delivered then).
  virtual int32_t queryRecord(uint32_t flags, const std::string& name, uint16_t rrtype, uint16_t rrclass,
                              DnsRecordReplyHandler handler, DnsQueryId* id) = 0;
  // Starts an address lookup; protocol 0 asks for both families.
  virtual int32_t getAddrInfo(uint32_t flags, uint32_t protocol, const std::string& hostName,
                              DnsAddressReplyHandler handler, DnsQueryId* id) = 0;
  // No reply of the query runs after it returned.
  virtual void cancel(DnsQueryId id) = 0;
};

class DnsService {
 public:
  virtual ~DnsService() = default;
  // A connection whose replies run on `queue` (a serial queue); an error of
  // the service (out stays null) when none can be made.
  virtual int32_t createConnection(dispatch::QueuePtr queue, std::unique_ptr<DnsServiceConnection>* out) = 0;
};

DnsService& dnsService();
// Installs `service` (null restores the c-ares one). The caller keeps
// ownership; only while no connection exists.
void setDnsService(DnsService* service);

}  // namespace krv::platform
