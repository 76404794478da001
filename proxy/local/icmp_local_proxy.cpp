// The local proxy's ICMP echo part.
#include "proxy/local/icmp_local_proxy.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>
#include <vector>

#include "net/packet/packet_parser.h"
#include "proxy/flow/flow_table.h"
#include "proxy/flow/ip_fragment_table.h"
#include "proxy/local/local_proxy_trace_events.h"
#include "proxy/statistics/proxy_statistics.h"
#include "core/clock.h"
#include "core/timer.h"
#include "base/packet/checksum.h"

namespace vpn::proxy::local {

namespace {

using sil::icmp::packet::Session;

ProxyStatistics::LocalFamily* icmpFamilyStats(uint16_t family) {
  auto& s = proxyStatistics().localProxy;
  if (family == kSilFamilyIpv4) return &s.s_proxy4;
  if (family == kSilFamilyIpv6) return &s.s_proxy6;
  return nullptr;
}

uint64_t icmpNowMs() { return krv::processClock().monotonicMs(); }

SilAddress icmpAddress(uint16_t family, const uint8_t* bytes) {
  SilAddress a{};
  a.m_address.head.addr_family = family;
  if (family == kSilFamilyIpv4) std::memcpy(a.m_address.ipv4.addr_b, bytes, 4);
  if (family == kSilFamilyIpv6) std::memcpy(a.m_address.ipv6.addr, bytes, 16);
  return a;
}

// The ICMPv6 echo header (type 128 or 129, at least 8 bytes), or null.
IcmpHeader* icmpv6EchoHeader(const PacketInfo& packet) {
  if (packet.m_transport.m_protocol != kIpProtoIcmpv6 || !packet.m_transport.m_icmpv6 ||
      packet.m_transport.m_headerSize < 4) {
    return nullptr;
  }
  const uint8_t type = packet.m_transport.m_icmpv6->s_type;
  if (type != 128 && type != 129) return nullptr;
  if (packet.m_transport.m_headerSize + packet.m_transport.m_dataSize < 8) return nullptr;
  return packet.m_transport.m_icmpv6;
}

// Identifier and sequence as carried (bytes 4-5 and 6-7 of the echo header).
uint16_t echoField(const IcmpHeader* echo, size_t at) {
  uint16_t v = 0;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(echo) + at, 2);
  return v;
}
void setEchoField(IcmpHeader* echo, size_t at, uint16_t v) {
  std::memcpy(reinterpret_cast<uint8_t*>(echo) + at, &v, 2);
}

uint32_t icmpMessageLength(const PacketInfo& packet) {
  return packet.m_transport.m_headerSize + packet.m_transport.m_dataSize;
}

void traceEcho(uint32_t flowId, const char* text, const FlowKey& key, const char* direction, uint16_t deviceId,
               uint16_t deviceSeq, uint16_t wireId, uint16_t wireSeq, uint32_t size) {
  if (!evtEnabled(kLocalProxyFlowCategory, kEvtLevelDebug)) return;
  SilAddress local{}, remote{};
  std::memcpy(&local, &key.local, sizeof local);
  std::memcpy(&remote, &key.remote, sizeof remote);
  local.m_address.ipv4.pad = 0;
  remote.m_address.ipv4.pad = 0;
  krv::evt::report(EV_LP_ICMP_ECHO, kEvtLevelDebug, flowId, text, local, direction, remote, ntohs(deviceId),
                   ntohs(deviceSeq), ntohs(wireId), ntohs(wireSeq), size);
}

}  // namespace

// --- pending echoes ---------------------------------------------------------------------------------------

PendingIcmpEcho::~PendingIcmpEcho() {
  if (request) request->cancel(static_cast<int>(kStatusCancelled));
}

