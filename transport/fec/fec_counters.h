// Real-time and forward-error-correction statistics. RtaStatistics is one
// record of counters (the client-wide, a device's, or one chosen by a flow's
// creator); FecCounters is how a flow updates the three records it counts
// into, under the one process-wide statistics lock.
//
// The statistics lock is started with forward error correction and stopped
// with it; FecCounters made while it is stopped are unusable.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"

// The counters in their record order; the client-state dump prints them as
// "zan->stats.Rta." followed by the name.
struct RtaStatistics {
  uint64_t RTQORFlowSpecCreated;
  uint64_t RTQORFlowSpecDeleted;
  uint64_t FECFlowSpecCreated;
  uint64_t FECFlowSpecDeleted;
  uint64_t RTQORSendPackets;
  uint64_t RTQORReceivePackets;
  uint64_t FECSendParityPackets;
  uint64_t FECSendDataPackets;
  uint64_t FECSendCoalescedDataAndParityPackets;
  uint64_t FECReceiveDataPackets;
  uint64_t FECReceiveParityPackets;
  uint64_t FECReceiveDataAndParityPackets;
  uint64_t FECCoalescesTimouts;
  uint64_t FECMTUExceeded;
  uint64_t FECDecodeSuccesses;
  uint64_t FECDecodeFailures;
  uint64_t FECBlockIdWraps;
  uint64_t FECOutOfWindowDiscards;
  uint64_t FECRedundantParityDiscards;
  uint64_t FECRecoveredPackets;
  uint64_t FECEncodedBlocks;
  uint64_t FECEncodeFailures;
  uint64_t FECMaxEncodeTime;      // 100-ns units
  uint64_t FECMaxDecodeTime;
  uint64_t FECAverageEncodeTime;  // running mean over FECEncodedBlocks
  uint64_t FECAverageDecodeTime;  // running mean over FECDecodeSuccesses
  uint64_t TotalPeerSendPackets;
  uint64_t TotalReceivePackets;
  uint64_t FECBlocksWithoutParity;
  uint64_t FECReceiveTimeouts;
};
static_assert(sizeof(RtaStatistics) == 30 * 8);

using RtaCounter = uint64_t RtaStatistics::*;

// The name of each counter with its member, in record order.
struct RtaStatisticsField {
  const char* name;
  RtaCounter counter;
};
extern const RtaStatisticsField kRtaStatisticsFields[30];

// The process-wide statistics lock.
Status fecStatisticsLockInit();    // kStatusFail when already initialised
void fecStatisticsLockDeinit();
bool fecStatisticsLockReady();

class FecCounters {
 public:
  FecCounters(RtaStatistics* client, RtaStatistics* device, RtaStatistics* third);
  FecCounters(const FecCounters&) = delete;
  FecCounters& operator=(const FecCounters&) = delete;

  // kStatusFail without the statistics lock or with a record missing.
  Status status() const { return status_; }

  // +n in each of the three records.
  void add(RtaCounter counter, uint64_t n = 1);
  // Each record keeps the larger value.
  void maximum(RtaCounter counter, uint64_t value);
  // In each record mean = (value + mean x (count - 1)) / count, count being
  // that record's counter already counted for this event.
  void mean(RtaCounter mean, RtaCounter count, uint64_t value);
  // The peer's frame sequence v: the client record grows by v less the
  // device record's previous value; the device and third records become v.
  void updatePeerSendPackets(uint64_t v);
  // The third record's value; 0 once disabled.
  uint64_t read(RtaCounter counter) const;
  // Later updates do nothing and reads give 0.
  void disable();

 private:
  template <class Update>
  void update(Update&& u);

  RtaStatistics* records_[3];
  bool disabled_ = false;
  Status status_ = kStatusFail;
};
