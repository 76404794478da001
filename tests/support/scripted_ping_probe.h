// The shared double of the ping test's probe (PingProbe): it records the
// parameters it was made with, its start and its cancellations, keeps the
// completion until the test ends it (with echoes to fill in and an error),
// and can end itself when cancelled, as the probe class does. Header only;
// safe from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "diagnostics/tests/ping/ping_test.h"

namespace krv::testing {

class ScriptedPingProbe final : public diagnostics::PingProbe {
 public:
  // When set, a cancellation ends the probe at once with this error
  // (ETIMEDOUT or ECANCELED, as the probe class answers).
  std::function<netext::OptionalError(bool timedOut)> endOnCancel;

  void start(Completion completion) override {
    std::lock_guard g(mu_);
    ++starts_;
    completion_ = std::move(completion);
  }
  void cancelWithTimeout(bool timedOut) override {
    {
      std::lock_guard g(mu_);
      cancels_.push_back(timedOut);
    }
    if (endOnCancel) end({}, endOnCancel(timedOut));
  }

  // Ends the probe: each pair is an echo's round-trip time (ms, -1 none) and
  // response code; statistics follow when there are echoes.
  void end(const std::vector<std::pair<int32_t, diagnostics::PingErrorResponseCode>>& echoes,
           const netext::OptionalError& error) {
    Completion completion;
    {
      std::lock_guard g(mu_);
      completion = completion_;
    }
    if (!completion) return;
    if (echoes.empty()) return completion(nullptr, error);
    const std::function<void(diagnostics::PingTestResult&)> fill = [echoes](diagnostics::PingTestResult& r) {
      for (const auto& [rtt, code] : echoes) r.addPingPacketWithRttInMillis(rtt, code);
      r.setSummaryStatsWithMinRttInMillis(echoes.front().first, echoes.front().first, echoes.front().first, 0);
    };
    completion(&fill, error);
  }

  int starts() const {
    std::lock_guard g(mu_);
    return starts_;
  }
  std::vector<bool> cancels() const {
    std::lock_guard g(mu_);
    return cancels_;
  }

 private:
  mutable std::mutex mu_;
  int starts_ = 0;
  std::vector<bool> cancels_;
  Completion completion_;
};

}  // namespace krv::testing
