#include "sil/icmp/icmp_socket.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

#include "net/packet/packet_parser.h"
#include "net/routes/adapter_table.h"
#include "sil/sock/socket.h"

namespace sil::icmp {

namespace {

constexpr uint32_t kInterfaceIndexInvalidBit = 0x80000000u;

int32_t optionLevel(uint16_t family) {
  return family == kSilFamilyIpv4 ? SILSock::kLevelIpv4 : SILSock::kLevelIpv6;
}

}  // namespace

// --- creation and teardown -------------------------------------------------------------------

Socket::~Socket() {
  if (closeCompletion_) SILSock::release(closeCompletion_);
  if (completionFactory_) completionFactory_->release();
  if (provider_) provider_->release();
}

std::shared_ptr<Socket> Socket::create(uint16_t family, TunnelMode mode, bool dontFragment, Status* status) {
  Status result = kStatusSuccess;
  std::shared_ptr<Socket> socket = [&]() -> std::shared_ptr<Socket> {
    auto made = std::make_shared<SocketImpl>();
    result = SILSock::getDefaultProvider(&made->provider_);
    if (failed(result)) return nullptr;
    result = made->provider_->getCompletionContextFactory(&made->completionFactory_);
    if (failed(result)) return nullptr;
    made->closeCompletion_ = made->completionFactory_->createCallbackContext(&Socket::closeCompleted, made.get());
    if (made->closeCompletion_ == nullptr) {
      result = kStatusNoMemory;
      return nullptr;
    }
    if (!silIsIpFamily(family)) {
      result = kStatusSilBadAddress;
      return nullptr;
    }
    SILSock::CSocket* created = nullptr;
    result = made->provider_->socket(family, SILSock::kSocketTypeDatagram,
                                     family == kSilFamilyIpv4 ? SILSock::kProtocolIcmp : SILSock::kProtocolIcmpv6,
                                     reinterpret_cast<uintptr_t>(static_cast<Socket*>(made.get())), &created, 0);
    if (failed(result)) return nullptr;
    made->platformSocket_ = created ? SILSock::asDatagramSocket(created) : nullptr;
    if (made->platformSocket_ == nullptr) {
      if (created) created->release();
      result = kStatusSilInvalidArg;
      return nullptr;
    }
    result = made->configure(family, mode, dontFragment);
    if (failed(result)) {
      SILSock::CDatagramSocket* platform = std::exchange(made->platformSocket_, nullptr);
      platform->close(nullptr);
      platform->release();
      return nullptr;
    }
    made->selfReference_ = made->sharedFromThis();
    return made;
  }();
  if (status) *status = result;
  return socket;
}

uint16_t SocketImpl::getIdentifier() { return static_cast<uint16_t>(getpid()); }

std::shared_ptr<Socket> SocketImpl::sharedFromThis() { return shared_from_this(); }

Status SocketImpl::configure(uint16_t family, TunnelMode mode, bool dontFragment) {
  const bool ipFamily = silIsIpFamily(family);
  Status result = kStatusSuccess;
  if (mode == TunnelMode::InsideTunnel) {
    if (!ipFamily) return kStatusInvalidArg;
    uint32_t index = adapterTableTunnelIfIndex();
    if (index & kInterfaceIndexInvalidBit) {
      result = kStatusInvalidState;
    } else if (index == 0) {
      // Without a tunnel interface the socket would silently send outside
      // the tunnel: refuse it.
      result = kStatusNotConfigured;
    } else {
      result = platformSocket_->setSockOpt(optionLevel(family), SILSock::kOptionBoundInterface, &index,
                                           sizeof index, nullptr);
    }
  }
  if (dontFragment && ipFamily) {
    const uint8_t on = 1;
    platformSocket_->setSockOpt(optionLevel(family), SILSock::kOptionDontFragment, &on, sizeof on, nullptr);
  }
  return result;
}

// --- operation counting and close ---------------------------------------------------------------

bool Socket::beginOperation() {
  activeOperations_.fetch_add(1);
  if (closed_.load() != 0) {
    endOperation();
    return false;
  }
  return true;
}

void Socket::endOperation() {
  if (activeOperations_.fetch_sub(1) != 1 || closed_.load() == 0) return;
  uint8_t expected = 0;
  if (finalCloseStarted_.compare_exchange_strong(expected, 1)) finalClose();
}

void Socket::close() {
  activeOperations_.fetch_add(1);
  closed_.store(1);
  endOperation();
}

void Socket::finalClose() {
  // Nothing of this object is touched after the close: its completion may
  // run (and let the socket go) before the platform socket returns.
  SILSock::CCompletionContext* completion = std::exchange(closeCompletion_, nullptr);
  SILSock::CDatagramSocket* platform = std::exchange(platformSocket_, nullptr);
  if (platform) {
    platform->close(completion);
    platform->release();
  } else if (completion) {
    completion->complete(kStatusSuccess, 0);
  }
}

void Socket::closeCompleted(SILSock::CCompletionContext* completion, void* context) {
  auto* self = static_cast<Socket*>(context);
  SILSock::release(completion);
  ReceiveHandler handler = std::move(self->receiveHandler_);
  self->receiveHandler_ = nullptr;
  handler = nullptr;
  std::shared_ptr<Socket> last = std::move(self->selfReference_);
  last.reset();  // may destroy the socket
}

// --- receive -----------------------------------------------------------------------------------------

Status Socket::startReceive(const ReceiveHandler& handler) {
  if (!beginOperation()) return kStatusInvalidState;
  uint8_t expected = 0;
  if (!receiveStarted_.compare_exchange_strong(expected, 1)) {
    endOperation();
    return kStatusSilAlreadyRegistered;
  }
  receiveHandler_ = handler;
  const Status result = platformSocket_->registerEventCallbacks(&Socket::datagramHandler);
  if (failed(result)) receiveStarted_.store(0);  // nothing is delivered: the handler may be set again
  endOperation();
  return result;
}

void Socket::datagramHandler(SILSock::CDatagramSocket* socket, int32_t, SILSock::CSGBuffer* datagram, uint32_t,
                             const SilSockAddress*) {
  if (socket == nullptr || datagram == nullptr) return;
  auto* self = reinterpret_cast<Socket*>(static_cast<uintptr_t>(socket->getContext()));
  if (self == nullptr) return;
  uint64_t length = 0;
  if (failed(datagram->getLength(&length)) || length == 0 || length > UINT32_MAX) return;
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[length]());
  if (!bytes) return;
  uint64_t copied = length;
  if (failed(datagram->copy(bytes.get(), &copied))) return;
  uint64_t receivedNs = 0;
  if (!datagram->getReceiveTime(&receivedNs)) receivedNs = 0;
  PacketInfo packet;
  const PacketBuffer buffer{bytes.get(), 0, static_cast<uint32_t>(std::min(copied, length))};
  if (failed(packetParse(packet, buffer, kIfTypeIp))) return;
  if (self->receiveHandler_) self->receiveHandler_(packet, receivedNs);
}

