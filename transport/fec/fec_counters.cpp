#include "transport/fec/fec_counters.h"

#include <algorithm>
#include <atomic>

#include "core/platform_core.h"

namespace {

struct FecStatisticsLock {
  RtLock lock;
  std::atomic<bool> ready{false};
};

FecStatisticsLock& fecStatisticsLock() {
  static FecStatisticsLock instance;
  return instance;
}

}  // namespace

const RtaStatisticsField kRtaStatisticsFields[30] = {
    {"RTQORFlowSpecCreated", &RtaStatistics::RTQORFlowSpecCreated},
    {"RTQORFlowSpecDeleted", &RtaStatistics::RTQORFlowSpecDeleted},
    {"FECFlowSpecCreated", &RtaStatistics::FECFlowSpecCreated},
    {"FECFlowSpecDeleted", &RtaStatistics::FECFlowSpecDeleted},
    {"RTQORSendPackets", &RtaStatistics::RTQORSendPackets},
    {"RTQORReceivePackets", &RtaStatistics::RTQORReceivePackets},
    {"FECSendParityPackets", &RtaStatistics::FECSendParityPackets},
    {"FECSendDataPackets", &RtaStatistics::FECSendDataPackets},
    {"FECSendCoalescedDataAndParityPackets", &RtaStatistics::FECSendCoalescedDataAndParityPackets},
    {"FECReceiveDataPackets", &RtaStatistics::FECReceiveDataPackets},
    {"FECReceiveParityPackets", &RtaStatistics::FECReceiveParityPackets},
    {"FECReceiveDataAndParityPackets", &RtaStatistics::FECReceiveDataAndParityPackets},
    {"FECCoalescesTimouts", &RtaStatistics::FECCoalescesTimouts},
    {"FECMTUExceeded", &RtaStatistics::FECMTUExceeded},
    {"FECDecodeSuccesses", &RtaStatistics::FECDecodeSuccesses},
    {"FECDecodeFailures", &RtaStatistics::FECDecodeFailures},
    {"FECBlockIdWraps", &RtaStatistics::FECBlockIdWraps},
    {"FECOutOfWindowDiscards", &RtaStatistics::FECOutOfWindowDiscards},
    {"FECRedundantParityDiscards", &RtaStatistics::FECRedundantParityDiscards},
    {"FECRecoveredPackets", &RtaStatistics::FECRecoveredPackets},
    {"FECEncodedBlocks", &RtaStatistics::FECEncodedBlocks},
    {"FECEncodeFailures", &RtaStatistics::FECEncodeFailures},
    {"FECMaxEncodeTime", &RtaStatistics::FECMaxEncodeTime},
    {"FECMaxDecodeTime", &RtaStatistics::FECMaxDecodeTime},
    {"FECAverageEncodeTime", &RtaStatistics::FECAverageEncodeTime},
    {"FECAverageDecodeTime", &RtaStatistics::FECAverageDecodeTime},
    {"TotalPeerSendPackets", &RtaStatistics::TotalPeerSendPackets},
    {"TotalReceivePackets", &RtaStatistics::TotalReceivePackets},
    {"FECBlocksWithoutParity", &RtaStatistics::FECBlocksWithoutParity},
    {"FECReceiveTimeouts", &RtaStatistics::FECReceiveTimeouts},
};

Status fecStatisticsLockInit() {
  FecStatisticsLock& s = fecStatisticsLock();
  if (s.ready.load()) return kStatusFail;
  palLockInit(&s.lock);
  s.ready.store(true);
  return kStatusSuccess;
}

void fecStatisticsLockDeinit() { fecStatisticsLock().ready.store(false); }

bool fecStatisticsLockReady() { return fecStatisticsLock().ready.load(); }

FecCounters::FecCounters(RtaStatistics* client, RtaStatistics* device, RtaStatistics* third)
    : records_{client, device, third} {
  if (client && device && third && fecStatisticsLockReady()) status_ = kStatusSuccess;
}

template <class Update>
void FecCounters::update(Update&& u) {
  if (failed(status_)) return;
  RtLockGuard guard(fecStatisticsLock().lock);
  if (disabled_) return;
  for (RtaStatistics* r : records_) u(*r);
}

void FecCounters::add(RtaCounter counter, uint64_t n) {
  update([&](RtaStatistics& r) { r.*counter += n; });
}

void FecCounters::maximum(RtaCounter counter, uint64_t value) {
  update([&](RtaStatistics& r) { r.*counter = std::max(r.*counter, value); });
}

void FecCounters::mean(RtaCounter mean, RtaCounter count, uint64_t value) {
  update([&](RtaStatistics& r) {
    const auto n = static_cast<int64_t>(r.*count);
    if (n <= 0) {
      r.*mean = value;
      return;
    }
    const auto m = static_cast<int64_t>(r.*mean);
    r.*mean = static_cast<uint64_t>((static_cast<int64_t>(value) + m * (n - 1)) / n);
  });
}

void FecCounters::updatePeerSendPackets(uint64_t v) {
  if (failed(status_)) return;
  RtLockGuard guard(fecStatisticsLock().lock);
  if (disabled_) return;
  records_[0]->TotalPeerSendPackets += v - records_[1]->TotalPeerSendPackets;
  records_[1]->TotalPeerSendPackets = v;
  records_[2]->TotalPeerSendPackets = v;
}

uint64_t FecCounters::read(RtaCounter counter) const {
  if (failed(status_)) return 0;
  RtLockGuard guard(fecStatisticsLock().lock);
  return disabled_ ? 0 : records_[2]->*counter;
}

void FecCounters::disable() {
  if (failed(status_)) {
    disabled_ = true;
    return;
  }
  RtLockGuard guard(fecStatisticsLock().lock);
  disabled_ = true;
}
