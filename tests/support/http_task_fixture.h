// What the tests of the HTTP client share (its tasks, its transports, its
// end-to-end cases): a threaded dispatcher installed for the
// test, the pool's connections made as scripted doubles, the service log
// captured, and a recorder of completions that waits (bounded) for them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch_impl.h"
#include "support/http/session/krv_url_session.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/scripted_tcp_connection.h"
#include "tests/support/service_log_capture.h"

namespace krv::testing {

// A threaded dispatcher as the process dispatcher while it lives.
class ThreadedDispatch {
 public:
  ThreadedDispatch() : dispatcher_(dispatch::DispatcherImpl::create(dispatch::DispatcherImpl::Mode::kThreaded)) {
    dispatch::setProcessDispatcher(dispatcher_.get());
  }
  ~ThreadedDispatch() {
    dispatch::setProcessDispatcher(nullptr);
    dispatcher_->stop();
  }
  dispatch::DispatcherImpl& dispatcher() { return *dispatcher_; }

 private:
  std::unique_ptr<dispatch::DispatcherImpl> dispatcher_;
};

struct TaskOutcome {
  std::vector<uint8_t> data;
  std::optional<support::HttpConnectionResponse> response;
  std::optional<support::KRVLocalizedNetworkError> error;
  std::string text() const { return std::string(data.begin(), data.end()); }
};

class CompletionRecorder {
 public:
  support::KRVURLSessionDataTask::CompletionHandler handler() {
    return [this](std::vector<uint8_t> data, std::optional<support::HttpConnectionResponse> response,
                  std::optional<support::KRVLocalizedNetworkError> error) {
      std::lock_guard g(mu_);
      outcomes_.push_back({std::move(data), std::move(response), error});
      cv_.notify_all();
    };
  }
  TaskOutcome waitForOne() {
    std::unique_lock lock(mu_);
    waitBounded(cv_, lock, [this] { return !outcomes_.empty(); }, "the task's completion");
    return outcomes_.front();
  }
  // With a bound of its own (a transfer through the tunnel under the
  // sanitizers): the outcome, or a failure with an empty one when none came.
  std::optional<TaskOutcome> waitForOne(std::chrono::seconds bound) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, bound, [this] { return !outcomes_.empty(); })) return std::nullopt;
    return outcomes_.front();
  }
  size_t count() const {
    std::lock_guard g(mu_);
    return outcomes_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TaskOutcome> outcomes_;
};

// Polls (real time, bounded) until `done` holds.
template <typename Done>
bool eventually(Done done) {
  const auto giveUp = std::chrono::steady_clock::now() + kTestWaitBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline platform::UrlRequest requestFor(const std::string& text) {
  return platform::UrlRequest(platform::Url::parse(text));
}

}  // namespace krv::testing
