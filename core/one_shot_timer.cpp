#include "core/one_shot_timer.h"

#include <mutex>
#include <utility>

#include "core/delayed_callback.h"

namespace krvco {
namespace {

class OneShotTimerImpl final : public OneShotTimer, public std::enable_shared_from_this<OneShotTimerImpl> {
 public:
  explicit OneShotTimerImpl(int64_t intervalMs) : interval_(intervalMs) {}

  void start(const Handler& handler) override;
  void cancel() override;

 private:
  enum State : uint32_t { kIdle = 0, kStarting = 1, kScheduled = 2, kCancelled = 3, kCompleted = 4 };
  enum class Reason { kElapsed, kCancelled, kNotScheduled };

  static void fire(void* context, void*) { static_cast<OneShotTimerImpl*>(context)->complete(Reason::kElapsed); }
  // The timer service stopped with the timer pending: as a cancel.
  static void withdrawn(void* context, void*) { static_cast<OneShotTimerImpl*>(context)->completeWithdrawn(); }
  void completeWithdrawn();
  void complete(Reason reason);

  const int64_t interval_;
  std::mutex mutex_;
  std::shared_ptr<OneShotTimerImpl> self_;  // set while started, until the handler has run
  Handler handler_;
  uint32_t state_ = kIdle;
  // Written by the starting thread before the state leaves kStarting; read
  // by a canceller only after it has seen kIdle or kScheduled.
  uint32_t scheduleId_ = 0;
};

void OneShotTimerImpl::start(const Handler& handler) {
  if (!handler) return;
  // The handler may run inside this call and drop the owners' last pointer.
  const std::shared_ptr<OneShotTimerImpl> keep = shared_from_this();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (state_ != kIdle) {
      lock.unlock();
      handler(kStatusInvalidState);
      return;
    }
    state_ = kStarting;
    handler_ = handler;
    self_ = keep;
  }
  const uint32_t id =
      scheduleWithdrawableDelayedCallback(static_cast<uint32_t>(interval_), &fire, &withdrawn, this, nullptr);
  scheduleId_ = id;
  if (id == 0) {
    complete(Reason::kNotScheduled);
    return;
  }
  bool withdraw = false;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (state_ == kCancelled) {
      withdraw = true;
    } else if (state_ == kStarting) {
      state_ = kScheduled;
    }
    // Otherwise the timer completed while it was being scheduled.
  }
  if (!withdraw) return;
  if (cancelDelayedCallback(id) == 0) return;  // the fire is under way and completes the timer
  complete(Reason::kNotScheduled);              // yields 0x80000002 in the cancelled state
}

void OneShotTimerImpl::cancel() {
  const std::shared_ptr<OneShotTimerImpl> keep = shared_from_this();
  uint32_t old;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (state_ == kCancelled || state_ == kCompleted) return;
    old = state_;
    state_ = kCancelled;
  }
  if (old == kStarting) return;  // the start path completes the timer
  if (scheduleId_ != 0 && cancelDelayedCallback(scheduleId_) == 0) return;  // the fire completes it
  complete(Reason::kCancelled);
}

void OneShotTimerImpl::completeWithdrawn() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Reported as a cancel (0x80000002); a start still under way then finds
    // the timer completed.
    if (state_ == kStarting || state_ == kScheduled) state_ = kCancelled;
  }
  complete(Reason::kCancelled);
}

void OneShotTimerImpl::complete(Reason reason) {
  Status status;
  Handler handler;
  std::shared_ptr<OneShotTimerImpl> self;
  {
    std::lock_guard<std::mutex> g(mutex_);
    switch (state_) {
      case kIdle:
      case kCancelled:
        status = kStatusCancelled;
        break;
      case kStarting:
        status = reason == Reason::kElapsed        ? kStatusTimeout
                 : reason == Reason::kNotScheduled ? kStatusNoMemory
                                                   : kStatusCancelled;
        break;
      case kScheduled:
        status = kStatusTimeout;
        break;
      default:
        status = kStatusInvalidState;
        break;
    }
    state_ = kCompleted;
    handler = std::move(handler_);
    handler_ = nullptr;
    self = std::move(self_);
  }
  if (handler) handler(status);
  handler = nullptr;
  // Dropping the self reference may destroy the timer: nothing follows.
}

}  // namespace

std::shared_ptr<OneShotTimer> OneShotTimer::create(int64_t intervalMs) {
  if (intervalMs < 0 || intervalMs > int64_t{UINT32_MAX}) return nullptr;
  return std::make_shared<OneShotTimerImpl>(intervalMs);
}

}  // namespace krvco
