#include "system_vpn/memory_packet_flow.h"

#include <utility>

namespace krv::netext {

void MemoryPacketFlow::readPacketObjects(PacketReadCompletion completion) {
  std::lock_guard<std::mutex> g(mu_);
  ++readsIssued_;
  pending_ = std::move(completion);
}

bool MemoryPacketFlow::writePacketObjects(const std::vector<NetextPacket>& packets) {
  std::lock_guard<std::mutex> g(mu_);
  batches_.push_back(packets);
  return !writesFail_;
}

bool MemoryPacketFlow::deliver(std::vector<NetextPacket> packets) {
  PacketReadCompletion completion;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!pending_) return false;
    completion = std::move(pending_);
    pending_ = nullptr;
  }
  completion(packets);
  return true;
}

size_t MemoryPacketFlow::readsIssued() const {
  std::lock_guard<std::mutex> g(mu_);
  return readsIssued_;
}

bool MemoryPacketFlow::readOutstanding() const {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<bool>(pending_);
}

std::vector<std::vector<NetextPacket>> MemoryPacketFlow::writtenBatches() const {
  std::lock_guard<std::mutex> g(mu_);
  return batches_;
}

void MemoryPacketFlow::setWritesFail(bool fail) {
  std::lock_guard<std::mutex> g(mu_);
  writesFail_ = fail;
}

}  // namespace krv::netext
