// Shutdown guard and shared periodic timer.
//
// Objects entered from several threads at once (socket completions, timer
// callbacks, work items) bracket every entry with ShutdownManager::acquire
// and release; close refuses new entries, and the close callback runs
// exactly once, on whichever thread lets the last entry go. An Activity is
// such a bracket that several callbacks share through a shared pointer: it
// ends when the last copy is gone. The guard is lock-free.
//
// SharedTimer ticks once per period while at least one user has asked for it
// (start / releaseStart) and shuts down through its own guard: after close,
// its stopped callback runs once the armed timer has been withdrawn or has
// fired and every user has left; no tick starts after close. It runs on the
// delayed-callback service, so ticks arrive on the timer service's thread.
//
// Users: the local proxy and its sockets, the ICMP packet session of the
// socket layer; the local proxy keeps a 1000 ms SharedTimer for its table of
// pending entries.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace krvco {

class ShutdownManager {
 public:
  using CloseCallback = std::function<void()>;
  using Proceed = std::function<bool()>;

  ShutdownManager() = default;
  ShutdownManager(const ShutdownManager&) = delete;
  ShutdownManager& operator=(const ShutdownManager&) = delete;

  // Only a closed guard reopens: it asks `proceed` (when given) and, unless
  // that refuses, stores the close callback and becomes active.
  bool reopen(CloseCallback closeCallback, const Proceed& proceed = nullptr);
  // True while the guard is active. Always takes a user reference: a release
  // must follow whatever the result.
  bool acquire();
  void release();
  // Refuses new entries; the close callback runs now when no user is inside,
  // else on the last release.
  void close();
  bool isActive() const { return state_.load() == kActive; }

  class Activity {
   public:
    explicit Activity(ShutdownManager* guard) : guard_(guard) {}
    ~Activity();
    Activity(const Activity&) = delete;
    Activity& operator=(const Activity&) = delete;

    // True once inside the guard; false (and no reference kept) while the
    // guard is not active.
    bool tryAcquire();

   private:
    ShutdownManager* const guard_;  // outlives every activity made for it
    bool acquired_ = false;
  };

 private:
  enum : uint32_t { kOpening = 0, kActive = 1, kClosing = 2, kClosed = 3 };

  void runClose();

  CloseCallback closeCallback_;
  std::atomic<uint32_t> state_{kClosed};
  std::atomic<uint32_t> users_{0};
};

class SharedTimer {
 public:
  using Callback = std::function<void()>;

  SharedTimer() = default;
  SharedTimer(const SharedTimer&) = delete;
  SharedTimer& operator=(const SharedTimer&) = delete;
  // The owner closes the timer and waits for the stopped callback first.
  ~SharedTimer() = default;

  // Idle, no uses, closed guard, no callbacks. The period must be above 0.
  void init(uint32_t periodMs);
  // Opens the timer with its callbacks; false while it is open or closing.
  bool startTimer(const Callback& tick, const Callback& stopped);
  // Adds a use and makes sure the timer is armed; false (no use kept) when
  // the timer is not open or cannot be scheduled.
  bool start();
  // Takes back a use; the last one disarms the timer.
  void releaseStart();
  void close();

 private:
  enum : uint32_t { kIdle = 0, kArming = 1, kArmed = 2, kFiring = 3, kCancelling = 4 };
  enum class Arm { kNotIdle, kArmed, kFailed };
  enum class Target { kArmed, kIdle };

  // The timer state lives in the low half of a word whose high half counts
  // armings, so a fire routine acts only on the arming that scheduled it.
  static constexpr uint64_t word(uint32_t generation, uint32_t state) {
    return uint64_t{generation} << 32 | state;
  }

  Arm arm();
  bool disarm();  // false: it was not armed
  bool step(Target target);  // false: scheduling failed
  static void fire(void* context, void* generation);
  // The timer service stopped with the timer armed: disarmed without a tick.
  static void withdrawn(void* context, void* generation);

  Callback tick_;
  uint32_t period_ = 0;
  Callback stopped_;
  ShutdownManager guard_;
  std::atomic<uint64_t> timer_{0};
  std::atomic<uint32_t> uses_{0};
  std::atomic<uint32_t> scheduleId_{0};
};

}  // namespace krvco
