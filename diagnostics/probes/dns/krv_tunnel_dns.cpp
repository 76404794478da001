#include "diagnostics/probes/dns/krv_tunnel_dns.h"

#include <netinet/in.h>
#include <strings.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "net/packet/dns_name.h"
#include "net/packet/dns_parser.h"
#include "system_vpn/tunnel_udp_session.h"
#include "session/extension_state/packet_tunnel_provider.h"
#include "session/extension_state/vpn_extension_info.h"
#include "session/vpn_addresses.h"
#include "base/ip/address_text.h"
#include "base/ip/sockaddr.h"
#include "shared/settings/logging_hook.h"

namespace krv::diagnostics {
namespace {

constexpr uint64_t kDnsResponseTimeoutMs = 5000;
constexpr uint16_t kDnsPort = 53;
constexpr uint32_t kDnsHeaderSize = 12;

std::mutex& queryIdentifierMutex() {
  static std::mutex m;
  return m;
}
std::function<uint16_t()>& queryIdentifierSource() {
  static std::function<uint16_t()> source;
  return source;
}

// The name as the question carries it: without a final dot, compared
// without regard to case.
bool sameDnsName(std::string a, std::string b) {
  if (!a.empty() && a.back() == '.') a.pop_back();
  if (!b.empty() && b.back() == '.') b.pop_back();
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string tunnelDnsErrorText(const netext::OptionalError& error) {
  if (!error) return std::string();
  return error->domain + " " + std::to_string(error->code) + (error->description.empty() ? "" : " " + error->description);
}

}  // namespace

// --- replies -----------------------------------------------------------------------------

TunnelDnsReply readTunnelDnsReply(const uint8_t* data, size_t length, const std::string& name, uint16_t type) {
  TunnelDnsReply reply;
  if (!data || length < kDnsHeaderSize || length > UINT16_MAX) return reply;
  DnsPacketInfo info;
  packetInfoInitFromBuffer(info, data, static_cast<uint32_t>(length), 1);
  if (info.m_dnsStatus != kStatusSuccess || !info.m_dnsHeader || (data[2] & 0xF8) != 0x80) return reply;
  const DnsQuestion question = dnsQuestionAt(info, 0);
  if (question.status != kStatusSuccess || question.qtype != type || !sameDnsName(question.qname.text, name)) {
    return reply;
  }
  reply.accepted = true;
  reply.responseCode = data[3] & 0x0F;
  if (reply.responseCode != 0) return reply;
  const uint32_t answers = static_cast<uint32_t>(data[6] << 8 | data[7]);
  for (uint32_t i = 0; i < answers; ++i) {
    const DnsResourceRecord answer = dnsAnswerAt(info, i);
    if (answer.status != kStatusSuccess) break;
    if (answer.type == kDnsQueryTypeA || answer.type == kDnsQueryTypeAaaa) {
      if (silIsIpFamily(silFamily(answer.rdaddr))) {
        reply.addresses.push_back(KRVTunnelDns::addressDataFromSilAddress(answer.rdaddr));
      }
    } else if (answer.type == kDnsQueryTypePtr && answer.rdname.status == kStatusSuccess) {
      reply.names.emplace_back(answer.rdname.text);
    }
  }
  return reply;
}

// --- DnsQuery ------------------------------------------------------------------------------

void DnsQuery::stopTimer() {
  if (timer) timer->cancel();
  timer.reset();
}

void DnsQuery::complete() {
  if (isReverseDnsQuery()) {
    if (rdnsCallback) rdnsCallback(rdnsResponse);
  } else if (isNormalDnsQuery()) {
    if (dnsCallback) dnsCallback(dnsResponse);
  }
}

// --- address buffers ------------------------------------------------------------------------

DnsAddressData KRVTunnelDns::addressDataFromSilAddress(const SilAddress& address) {
  DnsAddressData data;
  if (silFamily(address) == kSilFamilyIpv4) {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&data.address);
    in4->sin_family = AF_INET;
    std::memcpy(&in4->sin_addr, address.m_address.ipv4.addr_b, 4);
    data.length = sizeof(sockaddr_in);
  } else if (silFamily(address) == kSilFamilyIpv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&data.address);
    in6->sin6_family = AF_INET6;
    std::memcpy(&in6->sin6_addr, address.m_address.ipv6.addr, 16);
    in6->sin6_scope_id = address.m_address.ipv6.scope_id;
    data.length = sizeof(sockaddr_in6);
  }
  return data;
}

