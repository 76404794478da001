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

  // A hosted main queue (threaded mode): the calling thread's own event loop
  // (the application's Qt thread) runs the main queue instead of runMain.
  // `wake` is called from any thread, without the dispatcher's locks, each
  // time work is queued on the main queue (and once at once when work is
  // queued already); the host then calls drainMain on its thread, which runs
  // what is queued. Delayed work and timers are posted by the timer thread
  // and so wake the host too. A sync onto the main queue from the host's
  // thread runs the queued work before it inline. kStatusInvalidState in
  // manual mode or when another thread runs or hosts the main queue.
  Status hostMain(Work wake);
  // Ends hosting (the host's thread only); the next stop drops what is queued.
  void unhostMain();
  // Runs the queued main-queue work on the host's thread; returns the number
  // of items run. Does nothing (0) on another thread and while the host's
  // thread is inside main-queue work (a modal loop that work started): that
  // work's drainMain goes on once it returns.
  size_t drainMain();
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
