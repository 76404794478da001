// The application's queues run for real in a test whose other side runs on
// the manual dispatcher: a threaded dispatcher (not the process's) whose
// main queue runs on a thread of its own, and a place where completions and
// observers record what reached them, with a bounded wait for it. Header
// only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/dispatch/dispatch_impl.h"

namespace krv::testing {

class ThreadedAppQueues {
 public:
  ThreadedAppQueues() : dispatcher_(dispatch::DispatcherImpl::create(dispatch::DispatcherImpl::Mode::kThreaded)) {
    main_ = std::thread([this] { dispatcher_->runMain(); });
  }
  ~ThreadedAppQueues() {
    // Queued, so that a stop that comes before the thread parks in runMain is not lost.
    dispatch::DispatcherImpl* d = dispatcher_.get();
    if (d->mainQueue()->async([d] { d->stopMain(); }) != kStatusSuccess) d->stopMain();
    main_.join();
    dispatcher_->stop();
  }
  ThreadedAppQueues(const ThreadedAppQueues&) = delete;
  ThreadedAppQueues& operator=(const ThreadedAppQueues&) = delete;

  dispatch::Dispatcher& dispatcher() { return *dispatcher_; }
  bool onMain() { return dispatcher_->mainQueue()->isCurrent(); }

  // Changes what the test reads, under the lock, and wakes its wait.
  void record(const std::function<void()>& change) {
    {
      std::lock_guard<std::mutex> g(mu);
      change();
    }
    cv.notify_all();
  }
  // Waits until `done` holds (read under the lock); the bound is a watchdog.
  bool waitFor(const std::function<bool()>& done, std::chrono::seconds watchdog = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, watchdog, done);
  }

  std::mutex mu;
  std::condition_variable cv;

 private:
  std::unique_ptr<dispatch::DispatcherImpl> dispatcher_;
  std::thread main_;
};

}  // namespace krv::testing