// --- send ---------------------------------------------------------------------------------------------------

void Socket::send(SendContext* context, const SilSockAddress* destination) {
  if (context == nullptr) return;
  if (context->socket.get() != this) {
    context->onComplete(kStatusInvalidArg);  // the context must hold this socket until it completes
    return;
  }
  if (!beginOperation()) {
    context->onComplete(kStatusInvalidState);
    return;
  }
  SILSock::CCompletionContext* completion = completionFactory_->createCallbackContext(&Socket::sendCompleted, context);
  if (completion == nullptr) {
    endOperation();
    context->onComplete(kStatusNoMemory);
    return;
  }
  // Every outcome, an immediate failure included, arrives through the
  // completion; the operation stays counted until then.
  platformSocket_->sendTo(context->getBuffer(), nullptr, destination, 0, nullptr, completion);
}

void Socket::sendCompleted(SILSock::CCompletionContext* completion, void* userContext) {
  auto* context = static_cast<SendContext*>(userContext);
  const std::shared_ptr<Socket> socket = context->socket;  // the context may delete itself below
  Status status = kStatusSuccess;
  uint64_t bytes = 0;
  completion->getStatus(&status);
  completion->getBytes(&bytes);
  context->onComplete(status < 0 ? status : static_cast<int>(std::min<uint64_t>(bytes, INT_MAX)));
  socket->endOperation();
  SILSock::release(completion);
}

// --- addresses and buffers ------------------------------------------------------------------------------

SilSockAddress Socket::getLocalAddress() {
  SilSockAddress result{};
  if (!beginOperation()) return result;
  uint8_t buffer[sizeof(SilSockAddress)] = {};
  if (succeeded(platformSocket_->getLocalAddress(buffer, sizeof buffer, nullptr))) {
    uint16_t family = 0;
    std::memcpy(&family, buffer, sizeof family);
    if (family == kSilFamilyIpv6) {
      std::memcpy(&result, buffer, sizeof buffer);
    } else if (family == kSilFamilyIpv4) {
      std::memcpy(&result, buffer, 8);
    }
  }
  endOperation();
  return result;
}

SILSock::CSGBuffer* Socket::createSendBuffer(void* data, uint16_t length) {
  SILSock::CSGBuffer* buffer = nullptr;
  if (provider_ == nullptr || failed(provider_->createSGBuffer(data, length, &buffer))) return nullptr;
  return buffer;
}

}  // namespace sil::icmp