uint32_t PendingIcmpEchoTraits::hash(const PendingIcmpEchoKey& key) { return fnv1a32(&key, sizeof key); }
int PendingIcmpEchoTraits::compare(const PendingIcmpEchoKey& a, const PendingIcmpEchoKey& b) {
  return compareKeyBytes(&a, &b, sizeof a);
}
bool PendingIcmpEchoTraits::equal(const PendingIcmpEchoKey& a, const PendingIcmpEchoKey& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// --- the expiry timer ---------------------------------------------------------------------------------------

// The timer's state lives apart from the part: a tick that runs while the
// part stops still finds it, and frees it once it sees it closed.
struct IcmpLocalProxy::ExpiryTimer {
  std::mutex mu;
  bool closed = false;
  bool inTick = false;
  std::weak_ptr<IcmpLocalProxy> owner;

  static uint32_t tick(void* context, void*, uint64_t) {
    auto* self = static_cast<ExpiryTimer*>(context);
    std::shared_ptr<IcmpLocalProxy> owner;
    {
      std::lock_guard<std::mutex> lock(self->mu);
      if (!self->closed) owner = self->owner.lock();
      if (!owner) {
        self->closed = true;
      } else {
        self->inTick = true;
      }
    }
    if (!owner) {
      delete self;
      return 0;
    }
    owner->expireEchoes();
    owner.reset();
    std::unique_lock<std::mutex> lock(self->mu);
    self->inTick = false;
    if (self->closed) {
      lock.unlock();
      delete self;
      return 0;
    }
    return kIcmpExpiryPeriodMs;
  }
};

// --- the part -----------------------------------------------------------------------------------------------

IcmpLocalProxy::IcmpLocalProxy(const std::shared_ptr<LocalProxy>& proxy, IcmpLocalProxyOptions options)
    : proxy_(proxy), guard_(&proxy->runningGuard()), options_(options) {}

IcmpLocalProxy::~IcmpLocalProxy() { stop(); }

std::shared_ptr<Session> IcmpLocalProxy::createSession(uint16_t family) {
  if (options_.sessionFactory) return options_.sessionFactory(family);
  return sil::icmp::packet::PlatformSession::create(family, sil::icmp::TunnelMode::OutsideTunnel,
                                                    family == kSilFamilyIpv6);
}

Status IcmpLocalProxy::start() {
  std::lock_guard<std::mutex> lock(startMutex_);
  if (started_) return kStatusSuccess;
  if (!guard_->acquire()) {
    guard_->release();
    return kStatusInvalidState;
  }
  auto* timer = new (std::nothrow) ExpiryTimer;
  if (timer) timer->owner = weak_from_this();
  if (!timer || failed(tmrSchedule(&timerHandle_, &ExpiryTimer::tick, timer, nullptr, kIcmpExpiryPeriodMs, 0))) {
    delete timer;
    guard_->release();
    return kStatusInvalidState;
  }
  timer_ = timer;
  {
    std::lock_guard<std::mutex> expiry(expiryMutex_);
    expiryOpen_ = true;
  }
  started_ = true;
  return kStatusSuccess;
}

void IcmpLocalProxy::stop() {
  {
    std::lock_guard<std::mutex> lock(startMutex_);
    if (started_) {
      {
        std::lock_guard<std::mutex> expiry(expiryMutex_);
        expiryOpen_ = false;
      }
      ExpiryTimer* timer = timer_;
      timer_ = nullptr;
      bool tickFrees = false;
      {
        std::lock_guard<std::mutex> t(timer->mu);
        timer->closed = true;
        tickFrees = timer->inTick;
      }
      // A timer that is due but not yet running frees its state itself.
      if (!tickFrees && tmrCancelChecked(&timerHandle_, &ExpiryTimer::tick, timer) != kStatusNotFound) delete timer;
      started_ = false;
      guard_->release();
    }
  }
  // Complete every pending echo of every flow.
  std::vector<std::shared_ptr<PendingIcmpEcho>> all;
  for (uint32_t b = 0; b < PendingIcmpEchoTable::bucketCount(); ++b) {
    table_.forEachInBucket(b, [&](PendingIcmpEchoTable::Entry& e) {
      all.push_back(e.value);
      return true;
    });
  }
  for (const auto& echo : all) completeEcho(echo);
}

Status IcmpLocalProxy::addPendingEcho(const std::shared_ptr<PendingIcmpEcho>& echo) {
  {
    std::lock_guard<std::mutex> lock(expiryMutex_);
    if (!expiryOpen_) return kStatusInvalidState;
  }
  if (table_.count() >= kIcmpPendingEchoLimit) {
    proxyStatistics().bounds.s_icmpEchoesRefused.fetch_add(1);
    return kStatusNoMemory;
  }
  const Status s = table_.insert(echo->key, echo);
  if (failed(s)) return s;
  {
    std::lock_guard<std::mutex> lock(expiryMutex_);
    if (!expiryOpen_) {
      table_.release(echo->key);
      return kStatusInvalidState;
    }
    echo->inExpiryList = expiry_.insert(expiry_.end(), echo);
    echo->linkedInExpiry = true;
  }
  std::lock_guard<std::mutex> own(ownMutex_);
  ownEchoes_.emplace(echo->key.family, echo->key.identifier, echo->key.sequence);
  return kStatusSuccess;
}

std::shared_ptr<PendingIcmpEcho> IcmpLocalProxy::findPendingEcho(const PendingIcmpEchoKey& key) {
  PendingIcmpEchoTable::Entry* entry = table_.find(key);
  if (!entry) return nullptr;
  std::shared_ptr<PendingIcmpEcho> echo = entry->value;
  table_.releaseEntry(entry);
  return echo;
}

void IcmpLocalProxy::completeEcho(const std::shared_ptr<PendingIcmpEcho>& echo) {
  if (!echo || echo->completed.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lock(expiryMutex_);
    if (echo->linkedInExpiry) {
      expiry_.erase(echo->inExpiryList);
      echo->linkedInExpiry = false;
    }
  }
  if (echo->context) {
    std::lock_guard<std::mutex> lock(echo->context->mutex_);
    if (echo->linkedInFlow) {
      echo->context->pending_.erase(echo->inFlowList);
      echo->linkedInFlow = false;
    }
  }
  {
    std::lock_guard<std::mutex> own(ownMutex_);
    ownEchoes_.erase(std::make_tuple(echo->key.family, echo->key.identifier, echo->key.sequence));
  }
  table_.release(echo->key);
}

bool IcmpLocalProxy::expireEchoes() {
  const uint64_t now = icmpNowMs();
  for (;;) {
    std::shared_ptr<PendingIcmpEcho> first;
    {
      std::lock_guard<std::mutex> lock(expiryMutex_);
      if (expiry_.empty()) return false;
      if (expiry_.front()->deadlineMs > now) return true;
      first = expiry_.front();
    }
    completeEcho(first);
  }
}

bool IcmpLocalProxy::isOwnPacket(const PacketInfo& packet) {
  uint16_t family = 0;
  const IcmpHeader* echo = nullptr;
  if (packet.isIpv4()) {
    echo = PacketInfo::getIcmpEchoHeader(packet);
    if (!echo || echo->s_type != 8) return false;
    family = kSilFamilyIpv4;
  } else if (packet.isIpv6()) {
    echo = icmpv6EchoHeader(packet);
    if (!echo || echo->s_type != 128) return false;
    family = kSilFamilyIpv6;
  } else {
    return false;
  }
  std::lock_guard<std::mutex> own(ownMutex_);
  return ownEchoes_.count(std::make_tuple(family, echoField(echo, 4), echoField(echo, 6))) != 0;
}

void IcmpLocalProxy::receivePacketFromVpn(const PacketInfo& packet) {
  const bool running = guard_->acquire();
  const std::shared_ptr<LocalProxy> proxy = proxy_.lock();
  FlowKey key{};
  const IcmpHeader* echo = nullptr;
  uint8_t requestType = 0;
  if (packet.isIpv4()) {
    echo = PacketInfo::getIcmpEchoHeader(packet);
    if (echo && echo->s_type == 8) {
      requestType = 8;
      key.local.m_address.ipv4.addr_family = kSilFamilyIpv4;
      std::memcpy(key.local.m_address.ipv4.addr_b, packet.m_network.m_ipv4->s_sourceIp, 4);
      key.remote.m_address.ipv4.addr_family = kSilFamilyIpv4;
      std::memcpy(key.remote.m_address.ipv4.addr_b, packet.m_network.m_ipv4->s_destIp, 4);
      key.protocol = kIpProtoIcmp;
    }
  } else if (packet.isIpv6()) {
    echo = icmpv6EchoHeader(packet);
    if (echo && echo->s_type == 128) {
      requestType = 128;
      key.local.m_address.ipv6.addr_family = kSilFamilyIpv6;
      std::memcpy(key.local.m_address.ipv6.addr, packet.m_network.m_ipv6->s_sourceIp, 16);
      key.remote.m_address.ipv6.addr_family = kSilFamilyIpv6;
      std::memcpy(key.remote.m_address.ipv6.addr, packet.m_network.m_ipv6->s_destIp, 16);
      key.protocol = kIpProtoIcmpv6;
    }
  }
  const std::shared_ptr<FlowTable> table = flowTable();
  if (running && proxy && requestType != 0 && table) {
    if (const std::shared_ptr<FlowEntry> entry = table->findFlow(key)) {
      if (const auto context = flowContextOf(proxy, entry)) {
        {
          FlowLockGuard lock(*entry);
          entry->icmpType = requestType;
          entry->icmpCode = echo->s_code;
        }
        context->sendPing(context, packet);
      }
    }
  }
  guard_->release();
}

std::shared_ptr<IcmpFlowContext> IcmpLocalProxy::flowContextOf(const std::shared_ptr<LocalProxy>& proxy,
                                                               const std::shared_ptr<FlowEntry>& entry) {
  if (entry->closed.load() != 0) return nullptr;
  const std::shared_ptr<FlowContext> current = entry->getContext(ProxyType::LocalProxy);
  if (!current) return nullptr;
  if (current->contextKind == kLocalIcmpContextKind) return std::static_pointer_cast<IcmpFlowContext>(current);
  Status status = kStatusFail;
  auto context = std::make_shared<IcmpFlowContext>(&status, entry->flowId, entry->key, proxy, *this);
  if (failed(status)) return nullptr;
  if (!entry->setContext(ProxyType::LocalProxy, current, context)) {
    context->close();
    return nullptr;
  }
  return context;
}

// --- flow context ------------------------------------------------------------------------------------------

// One request from the moment it is handed to the session until the session
// reports the send: a private copy of the device's packet, rewritten.
struct IcmpFlowContext::SendContext {
  std::shared_ptr<IcmpFlowContext> context;
  std::vector<uint8_t> bytes;
  PacketInfo packet;
  PendingIcmpEchoKey key{};
  uint16_t deviceIdentifier = 0;  // as carried
  uint16_t deviceSequence = 0;    // as carried
};

IcmpFlowContext::IcmpFlowContext(Status* status, uint32_t flowId, const FlowKey& key,
                                 const std::shared_ptr<LocalProxy>& proxy, IcmpLocalProxy& part)
    : FlowContext(kLocalIcmpContextKind), flowId_(flowId), key_(key), proxy_(proxy), part_(part) {
  const uint16_t family = silFamily(key.remote);
  session_ = part_.createSession(family);
  auto* stats = icmpFamilyStats(family);
  if (stats) stats->s_icmp.s_created.fetch_add(1);
  part_.guard().acquire();  // held for the context's whole life, whatever the answer
  *status = kStatusSuccess;
  if (!session_) {
    *status = kStatusNoMemory;
    if (stats) stats->s_icmp.s_createFailed.fetch_add(1);
  }
}

IcmpFlowContext::~IcmpFlowContext() {
  if (auto* stats = icmpFamilyStats(silFamily(key_.remote))) stats->s_icmp.s_destroyed.fetch_add(1);
  if (session_) session_->startClose(nullptr);
  if (evtEnabled(kLocalProxyFlowCategory, kEvtLevelDebug)) {
    SilAddress local{}, remote{};
    std::memcpy(&local, &key_.local, sizeof local);
    std::memcpy(&remote, &key_.remote, sizeof remote);
    local.m_address.ipv4.pad = 0;
    remote.m_address.ipv4.pad = 0;
    krv::evt::report(EV_LP_ICMP_FLOW_DESTROYED, kEvtLevelDebug, flowId_, local, remote);
  }
  part_.guard().release();
}

bool IcmpFlowContext::isIdle(FlowEntry& flow) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pending_.empty()) return false;
  }
  return flowIsIdle(flow);
}

