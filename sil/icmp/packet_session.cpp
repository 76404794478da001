#include "sil/icmp/packet_session.h"

#include <cstring>
#include <new>
#include <utility>

#include "net/packet/packet_parser.h"
#include "core/clock.h"
#include "sil/sock/socket.h"

namespace sil::icmp::packet {

namespace {

void ignoreSent(int) {}
void ignoreReceive(int, PacketInfo*, int64_t) {}

// One whole ICMP or ICMPv6 echo request of at least the 8-byte echo header.
bool isEchoRequest(const PacketInfo& packet) {
  const TransportLayer& tr = packet.m_transport;
  if (uint64_t{tr.m_headerSize} + tr.m_dataSize < kEchoHeaderSize) return false;
  if (tr.m_protocol == kIpProtoIcmpv6) return tr.m_icmpv6 != nullptr && tr.m_icmpv6->s_type == kIcmpv6EchoRequest;
  if (tr.m_protocol == kIpProtoIcmp) return tr.m_icmp != nullptr && tr.m_icmp->s_type == kIcmpEchoRequest;
  return false;
}

// The destination of the packet's network header, port and scope 0.
SilSockAddress destinationOf(const PacketInfo& packet) {
  SilSockAddress destination{};
  const uint16_t etherType = packet.m_datalink.m_etherType;
  if (etherType == kEtherTypeIpv6 && packet.m_network.m_ipv6 != nullptr) {
    destination.m_address.ipv6.addr_family = kSilFamilyIpv6;
    std::memcpy(destination.m_address.ipv6.addr, packet.m_network.m_ipv6->s_destIp, 16);
  } else if (etherType == kEtherTypeIpv4 && packet.m_network.m_ipv4 != nullptr) {
    destination.m_address.ipv4.addr_family = kSilFamilyIpv4;
    std::memcpy(destination.m_address.ipv4.addr_b, packet.m_network.m_ipv4->s_destIp, 4);
  }
  return destination;
}

}  // namespace

// --- requests ----------------------------------------------------------------------------------

EchoRequestImpl::EchoRequestImpl(std::shared_ptr<SessionImpl> session, const EchoKey& key)
    : session_(std::move(session)), key_(key), onReceivePacket_(ignoreReceive) {}

void EchoRequestImpl::start(const void* packet, uint16_t length, const SentCallback& onSent,
                            const ReceiveCallback& onReceive) {
  session_->startEchoRequest(shared_from_this(), packet, length, onSent, onReceive);
}

void EchoRequestImpl::cancel(int status) {
  session_->cancelEchoRequest(shared_from_this(), status < 0 ? status : kStatusCancelled);
}

// Both times are the system clock's: the system's receive times are real
// ones, whatever clock the process runs on.
void EchoRequestImpl::markSent() { sentNs_.store(krv::systemClock().monotonicNs()); }

int64_t EchoRequestImpl::roundTripNs(uint64_t receivedNs) const {
  const uint64_t sent = sentNs_.load();
  if (sent == 0) return -1;  // an answer before the send cannot be this request's
  // Without a receive time, or with one from before the send (the real-time
  // clock it came from was set meanwhile), the answer counts from now.
  if (receivedNs < sent) receivedNs = krv::systemClock().monotonicNs();
  return receivedNs >= sent ? static_cast<int64_t>(receivedNs - sent) : -1;
}

Status EchoRequestImpl::onStart(const ReceiveCallback& callback) {
  switch (state_) {
    case kCreated:
      onReceivePacket_ = callback ? callback : ReceiveCallback(ignoreReceive);
      state_ = kStarted;
      return kStatusSuccess;
    case kStarted:
    case kDelivering:
      return kStatusInvalidState;
    case kCompleted:
    default:
      return status_;
  }
}

ReceiveCallback EchoRequestImpl::beginDelivery() {
  if (state_ != kStarted) return nullptr;
  state_ = kDelivering;
  return onReceivePacket_;
}

ReceiveCallback EchoRequestImpl::endDelivery(Status* status) {
  if (state_ == kDelivering) {
    state_ = kStarted;
    return nullptr;
  }
  if (state_ != kCompleted) return nullptr;
  *status = status_;
  ReceiveCallback taken = std::move(onReceivePacket_);
  onReceivePacket_ = nullptr;
  return taken;
}

ReceiveCallback EchoRequestImpl::complete(Status status) {
  const State was = state_;
  status_ = status;
  state_ = kCompleted;
  if (was != kCreated && was != kStarted) return nullptr;  // a delivery hands it out when it ends
  ReceiveCallback taken = std::move(onReceivePacket_);
  onReceivePacket_ = nullptr;
  return taken;
}

// --- send contexts -------------------------------------------------------------------------------

EchoSendContext::EchoSendContext(bool& ok, const std::shared_ptr<Socket>& owner, void* packet, uint16_t length,
                                 const SentCallback& onSent)
    : onSent_(onSent ? onSent : SentCallback(ignoreSent)) {
  socket = owner;
  buffer_ = owner ? owner->createSendBuffer(packet, length) : nullptr;
  ok = buffer_ != nullptr;
}

EchoSendContext::~EchoSendContext() {
  if (buffer_) SILSock::release(buffer_);
}

EchoSendContext* EchoSendContext::create(const std::shared_ptr<Socket>& socket, void* packet, uint16_t length,
                                         const SentCallback& onSent) {
  bool ok = false;
  auto* context = new (std::nothrow) EchoSendContext(ok, socket, packet, length, onSent);
  if (context && !ok) {
    delete context;
    return nullptr;
  }
  return context;
}

void EchoSendContext::onComplete(int result) {
  onSent_(result);
  delete this;
}

// --- the session ---------------------------------------------------------------------------------

SessionImpl::~SessionImpl() {
  if (closeDone_) closeDone_();
}

bool SessionImpl::init(uint16_t family, TunnelMode mode, bool dontFragment) {
  const std::shared_ptr<SessionImpl> self = sharedFromThis();
  if (!guard_.reopen([self] { self->closeNow(); })) return false;
  Status status = kStatusSuccess;
  std::shared_ptr<Socket> socket = Socket::create(family, mode, dontFragment, &status);
  initStatus_ = status;
  if (!socket) {
    guard_.close();  // nothing inside yet: the close runs now
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    socket_ = socket;
  }
  socket->startReceive([self](PacketInfo& packet, uint64_t receivedNs) { self->onPacket(packet, receivedNs); });
  return true;
}

uint16_t SessionImpl::getFamily() {
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    socket = socket_;
  }
  if (!socket) return 0;
  return silFamily(socket->getLocalAddress());
}