std::vector<std::string> KRVTunnelDns::addressDataToStrings(const std::vector<DnsAddressData>& addresses) {
  std::vector<std::string> texts;
  for (const DnsAddressData& data : addresses) {
    SilSockAddress sock{};
    sockAddressFromSockaddr(&sock, reinterpret_cast<const sockaddr*>(&data.address), data.length);
    if (!silIsIpFamily(silFamily(sock))) {
      texts.emplace_back();
      continue;
    }
    const tagSIL_NETADDRESS_GENERIC net = silNetFromSockAddress(&sock);
    texts.emplace_back(silNetToText(&net, kSilFormatNoPrefix | kSilFormatNoPort).text);
  }
  return texts;
}

void KRVTunnelDns::setQueryIdentifierSource(std::function<uint16_t()> source) {
  std::lock_guard<std::mutex> g(queryIdentifierMutex());
  queryIdentifierSource() = std::move(source);
}

// --- creation and destruction ----------------------------------------------------------------

std::shared_ptr<KRVTunnelDns> KRVTunnelDns::create() {
  dispatch::Dispatcher* dispatcher = dispatch::processDispatcher();
  dispatch::QueuePtr queue = dispatcher ? dispatcher->createSerialQueue("tessaru.networktests.KRVTunnelDns") : nullptr;
  if (!queue) return nullptr;
  std::shared_ptr<KRVTunnelDns> resolver(new KRVTunnelDns());
  resolver->queue_ = std::move(queue);
  resolver->queue_->async([resolver] { resolver->setupRdnsSession(); });
  return resolver;
}

KRVTunnelDns::~KRVTunnelDns() {
  shutdownDnsList();
  shutdownRdnsSession();
  shutdownDnsSession();
  completeInProgressQueries();
  completePendingQueries();
}

// --- sessions -----------------------------------------------------------------------------

void KRVTunnelDns::setupRdnsSession() {
  if (rdnsSession_) return;
  ServerList servers;
  for (const SilAddress& server : vpnGetDnsServerAddresses()) {
    servers.append(new LinkedObject<SilAddress>{{}, server});
  }
  if (LinkedObject<SilAddress>* first = lockedListPeek(&servers, static_cast<LinkedObject<SilAddress>*>(nullptr))) {
    rdnsSession_ = createUDPSessionForDNSServer(first->m_object);
    if (rdnsSession_) observeSession(rdnsSession_);
  }
  lockedListClear(&servers);
}

void KRVTunnelDns::shutdownRdnsSession() {
  if (!rdnsSession_) return;
  rdnsSession_->observeState(nullptr);
  rdnsSession_->cancel();
  rdnsSession_.reset();
}

void KRVTunnelDns::setupDnsList() {
  shutdownDnsList();
  for (const SilAddress& server : vpnGetDnsServerAddresses()) {
    dnsServers_.append(new LinkedObject<SilAddress>{{}, server});
  }
}

void KRVTunnelDns::shutdownDnsList() {
  lockedListClear(&dnsServers_);
  dnsServer_ = nullptr;
}

void KRVTunnelDns::shutdownDnsSession() {
  if (!dnsSession_) return;
  dnsSession_->observeState(nullptr);
  dnsSession_->cancel();
  dnsSession_.reset();
}

bool KRVTunnelDns::tryNextDnsServer() {
  shutdownDnsSession();
  dnsServer_ = lockedListPeek(&dnsServers_, dnsServer_);
  if (!dnsServer_) return false;
  dnsSession_ = createUDPSessionForDNSServer(dnsServer_->m_object);
  if (dnsSession_) observeSession(dnsSession_);
  return true;
}

KRVTunnelDns::SessionPtr KRVTunnelDns::createUDPSessionForDNSServer(const SilAddress& server) {
  const std::shared_ptr<PacketTunnelProvider> provider = VpnExtensionInfo::getProvider();
  if (!provider) return nullptr;
  SilAddress bare = server;
  bare.m_address.ipv4.pad = 0;  // no port
  const tagSIL_NETADDRESS_GENERIC net = silNetFromAddress(&bare);
  const std::string text = silNetToText(&net, kSilFormatNoPrefix | kSilFormatNoPort).text;
  return provider->createUDPSessionThroughTunnel(text, kDnsPort);
}