size_t IcmpFlowContext::pendingCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

void IcmpFlowContext::close(FlowEntry&) { close(); }

void IcmpFlowContext::close() {
  std::list<std::shared_ptr<PendingIcmpEcho>> echoes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    echoes.swap(pending_);
    for (auto& echo : echoes) echo->linkedInFlow = false;
  }
  if (session_) session_->startClose(nullptr);
  for (const auto& echo : echoes) part_.completeEcho(echo);
}

bool IcmpFlowContext::registerEcho(const std::shared_ptr<PendingIcmpEcho>& echo) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  if (failed(part_.addPendingEcho(echo))) return false;
  echo->inFlowList = pending_.insert(pending_.end(), echo);
  echo->linkedInFlow = true;
  return true;
}

void IcmpFlowContext::sendPing(const std::shared_ptr<IcmpFlowContext>& self, const PacketInfo& request) {
  const uint16_t family = session_ ? session_->getFamily() : 0;
  if (family != kSilFamilyIpv4 && family != kSilFamilyIpv6) return;
  IcmpHeader* deviceEcho = family == kSilFamilyIpv4 ? PacketInfo::getIcmpEchoHeader(request) : icmpv6EchoHeader(request);
  const bool familyMatches = family == kSilFamilyIpv4 ? request.isIpv4() : request.isIpv6();
  const uint32_t total = request.m_network.m_totalSize;
  if (!deviceEcho || !familyMatches || total == 0 || total > 0xFFFF) return;

  auto send = std::make_unique<SendContext>();
  send->context = self;
  send->bytes.resize(total);
  if (packetBufferCopy(request.m_pktBuf, send->bytes.data(), total, request.m_startOffset) != total) return;
  if (packetParse(send->packet, PacketBuffer{send->bytes.data(), 0, total}, kIfTypeIp) != kStatusSuccess) return;
  IcmpHeader* echo = family == kSilFamilyIpv4 ? PacketInfo::getIcmpEchoHeader(send->packet)
                                              : icmpv6EchoHeader(send->packet);
  if (!echo) return;
  send->deviceIdentifier = echoField(echo, 4);
  send->deviceSequence = echoField(echo, 6);

  std::shared_ptr<Session::EchoRequest> wire = session_->createEchoRequest();
  if (!wire) return;
  uint16_t identifier = session_->getIdentifier();
  uint16_t sequence = wire->getSequenceNumber();
  send->key = PendingIcmpEchoKey{reinterpret_cast<uint64_t>(this), family, identifier, sequence, 0};

  auto pending = std::make_shared<PendingIcmpEcho>();
  pending->key = send->key;
  pending->deadlineMs = icmpNowMs() + kIcmpEchoLifetimeMs;
  pending->context = self;
  pending->request = wire;
  pending->savedChecksum = echoField(echo, 2);
  pending->savedIdentifier = send->deviceIdentifier;
  pending->savedSequence = send->deviceSequence;
  if (family == kSilFamilyIpv4) {
    const Ipv4Header* ip = request.m_network.m_ipv4;
    pending->savedHeader = ip->s_identification;
    std::memcpy(pending->source, ip->s_sourceIp, 4);
    std::memcpy(pending->destination, ip->s_destIp, 4);
  } else {
    const auto* ip = reinterpret_cast<const uint8_t*>(request.m_network.m_ipv6);
    pending->savedHeader = uint32_t{ip[2]} | uint32_t{ip[3]} << 8 | uint32_t{ip[1] & 0x0Fu} << 16;
    std::memcpy(pending->source, request.m_network.m_ipv6->s_sourceIp, 16);
    std::memcpy(pending->destination, request.m_network.m_ipv6->s_destIp, 16);
  }
  if (!registerEcho(pending)) {
    pending->request.reset();
    wire->cancel(static_cast<int>(kStatusCancelled));
    return;
  }
  pending.reset();

  // The copy leaves with the session's identifier and sequence; the kernel
  // fills the zeroed IPv4 source.
  setEchoField(echo, 4, identifier);
  setEchoField(echo, 6, sequence);
  echo->s_checksum = 0;
  if (family == kSilFamilyIpv6) {
    Ipv6Header* ip = send->packet.m_network.m_ipv6;
    std::memset(ip->s_sourceIp, 0, 16);
    echo->s_checksum = icmpv6Checksum(ip, echo, icmpMessageLength(send->packet));
  } else {
    Ipv4Header* ip = send->packet.m_network.m_ipv4;
    std::memset(ip->s_sourceIp, 0, 4);
    ip->s_checksum = 0;
    ip->s_checksum = ipv4HeaderChecksum(ip);
    echo->s_checksum = icmpv4Checksum(ip, echo);
  }
  SendContext* raw = send.release();
  std::shared_ptr<IcmpFlowContext> holder = self;
  wire->start(
      raw->bytes.data(), static_cast<uint16_t>(total),
      [raw](int result) { raw->context->onEchoSent(raw, result); },
      [holder](int status, PacketInfo* packet, int64_t) {
        if (status >= 0 && packet) holder->onEchoAnswer(*packet);
      });
}

