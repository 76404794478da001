// The dispatcher on Linux threads, and its manual mode for tests.
//
// Threaded mode: one thread per serial queue, a pool of threads for the
// global queue and one "dispatch.timer" thread that waits on the process
// clock and posts delayed work and timer handlers when they are due. The main
// queue runs on whichever thread parks in runMain (the program's main thread).
//
// Manual mode: no thread at all. pump() runs everything that is due on the
// calling thread; time moves only through the process clock, so a test with a
// virtual clock advances it and pumps. A sync from the test thread drains the
// target queue up to its own turn on that thread.
//
// Owned by whoever creates it (the program's entry point or a test); stop()
// (also run by the destructor) refuses further work, drops delayed work and
// timers, lets each queue's thread finish what is queued, and joins every
// thread. stop() must be called from outside queue work.
#pragma once

#include <memory>

#include "platform/dispatch/dispatch.h"

namespace krv::dispatch {

class DispatcherImpl final : public Dispatcher {
 public:
  enum class Mode { kThreaded, kManual };
  static constexpr unsigned kDefaultGlobalThreads = 4;

  // Null when a thread cannot be started.
  static std::unique_ptr<DispatcherImpl> create(Mode mode,
                                                unsigned globalThreads = kDefaultGlobalThreads);
  ~DispatcherImpl() override;

  void stop();

  QueuePtr createSerialQueue(const std::string& label) override;
  QueuePtr mainQueue() override { return main_; }
  QueuePtr globalQueue() override { return global_; }
  std::unique_ptr<Timer> createTimer(QueuePtr queue, uint64_t firstDelayMs, uint64_t periodMs,
                                     Work handler) override;
  Status runMain() override;
  void stopMain() override;
  size_t pump() override;
  bool isManual() const override;

  struct State;

 private:
  DispatcherImpl() = default;

  std::shared_ptr<State> state_;
  QueuePtr main_;
  QueuePtr global_;
};

}  // namespace krv::dispatch