std::shared_ptr<Session::EchoRequest> SessionImpl::createEchoRequest() {
  if (!guard_.acquire()) {
    guard_.release();
    return nullptr;
  }
  const EchoKey key{family_, getIdentifier(), nextSequenceNumber()};
  auto request = std::make_shared<EchoRequestImpl>(sharedFromThis(), key);
  bool inserted = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inserted = pending_.emplace(key, request).second;
  }
  guard_.release();
  if (!inserted) return nullptr;  // the sequence number taken is used up
  return request;
}

void SessionImpl::startEchoRequest(const std::shared_ptr<EchoRequestImpl>& request, const void* packet,
                                   uint16_t length, const SentCallback& onSent, const ReceiveCallback& onReceive) {
  const SentCallback sent = onSent ? onSent : SentCallback(ignoreSent);
  const ReceiveCallback receive = onReceive ? onReceive : ReceiveCallback(ignoreReceive);
  Status status = kStatusSuccess;
  bool started = false;
  if (!guard_.acquire()) {
    status = kStatusInvalidState;
  } else {
    PacketInfo info;
    const PacketBuffer buffer{const_cast<uint8_t*>(static_cast<const uint8_t*>(packet)), 0, length};
    status = packetParse(info, buffer, kIfTypeIp);
    if (succeeded(status) && !isEchoRequest(info)) status = kStatusInvalidArg;
    if (succeeded(status)) {
      std::lock_guard<std::mutex> lock(mutex_);
      status = request->onStart(receive);
    }
    if (succeeded(status)) {
      started = true;
      std::shared_ptr<Socket> socket;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        socket = socket_;
      }
      EchoSendContext* context =
          socket ? EchoSendContext::create(socket, const_cast<void*>(packet), length, sent) : nullptr;
      if (context == nullptr) {
        status = kStatusNoMemory;
      } else {
        const SilSockAddress destination = destinationOf(info);
        request->markSent();
        socket->send(context, &destination);  // the outcome reaches onSent
      }
    }
  }
  guard_.release();
  if (succeeded(status)) return;
  sent(status);
  if (started) {
    // The request holds this start's callback: ending the request reports
    // the failure through it, once.
    cancelEchoRequest(request, status);
  } else {
    receive(status, nullptr, -1);
  }
}

void SessionImpl::cancelEchoRequest(const std::shared_ptr<EchoRequestImpl>& request, int status) {
  ReceiveCallback callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = pending_.find(request->key());
    // A later request may carry the same key once the sequence numbers have
    // wrapped: only this request's own entry is removed.
    if (it == pending_.end() || it->second != request) return;
    pending_.erase(it);
    callback = request->complete(status);
  }
  if (callback) callback(status, nullptr, -1);
}

void SessionImpl::onPacket(PacketInfo& packet, uint64_t receivedNs) {
  EchoKey key;
  if (failed(echoKeyFromPacket(key, packet))) return;
  if (!guard_.acquire()) {
    guard_.release();
    return;
  }
  std::shared_ptr<EchoRequestImpl> request;
  ReceiveCallback callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = pending_.find(key);
    if (it != pending_.end()) {
      request = it->second;
      callback = request->beginDelivery();
    }
  }
  if (callback) {
    callback(kStatusSuccess, &packet, request->roundTripNs(receivedNs));
    Status status = kStatusSuccess;
    ReceiveCallback last;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last = request->endDelivery(&status);
    }
    if (last) last(status, nullptr, -1);  // cancelled during the delivery
  }
  guard_.release();
}

void SessionImpl::startClose(const std::function<void()>& done) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closeDone_) {
      closeDone_ = done ? done : [] {};
      first = true;
    }
  }
  if (first) guard_.close();
}

void SessionImpl::closeNow() {
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    socket = std::move(socket_);
    socket_ = nullptr;
  }
  if (socket) socket->close();
  socket.reset();
  for (;;) {
    std::shared_ptr<EchoRequestImpl> request;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (pending_.empty()) return;
      request = pending_.begin()->second;
    }
    request->cancel(kStatusCancelled);
  }
}

std::shared_ptr<Session> PlatformSession::create(uint16_t family, TunnelMode mode, bool dontFragment,
                                                 Status* status) {
  auto session = std::make_shared<PlatformSessionImpl>(family);
  const bool opened = session->init(family, mode, dontFragment);
  if (status) *status = session->initStatus();
  if (!opened) return nullptr;
  return session;
}

}  // namespace sil::icmp::packet