void IcmpFlowContext::onEchoSent(SendContext* send, int status) {
  std::unique_ptr<SendContext> owned(send);
  auto* stats = icmpFamilyStats(silFamily(key_.remote));
  auto& dgram = proxyStatistics().localProxy.s_dgram;
  if (status < 0) {
    if (stats) stats->s_icmp.s_sendErrors.fetch_add(1);
    dgram.s_sendErrors.fetch_add(1);
    part_.completeEcho(part_.findPendingEcho(send->key));
    return;
  }
  if (stats) stats->s_icmpEchoRequestSent.fetch_add(1);
  dgram.s_packetsSent.fetch_add(1);
  dgram.s_bytesSent.fetch_add(send->bytes.size());
  traceEcho(flowId_, "Sent echo request", key_, "->", send->deviceIdentifier, send->deviceSequence, send->key.identifier,
            send->key.sequence, static_cast<uint32_t>(send->bytes.size()));
}

void IcmpFlowContext::onEchoAnswer(PacketInfo& packet) {
  if (packet.m_transport.m_protocol == kIpProtoIcmp && packet.isIpv4()) {
    // The checksums are recomputed over the length the header gives.
    if (ntohs(packet.m_network.m_ipv4->s_totalLength) != packet.m_network.m_totalSize) return;
    if (PacketInfo::getIcmpEchoHeader(packet)) {
      answerEchoReply(packet, kSilFamilyIpv4);
    } else {
      answerError(packet, kSilFamilyIpv4);
    }
  } else if (packet.m_transport.m_protocol == kIpProtoIcmpv6 && packet.isIpv6()) {
    if (icmpv6EchoHeader(packet)) {
      answerEchoReply(packet, kSilFamilyIpv6);
    } else {
      answerError(packet, kSilFamilyIpv6);
    }
  }
}