void KRVTunnelDns::observeSession(const SessionPtr& session) {
  const std::weak_ptr<KRVTunnelDns> weakSelf = weak_from_this();
  const std::weak_ptr<netext::TunnelUdpSession> weakSession = session;
  session->observeState([weakSelf, weakSession](netext::UdpSessionState state) {
    if (const auto self = weakSelf.lock()) self->onSessionState(weakSession, static_cast<int32_t>(state));
  });
}

// Runs on the session's thread: reads the state and posts to the queue.
void KRVTunnelDns::onSessionState(const std::weak_ptr<netext::TunnelUdpSession>& weakSession, int32_t state) {
  if (state == static_cast<int32_t>(netext::UdpSessionState::Ready)) {
    const std::weak_ptr<KRVTunnelDns> weakSelf = weak_from_this();
    queue_->async([weakSelf, weakSession] {
      const auto self = weakSelf.lock();
      const auto session = weakSession.lock();
      if (!self || !session) return;
      if (session == self->dnsSession_) {
        self->setReadHandler(session, false);
      } else if (session == self->rdnsSession_) {
        self->setReadHandler(session, true);
      } else {
        return;  // replaced meanwhile
      }
      self->processPendingQueries();
    });
  } else if (state == static_cast<int32_t>(netext::UdpSessionState::Failed)) {
    KRVLog(3, "KRVTunnleDns: Error creating UDP session");
    cancel();
  }
}

void KRVTunnelDns::setReadHandler(const SessionPtr& session, bool reverse) {
  const std::weak_ptr<KRVTunnelDns> weakSelf = weak_from_this();
  const std::weak_ptr<netext::TunnelUdpSession> weakSession = session;
  session->setReadHandler(
      [weakSelf, weakSession, reverse](const std::vector<std::vector<uint8_t>>* datagrams,
                                       const netext::OptionalError& error) {
        std::shared_ptr<std::vector<uint8_t>> datagram;
        if (datagrams && !error && !datagrams->empty()) {
          datagram = std::make_shared<std::vector<uint8_t>>(datagrams->front());
        }
        const auto self = weakSelf.lock();
        if (!self) return;
        self->queue_->async([weakSelf, weakSession, reverse, datagram, error] {
          const auto self = weakSelf.lock();
          const auto session = weakSession.lock();
          if (!self || !session) return;
          if (session != (reverse ? self->rdnsSession_ : self->dnsSession_)) return;
          if (error) {
            KRVLog(3, reverse ? "Read UDP reverse DNS error: %s" : "Read UDP DNS error: %s",
                   tunnelDnsErrorText(error).c_str());
          } else if (datagram) {
            reverse ? self->processRdnsResponse(*datagram) : self->processDnsResponse(*datagram);
          }
        });
      },
      1);
}

bool KRVTunnelDns::sessionReady(const SessionPtr& session) const {
  return session && session->state() == netext::UdpSessionState::Ready;
}

// --- queries ---------------------------------------------------------------------------------

void KRVTunnelDns::queryWithHostname(const std::string& hostName, DnsCallback callback) {
  queryWithHostnameOptions(hostName, kDnsQueryTypeA, {}, std::move(callback));
}

void KRVTunnelDns::queryWithHostnameOptions(const std::string& hostName, uint16_t type,
                                            std::vector<DnsAddressData> prevResults, DnsCallback callback) {
  const std::shared_ptr<KRVTunnelDns> self = shared_from_this();
  queue_->async([self, hostName, type, prevResults = std::move(prevResults), callback = std::move(callback)]() mutable {
    self->startForwardQuery(hostName, type, std::move(prevResults), std::move(callback));
  });
}

