#include "platform/route/memory_routing_system.h"

#include <algorithm>

namespace krv::platform {

class MemoryRoutingSystem::Socket final : public RoutingSocket {
 public:
  explicit Socket(MemoryRoutingSystem* owner) : owner_(owner) {}
  ~Socket() override {
    if (owner_) owner_->detach(this);
  }

  Status read(std::vector<uint8_t>& out) override {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
    if (closed_) return kStatusNotActive;
    out.insert(out.end(), queue_.front().begin(), queue_.front().end());
    queue_.pop_front();
    return kStatusSuccess;
  }

  void close() override {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  void deliver(const std::vector<uint8_t>& messages) {
    std::lock_guard<std::mutex> lk(mu_);
    queue_.push_back(messages);
    cv_.notify_all();
  }

  // The system went away first.
  void orphan() { owner_ = nullptr; }

 private:
  MemoryRoutingSystem* owner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  bool closed_ = false;
};

MemoryRoutingSystem::~MemoryRoutingSystem() {
  std::lock_guard<std::mutex> lk(mu_);
  for (Socket* s : sockets_) s->orphan();
}

Status MemoryRoutingSystem::dumpRouteTable(std::vector<uint8_t>& out) {
  std::lock_guard<std::mutex> lk(mu_);
  ++dumps_;
  if (failed(dumpFailure_)) return dumpFailure_;
  out.insert(out.end(), table_.begin(), table_.end());
  return kStatusSuccess;
}

Status MemoryRoutingSystem::openRoutingSocket(std::unique_ptr<RoutingSocket>* out) {
  if (!out) return kStatusInvalidArg;
  std::lock_guard<std::mutex> lk(mu_);
  if (failed(openFailure_)) return openFailure_;
  auto socket = std::make_unique<Socket>(this);
  sockets_.push_back(socket.get());
  *out = std::move(socket);
  return kStatusSuccess;
}

Status MemoryRoutingSystem::outputInterface(uint16_t family, const uint8_t* address, uint32_t, uint32_t* ifIndex) {
  if (!address || (family != 2 && family != 23)) return kStatusInvalidArg;
  std::lock_guard<std::mutex> lk(mu_);
  const std::vector<uint8_t> key(address, address + (family == 2 ? 4 : 16));
  const auto it = interfaces_.find({family, key});
  if (it == interfaces_.end()) return kStatusNotFound;
  if (ifIndex) *ifIndex = it->second;
  return kStatusSuccess;
}

void MemoryRoutingSystem::setRouteTable(std::vector<uint8_t> messages) {
  std::lock_guard<std::mutex> lk(mu_);
  table_ = std::move(messages);
  dumpFailure_ = kStatusSuccess;
}

void MemoryRoutingSystem::setDumpFailure(Status failure) {
  std::lock_guard<std::mutex> lk(mu_);
  dumpFailure_ = failure;
}

void MemoryRoutingSystem::push(const std::vector<uint8_t>& messages) {
  std::lock_guard<std::mutex> lk(mu_);
  for (Socket* s : sockets_) s->deliver(messages);
}

void MemoryRoutingSystem::setOpenFailure(Status failure) {
  std::lock_guard<std::mutex> lk(mu_);
  openFailure_ = failure;
}

void MemoryRoutingSystem::setOutputInterface(uint16_t family, const std::vector<uint8_t>& address, uint32_t ifIndex) {
  std::lock_guard<std::mutex> lk(mu_);
  interfaces_[{family, address}] = ifIndex;
}

size_t MemoryRoutingSystem::openSockets() {
  std::lock_guard<std::mutex> lk(mu_);
  return sockets_.size();
}

uint32_t MemoryRoutingSystem::dumps() {
  std::lock_guard<std::mutex> lk(mu_);
  return dumps_;
}

void MemoryRoutingSystem::detach(Socket* socket) {
  std::lock_guard<std::mutex> lk(mu_);
  sockets_.erase(std::remove(sockets_.begin(), sockets_.end(), socket), sockets_.end());
}

}  // namespace krv::platform
