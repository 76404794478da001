#include "core/shutdown_guard.h"

#include <thread>
#include <utility>

#include "core/delayed_callback.h"

namespace krvco {

// --- guard -------------------------------------------------------------------------

bool ShutdownManager::reopen(CloseCallback closeCallback, const Proceed& proceed) {
  uint32_t expected = kClosed;
  if (!state_.compare_exchange_strong(expected, kOpening)) return false;
  if (proceed && !proceed()) {
    state_.store(kClosed);
    return false;
  }
  closeCallback_ = std::move(closeCallback);
  expected = kOpening;
  state_.compare_exchange_strong(expected, kActive);
  return true;
}

bool ShutdownManager::acquire() {
  users_.fetch_add(1);
  return state_.load() == kActive;
}

void ShutdownManager::release() {
  if (users_.fetch_sub(1) != 1) return;
  uint32_t expected = kClosing;
  if (state_.compare_exchange_strong(expected, kClosed)) runClose();
}

void ShutdownManager::close() {
  users_.fetch_add(1);
  uint32_t expected = kActive;
  state_.compare_exchange_strong(expected, kClosing);
  release();
}

void ShutdownManager::runClose() {
  // Only the thread that won the swap to closed gets here, and a reopen
  // cannot start before that swap: the callback is this thread's alone.
  CloseCallback callback = std::move(closeCallback_);
  closeCallback_ = nullptr;
  if (callback) callback();
}

ShutdownManager::Activity::~Activity() {
  if (acquired_) guard_->release();
}

bool ShutdownManager::Activity::tryAcquire() {
  if (acquired_) return true;
  if (guard_->acquire()) {
    acquired_ = true;
    return true;
  }
  guard_->release();  // may complete a close that is due
  return false;
}

// --- shared timer --------------------------------------------------------------------

void SharedTimer::init(uint32_t periodMs) {
  period_ = periodMs;
  tick_ = nullptr;
  stopped_ = nullptr;
  timer_.store(word(0, kIdle));
  uses_.store(0);
  scheduleId_.store(0);
}

bool SharedTimer::startTimer(const Callback& tick, const Callback& stopped) {
  return guard_.reopen(
      [this] {
        Callback stoppedCallback = std::move(stopped_);
        stopped_ = nullptr;
        tick_ = nullptr;
        if (stoppedCallback) stoppedCallback();
      },
      [&] {
        tick_ = tick;
        stopped_ = stopped;
        return true;
      });
}

bool SharedTimer::start() {
  if (guard_.acquire()) {
    uses_.fetch_add(1);
    if (step(Target::kArmed)) {
      guard_.release();
      return true;
    }
    releaseStart();
  }
  guard_.release();
  return false;
}

void SharedTimer::releaseStart() {
  guard_.acquire();
  if (uses_.fetch_sub(1) == 1) step(Target::kIdle);
  guard_.release();
}

void SharedTimer::close() { guard_.close(); }

SharedTimer::Arm SharedTimer::arm() {
  uint64_t current = timer_.load();
  if (static_cast<uint32_t>(current) != kIdle) return Arm::kNotIdle;
  const uint32_t generation = static_cast<uint32_t>(current >> 32) + 1;
  if (!timer_.compare_exchange_strong(current, word(generation, kArming))) return Arm::kNotIdle;
  guard_.acquire();  // held while armed; given back by the fire routine or a withdrawal
  const uint32_t id = period_ == 0 ? 0
                                   : scheduleWithdrawableDelayedCallback(
                                         period_, &SharedTimer::fire, &SharedTimer::withdrawn, this,
                                         reinterpret_cast<void*>(uintptr_t{generation}));
  scheduleId_.store(id);
  uint64_t arming = word(generation, kArming);
  if (id != 0) {
    timer_.compare_exchange_strong(arming, word(generation, kArmed));
    return Arm::kArmed;
  }
  timer_.compare_exchange_strong(arming, word(generation, kIdle));
  guard_.release();
  return Arm::kFailed;
}

bool SharedTimer::disarm() {
  uint64_t current = timer_.load();
  if (static_cast<uint32_t>(current) != kArmed) return false;
  const uint32_t generation = static_cast<uint32_t>(current >> 32);
  if (!timer_.compare_exchange_strong(current, word(generation, kCancelling))) return false;
  const bool withdrawn = cancelDelayedCallback(scheduleId_.exchange(0)) == 1;
  uint64_t cancelling = word(generation, kCancelling);
  timer_.compare_exchange_strong(cancelling, word(generation, kIdle));
  if (withdrawn) guard_.release();  // else the fire routine, under way, gives it back
  return true;
}

bool SharedTimer::step(Target target) {
  for (;;) {
    if (target == Target::kArmed) {
      switch (arm()) {
        case Arm::kFailed:
          return false;
        case Arm::kNotIdle:
          return true;
        case Arm::kArmed:
          if (guard_.isActive() && uses_.load() != 0) return true;
          target = Target::kIdle;
          break;
      }
    } else {
      if (!disarm()) return true;
      if (!(guard_.isActive() && uses_.load() != 0)) return true;
      target = Target::kArmed;  // a start came in meanwhile
    }
  }
}

void SharedTimer::fire(void* context, void* generationWord) {
  auto* self = static_cast<SharedTimer*>(context);
  const auto generation = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(generationWord));
  // The arming thread may not have recorded the arming yet.
  while (self->timer_.load() == word(generation, kArming)) std::this_thread::yield();
  uint64_t armed = word(generation, kArmed);
  if (self->timer_.compare_exchange_strong(armed, word(generation, kFiring))) {
    self->scheduleId_.store(0);
    if (self->guard_.isActive()) self->tick_();
    uint64_t firing = word(generation, kFiring);
    self->timer_.compare_exchange_strong(firing, word(generation, kIdle));
    self->step(Target::kArmed);
  }
  self->guard_.release();
}

void SharedTimer::withdrawn(void* context, void* generationWord) {
  auto* self = static_cast<SharedTimer*>(context);
  const auto generation = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(generationWord));
  while (self->timer_.load() == word(generation, kArming)) std::this_thread::yield();
  uint64_t armed = word(generation, kArmed);
  if (self->timer_.compare_exchange_strong(armed, word(generation, kIdle))) self->scheduleId_.store(0);
  // A disarm under way found nothing to withdraw and left the reference to us.
  self->guard_.release();
}

}  // namespace krvco