void KRVTunnelDns::startForwardQuery(const std::string& hostName, uint16_t type,
                                     std::vector<DnsAddressData> prevResults, DnsCallback callback) {
  if (!acceptingQueries_) {
    if (callback) callback(prevResults);
    return;
  }
  // A session to an unchanged first server is kept: replacing it would lose
  // the replies still on their way to it.
  std::optional<SilAddress> current;
  if (dnsSession_ && dnsServer_ && dnsSession_->state() != netext::UdpSessionState::Failed) current = dnsServer_->m_object;
  setupDnsList();
  LinkedObject<SilAddress>* first = lockedListPeek(&dnsServers_, static_cast<LinkedObject<SilAddress>*>(nullptr));
  if (current && first && sockAddressIpEqual(&*current, &first->m_object)) {
    dnsServer_ = first;
  } else if (!tryNextDnsServer()) {
    if (callback) callback(prevResults);
    return;
  }
  auto query = std::make_shared<DnsQuery>(hostName, type, std::move(callback));
  query->dnsResponse = std::move(prevResults);
  pendingQueries_.push_back(std::move(query));
  processPendingQueries();
}

void KRVTunnelDns::queryWithAddress(const std::string& reverseName, RdnsCallback callback) {
  const std::shared_ptr<KRVTunnelDns> self = shared_from_this();
  queue_->async([self, reverseName, callback = std::move(callback)]() mutable {
    if (!self->acceptingQueries_) {
      if (callback) callback({});
      return;
    }
    self->pendingQueries_.push_back(std::make_shared<DnsQuery>(reverseName, std::move(callback)));
    self->processPendingQueries();
  });
}

void KRVTunnelDns::processPendingQueries() {
  std::vector<std::shared_ptr<DnsQuery>> sendNow;
  std::vector<std::shared_ptr<DnsQuery>> keepWaiting;
  for (auto& query : pendingQueries_) {
    const bool ready = query->isReverseDnsQuery()  ? sessionReady(rdnsSession_)
                       : query->isNormalDnsQuery() ? sessionReady(dnsSession_)
                                                   : false;
    (ready ? sendNow : keepWaiting).push_back(query);
  }
  pendingQueries_ = std::move(keepWaiting);
  for (const auto& query : sendNow) sendQuery(query);
}

void KRVTunnelDns::sendQuery(const std::shared_ptr<DnsQuery>& query) {
  DnsQueryMessage message;
  if (query->hostName.empty() || query->hostName.size() >= 255 ||
      dnsBuildQuery(message, query->hostName.c_str(), query->queryType) != kStatusSuccess) {
    KRVLog(3, "Unable to send query - query name is invalid");
    query->complete();
    return;
  }
  {
    std::lock_guard<std::mutex> g(queryIdentifierMutex());
    if (queryIdentifierSource()) {
      message.id = queryIdentifierSource()();
      message.message[0] = static_cast<uint8_t>(message.id >> 8);
      message.message[1] = static_cast<uint8_t>(message.id);
    }
  }
  const uint16_t key = message.id;
  if (inProgressQueries_.count(key) != 0) {
    // An identifier still in use: the older query keeps it; this one ends.
    query->complete();
    return;
  }
  inProgressQueries_[key] = query;
  const SessionPtr session = query->isReverseDnsQuery() ? rdnsSession_ : dnsSession_;
  const std::weak_ptr<KRVTunnelDns> weakSelf = weak_from_this();
  session->writeDatagram(std::vector<uint8_t>(message.message, message.message + message.length),
                         [weakSelf, key, query](const netext::OptionalError& error) {
                           const auto self = weakSelf.lock();
                           if (!self) return;
                           self->queue_->async([weakSelf, key, query, error] {
                             const auto self = weakSelf.lock();
                             if (!self) return;
                             if (error) {
                               KRVLog(3, "Write DNS UDP error: %s", tunnelDnsErrorText(error).c_str());
                               const auto it = self->inProgressQueries_.find(key);
                               if (it != self->inProgressQueries_.end() && it->second == query) {
                                 self->inProgressQueries_.erase(it);
                                 query->complete();
                               }
                             } else {
                               self->startTimerForDnsQuery(key);
                             }
                           });
                         });
}

void KRVTunnelDns::startTimerForDnsQuery(uint16_t key) {
  const auto it = inProgressQueries_.find(key);
  if (it == inProgressQueries_.end()) return;
  dispatch::Dispatcher* dispatcher = dispatch::processDispatcher();
  if (!dispatcher) return;
  const std::weak_ptr<KRVTunnelDns> weakSelf = weak_from_this();
  it->second->timer = dispatcher->createTimer(queue_, kDnsResponseTimeoutMs, 0, [weakSelf, key] {
    if (const auto self = weakSelf.lock()) self->onQueryTimeout(key);
  });
}

