// The shared double of the ping and traceroute tests' probe (IcmpProbe): it
// records its start and its cancellations, keeps the completion until the
// test ends it (with a fill of the result and an error), and can end itself
// when cancelled, as the probe classes do. Header only; safe from any
// thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "diagnostics/model/ping_test_result.h"
#include "diagnostics/tests/ping/icmp_probe_run.h"

namespace krv::testing {

class ScriptedIcmpProbe final : public diagnostics::IcmpProbe {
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
    if (endOnCancel) end(nullptr, endOnCancel(timedOut));
  }

  // Ends the probe with `fill` (none: no results) and `error`.
  void end(const Fill* fill, const netext::OptionalError& error) {
    Completion completion;
    {
      std::lock_guard g(mu_);
      completion = completion_;
    }
    if (completion) completion(fill, error);
  }
  // Ends a ping probe: each pair is an echo's round-trip time (ms, -1 none)
  // and response code; statistics follow when there are echoes.
  void endPing(const std::vector<std::pair<int32_t, diagnostics::PingErrorResponseCode>>& echoes,
               const netext::OptionalError& error) {
    if (echoes.empty()) return end(nullptr, error);
    const Fill fill = [echoes](diagnostics::DiagnosticTestResult& result) {
      auto& r = static_cast<diagnostics::PingTestResult&>(result);
      for (const auto& [rtt, code] : echoes) r.addPingPacketWithRttInMillis(rtt, code);
      r.setSummaryStatsWithMinRttInMillis(echoes.front().first, echoes.front().first, echoes.front().first, 0);
    };
    end(&fill, error);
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
