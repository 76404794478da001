// RepeatingTask: the pipeline's repeating timer. start runs the task at once
// (as soon as the main queue gets to it) and then once per interval, on the
// main queue of the process dispatcher (platform/dispatch), on the process
// clock; start on a running task restarts it. The timer holds the task only
// weakly, so a tick after the task object is gone does nothing. The sample
// tick, the battery and collection jobs, the log-upload retry and the
// bandwidth test's polling use it.
//
// An interval that is not positive would tick without pause: start refuses
// it (logged) and leaves the task stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/dispatch/dispatch.h"

namespace krv::reporting {

class RepeatingTask {
 public:
  using Task = std::function<void()>;

  RepeatingTask(int64_t seconds, Task task);
  RepeatingTask(std::chrono::milliseconds interval, Task task);
  // Stops the timer.
  ~RepeatingTask();
  RepeatingTask(const RepeatingTask&) = delete;
  RepeatingTask& operator=(const RepeatingTask&) = delete;

  // Used by the next start; a running timer keeps its interval.
  std::chrono::milliseconds interval() const { return interval_; }
  void setInterval(std::chrono::milliseconds interval) { interval_ = interval; }

  void start();
  // Cancels the timer, if there is one; stopping a stopped task does nothing.
  void stop();
  bool isRunning() const { return timer_ != nullptr; }

 private:
  std::unique_ptr<dispatch::Timer> timer_;
  std::chrono::milliseconds interval_;
  std::shared_ptr<const Task> task_;
};

}  // namespace krv::reporting
