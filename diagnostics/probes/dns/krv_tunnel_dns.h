// KRVTunnelDns: resolves host names to addresses, and addresses to names, by
// sending its own DNS queries over UDP through the tunnel to the tunnel's DNS
// servers (vpnGetDnsServerAddresses), so that a probe's target is resolved
// the way a tunnelled application sees it and never by the device's own
// resolver. The ping and traceroute test classes resolve their target and the
// traceroute's hop names with it; the name-resolution test its host.
//
// Each look-up is a DnsQuery: pending until the UDP session it needs is
// Ready, then in progress under its message identifier until a reply, its
// 5-second timer or a cancel ends it. Forward look-ups (A, then AAAA) fail
// over from one server to the next; reverse look-ups (PTR) use the first
// server. The sessions come from the current packet-tunnel provider
// (PacketTunnelProvider::createUDPSessionThroughTunnel).
//
// Every state change runs on the resolver's serial queue
// "tessaru.networktests.KRVTunnelDns", and every callback is called there; a
// caller hops to its own queue. Replies are matched by identifier (random,
// dnsBuildQuery) and by question; anything else is dropped. One resolver
// serves any number of queries; each test object creates its own.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "base/ip/address.h"
#include "base/ip/klist.h"

namespace krv::netext {
class TunnelUdpSession;
}  // namespace krv::netext

namespace krv::diagnostics {

// One resolved address: a native socket address (sockaddr_in or
// sockaddr_in6, port 0) and its length; other bytes zero.
struct DnsAddressData {
  sockaddr_storage address{};
  socklen_t length = 0;
};

constexpr uint16_t kDnsQueryTypeA = 1;
constexpr uint16_t kDnsQueryTypePtr = 12;
constexpr uint16_t kDnsQueryTypeAaaa = 28;

// What a datagram holds as the reply to a query of `name` and `type`.
struct TunnelDnsReply {
  // A DNS response (QR set, opcode 0) that parses and whose first question
  // is the query's name (case ignored) and type; nothing else is filled
  // otherwise.
  bool accepted = false;
  uint8_t responseCode = 0;
  std::vector<DnsAddressData> addresses;  // the A and AAAA answers, with code 0 only
  std::vector<std::string> names;         // the PTR answers, with code 0 only
};
// Reads a reply of outside origin; never reads beyond `length`.
TunnelDnsReply readTunnelDnsReply(const uint8_t* data, size_t length, const std::string& name, uint16_t type);

using DnsCallback = std::function<void(const std::vector<DnsAddressData>& addresses)>;
using RdnsCallback = std::function<void(const std::vector<std::string>& names)>;

// One look-up; its fields change on the resolver's queue only.
class DnsQuery {
 public:
  explicit DnsQuery(std::string hostName) : hostName(std::move(hostName)) {}
  DnsQuery(std::string hostName, uint16_t queryType, DnsCallback callback)
      : queryType(queryType), hostName(std::move(hostName)), dnsCallback(std::move(callback)) {}
  DnsQuery(std::string reverseName, RdnsCallback callback)
      : queryType(kDnsQueryTypePtr), hostName(std::move(reverseName)), rdnsCallback(std::move(callback)) {}

  bool isNormalDnsQuery() const { return queryType == kDnsQueryTypeA || queryType == kDnsQueryTypeAaaa; }
  bool isReverseDnsQuery() const { return queryType == kDnsQueryTypePtr; }
  void stopTimer();
  // Calls the callback of its kind with what it has collected.
  void complete();

  uint16_t queryType = 0;
  std::string hostName;
  DnsCallback dnsCallback;
  RdnsCallback rdnsCallback;
  std::unique_ptr<dispatch::Timer> timer;
  std::vector<DnsAddressData> dnsResponse;
  std::vector<std::string> rdnsResponse;
};

class KRVTunnelDns : public std::enable_shared_from_this<KRVTunnelDns> {
 public:
  // A resolver with its queue, opening its reverse session; null when the
  // queue cannot be made (no dispatcher).
  static std::shared_ptr<KRVTunnelDns> create();
  ~KRVTunnelDns();
  KRVTunnelDns(const KRVTunnelDns&) = delete;
  KRVTunnelDns& operator=(const KRVTunnelDns&) = delete;

  // The A addresses, then the AAAA addresses, in one callback.
  void queryWithHostname(const std::string& hostName, DnsCallback callback);
  // One forward query of `type` whose result list starts with `prevResults`.
  void queryWithHostnameOptions(const std::string& hostName, uint16_t type, std::vector<DnsAddressData> prevResults,
                                DnsCallback callback);
  // One PTR query for a reverse-lookup name ("d.c.b.a.in-addr.arpa", "...ip6.arpa").
  void queryWithAddress(const std::string& reverseName, RdnsCallback callback);
  // Ends everything (each query completes with what it has) and stops
  // accepting queries, then calls `completion` on the queue.
  void cancel(std::function<void()> completion = nullptr);

  // Address texts of the buffers (an empty text for a buffer of another
  // family). Runs on the caller's thread.
  static std::vector<std::string> addressDataToStrings(const std::vector<DnsAddressData>& addresses);
  // The buffer of an address value (port 0), as the resolver builds them.
  static DnsAddressData addressDataFromSilAddress(const SilAddress& address);

  // Tests pin the identifiers of the queries built (empty: random again).
  static void setQueryIdentifierSource(std::function<uint16_t()> source);

 private:
  struct ServerNode;
  using ServerList = LinkedObjectList<SilAddress>;
  using SessionPtr = std::shared_ptr<netext::TunnelUdpSession>;

  KRVTunnelDns() = default;

  void setupRdnsSession();
  void shutdownRdnsSession();
  void setupDnsList();
  void shutdownDnsList();
  void shutdownDnsSession();
  bool tryNextDnsServer();
  SessionPtr createUDPSessionForDNSServer(const SilAddress& server);
  void observeSession(const SessionPtr& session);
  void onSessionState(const std::weak_ptr<netext::TunnelUdpSession>& session, int32_t state);
  void setReadHandler(const SessionPtr& session, bool reverse);
  void startForwardQuery(const std::string& hostName, uint16_t type, std::vector<DnsAddressData> prevResults,
                         DnsCallback callback);
  void processPendingQueries();
  void sendQuery(const std::shared_ptr<DnsQuery>& query);
  void startTimerForDnsQuery(uint16_t key);
  void onQueryTimeout(uint16_t key);
  void processDnsResponse(const std::vector<uint8_t>& datagram);
  void processRdnsResponse(const std::vector<uint8_t>& datagram);
  // The in-progress query this datagram answers (its identifier and
  // question match), taken out of the table with its timer stopped, and the
  // reply; null otherwise.
  std::shared_ptr<DnsQuery> takeAnsweredQuery(const std::vector<uint8_t>& datagram, TunnelDnsReply& reply);
  void completeInProgressQueries();
  void completePendingQueries();
  bool sessionReady(const SessionPtr& session) const;

  dispatch::QueuePtr queue_;
  // Every field below is touched on queue_ only.
  ServerList dnsServers_;
  LinkedObject<SilAddress>* dnsServer_ = nullptr;
  bool acceptingQueries_ = true;
  SessionPtr dnsSession_;
  SessionPtr rdnsSession_;
  std::vector<std::shared_ptr<DnsQuery>> pendingQueries_;
  std::map<uint16_t, std::shared_ptr<DnsQuery>> inProgressQueries_;
};

}  // namespace krv::diagnostics