void IcmpFlowContext::answerEchoReply(PacketInfo& packet, uint16_t family) {
  IcmpHeader* echo = family == kSilFamilyIpv4 ? PacketInfo::getIcmpEchoHeader(packet) : icmpv6EchoHeader(packet);
  if (!echo || echo->s_type != (family == kSilFamilyIpv4 ? 0 : 129) || !packet.m_transport.m_dataComplete) return;
  const PendingIcmpEchoKey key{reinterpret_cast<uint64_t>(this), family, echoField(echo, 4), echoField(echo, 6), 0};
  const std::shared_ptr<PendingIcmpEcho> pending = part_.findPendingEcho(key);
  if (!pending) return;
  traceEcho(flowId_, "Received echo response", key_, "<-", pending->savedIdentifier, pending->savedSequence,
            key.identifier, key.sequence, packet.m_network.m_totalSize);
  icmpFamilyStats(family)->s_icmpEchoReplyReceived.fetch_add(1);
  setEchoField(echo, 4, pending->savedIdentifier);
  setEchoField(echo, 6, pending->savedSequence);
  echo->s_checksum = 0;
  if (family == kSilFamilyIpv4) {
    Ipv4Header* ip = packet.m_network.m_ipv4;
    std::memcpy(ip->s_destIp, pending->source, 4);
    ip->s_identification = htons(nextIpIdentification());
    ip->s_checksum = 0;
    ip->s_checksum = ipv4HeaderChecksum(ip);
    echo->s_checksum = icmpv4Checksum(ip, echo);
  } else {
    Ipv6Header* ip = packet.m_network.m_ipv6;
    std::memcpy(ip->s_destIp, pending->source, 16);
    echo->s_checksum = icmpv6Checksum(ip, echo, icmpMessageLength(packet));
  }
  proxy_->writePacket(packet);
}

