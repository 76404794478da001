// ScheduledTestTask: the repeating timer of one test schedule. While its
// schedule is enabled it fires on the main queue every intervalMinutes, the
// first time after a random offset within one interval (so that devices
// given the same policy spread their runs), and each firing inside the
// schedule's window calls the start callback the executor gave it. A changed
// or forced schedule re-arms with a fresh offset; an unchanged one leaves the
// phase alone. Owned by the test executor, one per schedule.
//
// start, update and stop may be called from any thread; they are serialised
// by the task's lock. The timer handler reads the schedule under a separate
// small lock and calls the callback without holding any.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "diagnostics/checks/schedule/schedule_settings.h"
#include "platform/dispatch/dispatch.h"

namespace krv::diagnostics {

class ScheduledTestTask : public std::enable_shared_from_this<ScheduledTestTask> {
 public:
  using StartBlock = std::function<void()>;
  // 53 random bits (the low 53 bits are used); getrandom by default.
  using RandomBits = std::function<uint64_t()>;

  static std::shared_ptr<ScheduledTestTask> create(ScheduleSettings settings, StartBlock onStartBlock,
                                                   RandomBits random = nullptr);
  ~ScheduledTestTask();
  ScheduledTestTask(const ScheduledTestTask&) = delete;
  ScheduledTestTask& operator=(const ScheduledTestTask&) = delete;

  // update(settings, force = true).
  void start();
  void update(const ScheduleSettings& settings, bool force);
  void stop();

  ScheduleSettings settings() const;
  bool isArmed() const;
  // The offset of the armed timer's first firing from its arming, in ms.
  uint64_t firstFireOffsetMs() const;

 private:
  ScheduledTestTask(ScheduleSettings settings, StartBlock onStartBlock, RandomBits random);
  void onTimer();

  mutable std::mutex lock_;  // start, update and stop
  mutable std::mutex settingsLock_;
  ScheduleSettings settings_;
  StartBlock onStartBlock_;
  RandomBits random_;
  std::unique_ptr<dispatch::Timer> timer_;
  uint64_t firstFireOffsetMs_ = 0;
};

}  // namespace krv::diagnostics
