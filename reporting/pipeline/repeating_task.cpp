#include "reporting/pipeline/repeating_task.h"

#include <string>

#include "support/logging/logger.h"

namespace krv::reporting {

RepeatingTask::RepeatingTask(int64_t seconds, Task task)
    : RepeatingTask(std::chrono::seconds(seconds), std::move(task)) {}

RepeatingTask::RepeatingTask(std::chrono::milliseconds interval, Task task)
    : interval_(interval), task_(std::make_shared<const Task>(std::move(task))) {}

RepeatingTask::~RepeatingTask() { stop(); }

void RepeatingTask::start() {
  stop();
  if (interval_.count() <= 0) {
    support::Logger::warning("Repeating task not started: its interval of " + std::to_string(interval_.count()) +
                             " ms is not positive.");
    return;
  }
  dispatch::Dispatcher* dispatcher = dispatch::processDispatcher();
  if (!dispatcher) {
    support::Logger::warning("Repeating task not started: no dispatcher is installed.");
    return;
  }
  std::weak_ptr<const Task> weak = task_;
  timer_ = dispatcher->createTimer(dispatcher->mainQueue(), 0, static_cast<uint64_t>(interval_.count()), [weak] {
    if (const auto task = weak.lock(); task && *task) (*task)();
  });
}

void RepeatingTask::stop() {
  if (!timer_) return;
  timer_->cancel();
  timer_.reset();
}

}  // namespace krv::reporting
