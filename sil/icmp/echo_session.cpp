#include "sil/icmp/echo_session.h"

#include <cstring>
#include <utility>

namespace sil::icmp {

namespace {

void ignoreSent(int) {}
void ignoreReply(int, const SilAddress&, uint8_t, uint8_t, void*, uint16_t, int64_t) {}

}  // namespace

// --- the session -------------------------------------------------------------------------------

std::shared_ptr<Session> Session::create(uint16_t family, TunnelMode mode, Status* status) {
  auto session = std::make_shared<SessionImpl>(family);
  session->packetSession_ = packet::PlatformSession::create(family, mode, false, status);
  if (!session->packetSession_) return nullptr;
  return session;
}

SessionImpl::~SessionImpl() {
  if (packetSession_) packetSession_->startClose(nullptr);
}

std::shared_ptr<Session::EchoRequest> SessionImpl::createEchoRequest(const SilAddress& destination,
                                                                    uint16_t dataLength, uint8_t hopLimit,
                                                                    uint8_t reserved, uint8_t typeOfService) {
  auto request = std::make_shared<EchoRequestImpl>(shared_from_this());
  std::shared_ptr<packet::Session> packetSession;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    packetSession = packetSession_;
  }
  std::shared_ptr<packet::Session::EchoRequest> packetRequest =
      packetSession ? packetSession->createEchoRequest() : nullptr;
  if (!packetRequest) return nullptr;

  bool gone = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    gone = !packetSession_;
  }
  std::shared_ptr<EchoRequestPacket> packet;
  if (silFamily(destination) == getFamily() && !gone) {
    packet = EchoRequestPacket::create(destination, typeOfService, hopLimit, reserved, packetSession->getIdentifier(),
                                       packetRequest->getSequenceNumber(), dataLength);
  }
  if (!packet) {
    packetRequest->cancel(kStatusCancelled);
    return nullptr;
  }

  {
    std::lock_guard<std::mutex> lock(mutex_);
    request->packetRequest_ = packetRequest;
    request->packet_ = std::move(packet);
    if (packetSession_) {
      requests_.insert(request);
      return request;
    }
    // Closing began meanwhile.
    request->packetRequest_ = nullptr;
    request->status_ = kStatusCancelled;
  }
  packetRequest->cancel(kStatusCancelled);
  return nullptr;
}

void SessionImpl::startClose(const std::function<void()>& done) {
  std::shared_ptr<packet::Session> packetSession;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    packetSession = std::move(packetSession_);
    packetSession_ = nullptr;
  }
  if (!packetSession) return;
  for (;;) {
    std::shared_ptr<EchoRequestImpl> request;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (requests_.empty()) break;
      request = *requests_.begin();
    }
    request->cancel(kStatusCancelled);
  }
  packetSession->startClose(done);
}

// --- requests -------------------------------------------------------------------------------------

EchoRequestImpl::~EchoRequestImpl() {
  if (packetRequest_) packetRequest_->cancel(kStatusCancelled);
}

void EchoRequestImpl::start(const void* data, const SentCallback& onSent, const EchoReplyCallback& onReply) {
  const SentCallback sent = onSent ? onSent : SentCallback(ignoreSent);
  const EchoReplyCallback reply = onReply ? onReply : EchoReplyCallback(ignoreReply);
  std::shared_ptr<packet::Session::EchoRequest> packetRequest;
  std::shared_ptr<EchoRequestPacket> packet;
  int status = kStatusSuccess;
  {
    std::lock_guard<std::mutex> lock(session_->mutex_);
    packetRequest = packetRequest_;
    packet = std::move(packet_);  // a packet is sent at most once
    packet_ = nullptr;
    status = status_;
  }
  if (!packetRequest) {
    if (status >= 0) return;  // cancelled without a failure: nothing to report
  } else if (!packet) {
    status = kStatusInvalidState;
  } else {
    const uint32_t header = packet->headerSize();
    const uint32_t dataLength = packet->totalLength() - header;
    if (data != nullptr && dataLength != 0) std::memcpy(packet->buffer() + header, data, dataLength);
    packet->computeChecksum();
    const std::shared_ptr<EchoRequestImpl> self = shared_from_this();
    packetRequest->start(
        packet->buffer(), packet->totalLength(),
        [packet, sent](int result) { sent(result); },  // the packet outlives its send
        [self, reply](int replyStatus, PacketInfo* answer, int64_t roundTripNs) {
          reportEchoReply(replyStatus, answer, roundTripNs, reply);
        });
    return;
  }
  sent(status);
  reply(status, SilAddress{}, 0, 0, nullptr, 0, -1);
}

void EchoRequestImpl::cancel(int status) {
  std::shared_ptr<packet::Session::EchoRequest> packetRequest;
  decltype(session_->requests_)::node_type removed;  // released after the lock
  {
    std::lock_guard<std::mutex> lock(session_->mutex_);
    const auto it = session_->requests_.find(shared_from_this());
    if (it == session_->requests_.end()) return;
    removed = session_->requests_.extract(it);
    packetRequest = std::move(packetRequest_);
    packetRequest_ = nullptr;
    if (packetRequest) status_ = status;
  }
  if (packetRequest) packetRequest->cancel(status);
}

}  // namespace sil::icmp
