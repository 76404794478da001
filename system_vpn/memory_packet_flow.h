// MemoryPacketFlow: a packet flow with no device behind it, for tests. Reads
// wait until the test delivers packets; writes are kept as the batches they
// arrived in, and the test can make them fail.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "system_vpn/packet_flow.h"

namespace krv::netext {

class MemoryPacketFlow final : public PacketFlow {
 public:
  void readPacketObjects(PacketReadCompletion completion) override;
  bool writePacketObjects(const std::vector<NetextPacket>& packets) override;

  // Completes the outstanding read with `packets` on the calling thread;
  // false when no read is outstanding.
  bool deliver(std::vector<NetextPacket> packets);
  size_t readsIssued() const;
  bool readOutstanding() const;
  // The write batches in arrival order (failed batches included).
  std::vector<std::vector<NetextPacket>> writtenBatches() const;
  void setWritesFail(bool fail);

 private:
  mutable std::mutex mu_;
  PacketReadCompletion pending_;
  size_t readsIssued_ = 0;
  std::vector<std::vector<NetextPacket>> batches_;
  bool writesFail_ = false;
};

}  // namespace krv::netext