void IcmpFlowContext::answerError(PacketInfo& packet, uint16_t family) {
  IcmpHeader* icmp = packet.m_transport.m_icmp;
  if (!icmp || packet.m_transport.m_headerSize < 4 || packet.m_network.m_fragmentOffset != 0 ||
      !packet.m_transport.m_dataComplete) {
    return;
  }
  const uint8_t type = icmp->s_type;
  const bool v4 = family == kSilFamilyIpv4;
  if (v4 ? !(type == 3 || type == 4 || type == 5 || type == 11 || type == 12) : (type < 1 || type > 4)) return;
  const uint32_t length = icmpMessageLength(packet);
  if (length < (v4 ? 36u : 48u)) return;
  auto* quotedBytes = reinterpret_cast<uint8_t*>(icmp) + 8;
  PacketInfo quoted;
  quoted.m_allowTruncated = true;
  if (packetParse(quoted, PacketBuffer{quotedBytes, 0, length - 8}, kIfTypeIp) != kStatusSuccess) return;
  IcmpHeader* quotedEcho = nullptr;
  if (v4) {
    quotedEcho = quoted.isIpv4() ? PacketInfo::getIcmpEchoHeader(quoted) : nullptr;
  } else {
    quotedEcho = quoted.isIpv6() ? icmpv6EchoHeader(quoted) : nullptr;
  }
  // The whole echo header must lie inside the quote.
  if (!quotedEcho || reinterpret_cast<uint8_t*>(quotedEcho) + 8 > quotedBytes + (length - 8)) return;
  icmpFamilyStats(family)->s_icmpErrorReceived.fetch_add(1);
  const size_t addressLength = v4 ? 4 : 16;
  const uint8_t* errorDestination = v4 ? packet.m_network.m_ipv4->s_destIp : packet.m_network.m_ipv6->s_destIp;
  const uint8_t* quotedSource = v4 ? quoted.m_network.m_ipv4->s_sourceIp : quoted.m_network.m_ipv6->s_sourceIp;
  if (std::memcmp(errorDestination, quotedSource, addressLength) != 0) return;
  const PendingIcmpEchoKey key{reinterpret_cast<uint64_t>(this), family, echoField(quotedEcho, 4),
                               echoField(quotedEcho, 6), 0};
  const std::shared_ptr<PendingIcmpEcho> pending = part_.findPendingEcho(key);
  if (!pending) return;
  if (evtEnabled(kLocalProxyFlowCategory, kEvtLevelDebug)) {
    const uint8_t* reporter = v4 ? packet.m_network.m_ipv4->s_sourceIp : packet.m_network.m_ipv6->s_sourceIp;
    krv::evt::report(EV_LP_ICMP_ERROR, kEvtLevelDebug, flowId_, icmpAddress(family, pending->source),
                     icmpAddress(family, pending->destination), ntohs(pending->savedIdentifier),
                     ntohs(pending->savedSequence), ntohs(key.identifier), ntohs(key.sequence),
                     icmpAddress(family, reporter), uint16_t{type}, uint16_t{icmp->s_code});
  }
  setEchoField(quotedEcho, 4, pending->savedIdentifier);
  setEchoField(quotedEcho, 6, pending->savedSequence);
  quotedEcho->s_checksum = pending->savedChecksum;
  icmp->s_checksum = 0;
  if (v4) {
    Ipv4Header* outer = packet.m_network.m_ipv4;
    std::memcpy(outer->s_destIp, pending->source, 4);
    outer->s_identification = htons(nextIpIdentification());
    outer->s_checksum = 0;
    outer->s_checksum = ipv4HeaderChecksum(outer);
    Ipv4Header* inner = quoted.m_network.m_ipv4;
    std::memcpy(inner->s_sourceIp, pending->source, 4);
    inner->s_identification = static_cast<uint16_t>(pending->savedHeader);
    inner->s_checksum = 0;
    inner->s_checksum = ipv4HeaderChecksum(inner);
    icmp->s_checksum = icmpv4Checksum(outer, icmp);
  } else {
    Ipv6Header* outer = packet.m_network.m_ipv6;
    std::memcpy(outer->s_destIp, pending->source, 16);
    auto* inner = reinterpret_cast<uint8_t*>(quoted.m_network.m_ipv6);
    std::memcpy(quoted.m_network.m_ipv6->s_sourceIp, pending->source, 16);
    inner[1] = static_cast<uint8_t>((inner[1] & 0xF0) | ((pending->savedHeader >> 16) & 0x0F));
    inner[2] = static_cast<uint8_t>(pending->savedHeader);
    inner[3] = static_cast<uint8_t>(pending->savedHeader >> 8);
    icmp->s_checksum = icmpv6Checksum(outer, icmp, length);
  }
  proxy_->writePacket(packet);
}

}  // namespace vpn::proxy::local