void KRVTunnelDns::onQueryTimeout(uint16_t key) {
  const auto it = inProgressQueries_.find(key);
  if (it == inProgressQueries_.end()) return;
  const std::shared_ptr<DnsQuery> query = it->second;
  query->stopTimer();
  inProgressQueries_.erase(it);
  if (query->isReverseDnsQuery()) {
    query->complete();
  } else if (query->isNormalDnsQuery()) {
    if (tryNextDnsServer()) {
      pendingQueries_.push_back(query);
      processPendingQueries();
    } else {
      query->complete();
    }
  }
}

std::shared_ptr<DnsQuery> KRVTunnelDns::takeAnsweredQuery(const std::vector<uint8_t>& datagram, TunnelDnsReply& reply) {
  if (datagram.size() < kDnsHeaderSize) return nullptr;
  const uint16_t id = static_cast<uint16_t>(datagram[0] << 8 | datagram[1]);
  const auto it = inProgressQueries_.find(id);
  if (it == inProgressQueries_.end()) return nullptr;  // a late or unexpected reply
  reply = readTunnelDnsReply(datagram.data(), datagram.size(), it->second->hostName, it->second->queryType);
  if (!reply.accepted) return nullptr;  // not the answer to this query
  std::shared_ptr<DnsQuery> query = it->second;
  inProgressQueries_.erase(it);
  query->stopTimer();
  return query;
}

void KRVTunnelDns::processDnsResponse(const std::vector<uint8_t>& datagram) {
  TunnelDnsReply reply;
  const std::shared_ptr<DnsQuery> query = takeAnsweredQuery(datagram, reply);
  if (!query) return;
  const bool addressFound = !reply.addresses.empty();
  query->dnsResponse.insert(query->dnsResponse.end(), reply.addresses.begin(), reply.addresses.end());
  // A name without an A address still gets its AAAA question when the
  // server answered it (code 0): IPv6-only hosts resolve.
  if (query->queryType == kDnsQueryTypeA && (addressFound || reply.responseCode == 0)) {
    startForwardQuery(query->hostName, kDnsQueryTypeAaaa, std::move(query->dnsResponse), std::move(query->dnsCallback));
    return;
  }
  if (query->dnsResponse.empty()) {
    if (tryNextDnsServer()) {
      pendingQueries_.push_back(query);
      processPendingQueries();
    } else {
      query->complete();
    }
    return;
  }
  query->complete();
}

// A reverse query never fails over: its reply completes it, with the names
// of a code-0 reply or none.
void KRVTunnelDns::processRdnsResponse(const std::vector<uint8_t>& datagram) {
  TunnelDnsReply reply;
  const std::shared_ptr<DnsQuery> query = takeAnsweredQuery(datagram, reply);
  if (!query) return;
  query->rdnsResponse.insert(query->rdnsResponse.end(), reply.names.begin(), reply.names.end());
  query->complete();
}

// --- cancellation ------------------------------------------------------------------------------

void KRVTunnelDns::cancel(std::function<void()> completion) {
  const std::shared_ptr<KRVTunnelDns> self = shared_from_this();
  queue_->async([self, completion = std::move(completion)] {
    self->shutdownDnsList();
    self->shutdownDnsSession();
    self->shutdownRdnsSession();
    self->completeInProgressQueries();
    self->completePendingQueries();
    self->acceptingQueries_ = false;
    if (completion) completion();
  });
}

void KRVTunnelDns::completeInProgressQueries() {
  std::map<uint16_t, std::shared_ptr<DnsQuery>> queries;
  queries.swap(inProgressQueries_);
  for (auto& [key, query] : queries) {
    query->stopTimer();
    query->complete();
  }
}

void KRVTunnelDns::completePendingQueries() {
  std::vector<std::shared_ptr<DnsQuery>> queries;
  queries.swap(pendingQueries_);
  for (auto& query : queries) query->complete();
}

}  // namespace krv::diagnostics
