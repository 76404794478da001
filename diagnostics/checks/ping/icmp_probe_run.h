// IcmpProbe and IcmpProbeRun: what the ping and traceroute tests share. An
// IcmpProbe is one run of a probe class (KRVPingTest, KRVTracerouteTest) as
// the tests drive it (ProbeClassRun puts a probe class behind it);
// IcmpProbeRun is the test's side of that run: the
// missing-target check, the skip while the tunnel is connecting or its
// server unreachable and the policy would tunnel or block the target, the
// probe's start, the wait within the test's limit, the cancellation at the
// limit with one second's grace for the probe's own answer, and the
// mapping of the probe's error (a time-out, a name that did not resolve,
// another error) into the test's result.
//
// Exactly one of the probe's end, cancel(), the forced end after the limit
// and a failed probe creation writes the outcome: they decide under the
// run's lock, and nothing is called out of the run while it is held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "diagnostics/model/diagnostic_test_result.h"
#include "diagnostics/checks/executor/network_test.h"
#include "system_vpn/provider_error.h"
#include "support/logging/error_message.h"

namespace krv::diagnostics {

class IcmpProbe {
 public:
  // Copies the probe's echoes or hops into the test's result (during the
  // completion only).
  using Fill = std::function<void(DiagnosticTestResult&)>;
  // The probe's end, called once; `fill` when it has results; `error` none
  // on success.
  using Completion = std::function<void(const Fill* fill, const netext::OptionalError& error)>;
  virtual ~IcmpProbe() = default;
  virtual void start(Completion completion) = 0;
  // `timedOut`: the test's own limit ran out (the probe ends with ETIMEDOUT).
  virtual void cancelWithTimeout(bool timedOut) = 0;
};

// A probe class (ProbeT, with setDelegate, start, cancelWithTimeout and
// getTestResults into ResultT) behind IcmpProbe; the subclass is the probe's
// delegate and hands its one completion to finish().
template <class ProbeT, class ResultT, class DelegateT>
class ProbeClassRun : public IcmpProbe,
                      public DelegateT,
                      public std::enable_shared_from_this<ProbeClassRun<ProbeT, ResultT, DelegateT>> {
 public:
  explicit ProbeClassRun(std::shared_ptr<ProbeT> probe) : probe_(std::move(probe)) {}
  void start(Completion completion) override {
    {
      std::lock_guard g(mu_);
      completion_ = std::move(completion);
    }
    probe_->setDelegate(this->weak_from_this());
    probe_->start();
  }
  void cancelWithTimeout(bool timedOut) override { probe_->cancelWithTimeout(timedOut); }

 protected:
  void finish(ProbeT* results, const netext::OptionalError& error) {
    Completion completion;
    {
      std::lock_guard g(mu_);
      completion = std::move(completion_);
      completion_ = nullptr;
    }
    if (!completion) return;
    if (!results) return completion(nullptr, error);
    const Fill fill = [results](DiagnosticTestResult& r) { results->getTestResults(static_cast<ResultT&>(r)); };
    completion(&fill, error);
  }

 private:
  std::mutex mu_;
  const std::shared_ptr<ProbeT> probe_;
  Completion completion_;
};

class IcmpProbeRun {
 public:
  static constexpr uint8_t kProtocolIcmp = 1;
  static constexpr uint8_t kProtocolIcmpV6 = 58;

  using IsTunneledOrBlocked = std::function<bool(const std::optional<std::string>&, uint8_t)>;
  // Called under the run's lock: makes the probe (and may note its settings
  // in the result); null when none can be made.
  using MakeProbe = std::function<std::shared_ptr<IcmpProbe>(DiagnosticTestResult&)>;

  // `remoteHost` names the target in the name-resolution failure text;
  // `markNameResolutionFailed` sets the result's flag.
  IcmpProbeRun(std::shared_ptr<DiagnosticTestResult> result, std::optional<std::string> remoteHost,
               std::function<void(DiagnosticTestResult&)> markNameResolutionFailed);

  struct Request {
    std::optional<std::string> target;
    support::ErrorMessage missingTarget;  // logged when the target is absent or empty
    uint8_t protocol = kProtocolIcmp;
    std::string summary;
    IsTunneledOrBlocked isTunneledOrBlocked;
    MakeProbe makeProbe;
    int64_t timeoutSec = 0;
  };
  void execute(TestConnectionState state, const Request& request);
  void cancel();
  std::shared_ptr<DiagnosticTestResult> evaluatedResult();

 private:
  struct State;
  const std::shared_ptr<State> state_;
};

}  // namespace krv::diagnostics
