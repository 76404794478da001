#include "session/nat64/nat64_sil_transport.h"

#include <cstring>
#include <vector>

#include "sil/sock/socket.h"

namespace {

// The transports by socket context (the key): the receive callback is a
// plain function of the socket layer.
std::mutex& registryLock() {
  static std::mutex m;
  return m;
}
std::map<uint64_t, Nat64SilTransport*>& registry() {
  static std::map<uint64_t, Nat64SilTransport*> r;
  return r;
}

struct SendHold {
  std::vector<uint8_t> bytes;
  SILSock::CSGBuffer* buffer = nullptr;
};

void sendDone(SILSock::CCompletionContext* context, void* user) {
  auto* hold = static_cast<SendHold*>(user);
  SILSock::release(context);
  if (hold->buffer) SILSock::release(hold->buffer);
  delete hold;
}

}  // namespace

Nat64SilTransport::Nat64SilTransport(Delivery delivery) : delivery_(std::move(delivery)) {
  if (!delivery_) delivery_ = nat64Received;
}

Nat64SilTransport::~Nat64SilTransport() {
  std::vector<uint64_t> keys;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [key, socket] : sockets_) keys.push_back(key);
  }
  for (uint64_t k : keys) close(k);
}

void Nat64SilTransport::onDatagram(SILSock::CDatagramSocket* socket, int32_t status, SILSock::CSGBuffer* datagram,
                                   uint32_t flags, const SilSockAddress* source) {
  if (status < 0 || !datagram || !source || (flags & 0xC00)) return;
  const uint64_t key = socket->getContext();
  Nat64SilTransport* self;
  {
    std::lock_guard<std::mutex> g(registryLock());
    auto it = registry().find(key);
    if (it == registry().end()) return;
    self = it->second;
  }
  SILSock::CSGBuffer* buffer = datagram;
  uint64_t length = 0;
  if (failed(buffer->getLength(&length)) || length == 0 || length > 65535) return;
  std::vector<uint8_t> bytes(length);
  if (failed(buffer->copy(bytes.data(), &length))) return;
  self->delivery_(key, *source, bytes.data(), static_cast<size_t>(length));
}

Status Nat64SilTransport::open(const SilSockAddress& local, uint64_t key, SilSockAddress* bound) {
  SILSock::CProvider* provider = nullptr;
  Status s = SILSock::getDefaultProvider(&provider);
  if (failed(s)) return s;
  SILSock::CSocket* raw = nullptr;
  s = provider->socket(silFamily(local), SILSock::kSocketTypeDatagram, 0, key, &raw, 0);
  SILSock::release(provider);
  if (failed(s)) return s;
  SILSock::CDatagramSocket* socket = SILSock::asDatagramSocket(raw);
  const uint8_t on = 1;
  if (!socket) s = kStatusSilInvalidArg;
  if (succeeded(s)) s = socket->setSockOpt(SILSock::kLevelSocket, SILSOCK_SO_REUSEADDR, &on, 1, nullptr);
  if (succeeded(s)) s = socket->bind(&local, nullptr);
  if (succeeded(s)) s = socket->getLocalAddress(bound, sizeof *bound, nullptr);
  if (succeeded(s)) socket->setSockOpt(SILSock::kLevelSocket, SILSOCK_SO_PROTECT_FROM_VPN, &on, 1, nullptr);
  if (succeeded(s)) {
    std::lock_guard<std::mutex> g(registryLock());
    registry()[key] = this;
  }
  if (succeeded(s)) {
    s = socket->registerEventCallbacks(&Nat64SilTransport::onDatagram);
  }
  if (failed(s)) {
    {
      std::lock_guard<std::mutex> g(registryLock());
      registry().erase(key);
    }
    raw->close(nullptr);
    SILSock::release(raw);
    return s;
  }
  std::lock_guard<std::mutex> g(mu_);
  sockets_[key] = socket;
  return kStatusSuccess;
}

Status Nat64SilTransport::send(uint64_t key, const SilSockAddress& to, const uint8_t* bytes, size_t length) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = sockets_.find(key);
  if (it == sockets_.end()) return kStatusNotFound;
  SILSock::CProvider* provider = nullptr;
  Status s = SILSock::getDefaultProvider(&provider);
  if (failed(s)) return s;
  SILSock::CCompletionContextFactory* factory = nullptr;
  s = provider->getCompletionContextFactory(&factory);
  auto* hold = new SendHold{std::vector<uint8_t>(bytes, bytes + length), nullptr};
  if (succeeded(s)) s = provider->createSGBuffer(hold->bytes.data(), hold->bytes.size(), &hold->buffer);
  SILSock::CCompletionContext* context =
      succeeded(s) && factory ? factory->createCallbackContext(sendDone, hold) : nullptr;
  if (factory) SILSock::release(factory);
  SILSock::release(provider);
  if (!context) {
    if (hold->buffer) SILSock::release(hold->buffer);
    delete hold;
    return failed(s) ? s : kStatusNoMemory;
  }
  it->second->sendTo(hold->buffer, nullptr, &to, 0, nullptr, context);  // the context reports every outcome
  return kStatusSuccess;
}

SILSock::CDatagramSocket* Nat64SilTransport::take(uint64_t key) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = sockets_.find(key);
  if (it == sockets_.end()) return nullptr;
  SILSock::CDatagramSocket* socket = it->second;
  sockets_.erase(it);
  return socket;
}

void Nat64SilTransport::close(uint64_t key) {
  {
    std::lock_guard<std::mutex> g(registryLock());
    registry().erase(key);
  }
  SILSock::CDatagramSocket* socket = take(key);
  if (!socket) return;
  socket->close(nullptr);
  SILSock::release(socket);
}
