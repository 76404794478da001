// The release policies that pace the ICMP probes' sequences.
//
// MinimumIntervalPolicy keeps a minimum time between two releases (a
// negative interval: always ready). MinMaxRatePolicy releases the next
// operation once the minimum interval has passed and either the previous
// operation has completed or the maximum interval has passed since its
// release; a late completion of an older operation releases nothing. The
// echo request sequence paces its echoes with a MinMaxRatePolicy, the
// hop-limit sequence its hop limits.
//
// Both run under the sequence's mutex as core/sequence.h describes;
// onOperationRelease cancels the interval timers of the previous release and
// onOperationPending starts those of the operation just released.
#pragma once

#include <cstdint>

#include "core/sequence.h"

namespace krvco::sequence {

class MinimumIntervalPolicy : public IntervalPolicy {
 public:
  MinimumIntervalPolicy(int64_t intervalMs, bool initiallyReleased) : IntervalPolicy(intervalMs, initiallyReleased) {}

  Status setReleaseCallback(const ReleaseCallback& callback) override;
  void clearReleaseReady() override;
  Status onOperationComplete(const IsCurrent& isCurrent) override;
};

class MinMaxRatePolicy : public ReleasePolicy {
 public:
  MinMaxRatePolicy(int64_t minimumIntervalMs, int64_t maximumIntervalMs)
      : completionPolicy(true),
        minimumIntervalPolicy(minimumIntervalMs, true),
        maximumIntervalPolicy(maximumIntervalMs, false) {}

  Status setReleaseCallback(const ReleaseCallback& callback) override;
  bool isReleaseReady() override;
  void clearReleaseReady() override;
  Status onOperationComplete(const IsCurrent& isCurrent) override;
  Status onOperationRelease(const IsCurrent& isCurrent) override;
  Status onOperationPending(const IsCurrent& isCurrent) override;
  void stop() override;

 private:
  ReleaseOnOperationCompletePolicy completionPolicy;
  MinimumIntervalPolicy minimumIntervalPolicy;
  IntervalPolicy maximumIntervalPolicy;
};

}  // namespace krvco::sequence
