#include "diagnostics/tests/ping/ping_test.h"

#include <cerrno>

#include "diagnostics/probes/policy_check/krv_policy_check.h"
#include "localization/localizations.h"
#include "platform/netext/tunnel_udp_session.h"
#include "reporting/model/tessaru_connection_state.h"
#include "shared/dispatch_group.h"
#include "shared/settings/datapipe_settings.h"
#include "support/logging/logger.h"
#include "support/text/text_helpers.h"

namespace krv::diagnostics {

using support::ErrorMessage;
using support::Logger;

namespace {

constexpr char kPosixDomain[] = "NSPOSIXErrorDomain";
constexpr char kCFNetworkDomain[] = "kCFErrorDomainCFNetwork";
constexpr int64_t kHostNotResolved = -1006;
constexpr uint32_t kCancelGraceSec = 1;

// The ping probe class behind PingProbe: its delegate for one run.
class ProbeClassRun final : public PingProbe,
                            public KRVPingTestDelegate,
                            public std::enable_shared_from_this<ProbeClassRun> {
 public:
  explicit ProbeClassRun(std::shared_ptr<KRVPingTest> probe) : probe_(std::move(probe)) {}
  void start(Completion completion) override {
    {
      std::lock_guard g(mu_);
      completion_ = std::move(completion);
    }
    probe_->setDelegate(weak_from_this());
    probe_->start();
  }
  void cancelWithTimeout(bool timedOut) override { probe_->cancelWithTimeout(timedOut); }
  void pingTestComplete(KRVPingTest&, KRVPingTest* results, const netext::OptionalError& error) override {
    Completion completion;
    {
      std::lock_guard g(mu_);
      completion = std::move(completion_);
      completion_ = nullptr;
    }
    if (!completion) return;
    if (results) {
      const std::function<void(PingTestResult&)> fill = [results](PingTestResult& r) { results->getTestResults(r); };
      completion(&fill, error);
    } else {
      completion(nullptr, error);
    }
  }

 private:
  std::mutex mu_;
  const std::shared_ptr<KRVPingTest> probe_;
  Completion completion_;
};

}  // namespace

struct PingTest::Run {
  explicit Run(std::shared_ptr<PingTestResult> result) : result(std::move(result)) {}
  bool finishLocked() {
    done = true;
    const bool leave = started;
    started = false;
    return leave;
  }

  std::mutex lock;
  bool done = false;
  bool started = false;
  std::shared_ptr<PingProbe> probe;
  const std::shared_ptr<PingTestResult> result;
  KRVDispatchGroup group;
};

PingTest::Parts PingTest::probeParts() {
  return Parts{[](const KRVPingTestParameters& parameters) -> std::shared_ptr<PingProbe> {
                 auto probe = KRVPingTest::initWithTestParameters(&parameters);
                 if (!probe) return nullptr;
                 return std::make_shared<ProbeClassRun>(std::move(probe));
               },
               [](const std::optional<std::string>& address, uint8_t protocol) {
                 return KRVPolicyCheck::isTunneledOrBlocked(address, protocol);
               },
               [] { return KRVDatapipeSettings::diagnosticsPingTimeout(); }};
}

PingTest::PingTest(const DiagnosticTestParameters& parameters, PingTestType type, Parts parts, int64_t timeoutSec)
    : parts_(std::move(parts)),
      timeoutSec_(timeoutSec),
      run_(std::make_shared<Run>(std::make_shared<PingTestResult>(parameters))) {
  pingTimeoutMs_ = parts_.pingTimeoutMs ? parts_.pingTimeoutMs() : 2000;
  switch (type) {
    case PingTestType::Host:
      pingTarget_ = parameters.host;
      break;
    case PingTestType::IPV4:
      pingTarget_ = parameters.ipv4Address;
      break;
    case PingTestType::IPV6:
      pingTarget_ = parameters.ipv6Address;
      break;
  }
  host_ = parameters.host;
  PingTestResult& r = *run_->result;
  r.pingTestType = type;
  r.pingTarget = pingTarget_;
  r.numAttempts = kNumAttempts;
  r.timeout = static_cast<double>(pingTimeoutMs_) / 1000.0;
  r.totalTimeout = static_cast<double>(timeoutSec_);
}

std::string PingTest::summary() {
  return "Ping (" + support::TextUtil::formatDictionary({{"target", pingTarget_}}) + ")";
}

void PingTest::execute(TestConnectionState tessaruState) {
  const std::shared_ptr<PingTestResult>& result = run_->result;
  if (!pingTarget_ || pingTarget_->empty()) {
    Logger::error(ErrorMessage::EV_DATAPIPE_PING_TARGET_NOT_SET);
    std::lock_guard g(run_->lock);
    result->executionError = Localizations::MissingRequiredSettingsForTest();
    return;
  }
  if (tessaruState) {
    const uint8_t protocol = result->pingTestType == PingTestType::IPV6 ? kProtocolIcmpV6 : kProtocolIcmp;
    if (reporting::TessaruConnection::isConnectingOrUnreachable(*tessaruState) && parts_.isTunneledOrBlocked &&
        parts_.isTunneledOrBlocked(pingTarget_, protocol)) {
      Logger::debug(ErrorMessage::EV_DIAGS_TEST_CANCEL, summary());
      {
        std::lock_guard g(run_->lock);
        result->executionError = Localizations::CanceledDueToUnreachable();
      }
      cancel();
      return;
    }
  }
  std::shared_ptr<PingProbe> probe;
  {
    std::lock_guard g(run_->lock);
    if (run_->done) return;
    KRVPingTestParameters parameters;
    parameters.hostName = pingTarget_;
    parameters.numAttempts = kNumAttempts;
    parameters.echoTimeoutInMillis = pingTimeoutMs_;
    probe = parts_.makeProbe ? parts_.makeProbe(parameters) : nullptr;
    if (!probe) {
      run_->done = true;
      result->executionError = netext::posixProviderError(ENOMEM).description;
      return;
    }
    run_->started = true;
    run_->group.enter();
    run_->probe = probe;
  }
  const std::string host = host_.value_or("");
  const bool hasHost = host_.has_value();
  std::weak_ptr<Run> weak = run_;
  probe->start([weak, host, hasHost](const std::function<void(PingTestResult&)>* fill,
                                     const netext::OptionalError& error) {
    const auto run = weak.lock();
    if (!run) return;
    bool leave = false;
    {
      std::lock_guard g(run->lock);
      if (run->done) return;
      PingTestResult& r = *run->result;
      if (error) {
        r.executionError = error->description;
        if (error->domain == kPosixDomain) {
          if (error->code == ETIMEDOUT) {
            r.executionError = Localizations::TestTimedOut();
            r.didTimeOut = true;
          }
        } else if (error->domain == kCFNetworkDomain && error->code == kHostNotResolved) {
          r.nameResolutionFailed = true;
          r.executionError = hasHost ? Localizations::CouldNotResolveHostName(host) : Localizations::CouldNotResolveHost();
        }
      }
      if (fill) (*fill)(r);
      leave = run->finishLocked();
    }
    if (leave) run->group.leave();
  });
  if (run_->group.wait(static_cast<uint32_t>(timeoutSec_))) return;
  {
    std::lock_guard g(run_->lock);
    if (run_->done || !run_->probe) return;
    probe = run_->probe;
  }
  probe->cancelWithTimeout(true);
  if (run_->group.wait(kCancelGraceSec)) return;
  std::lock_guard g(run_->lock);
  if (run_->done) return;
  run_->done = true;
  result->didTimeOut = true;
  result->executionError = Localizations::TestTimedOut();
  run_->probe.reset();
}

void PingTest::cancel() {
  std::shared_ptr<PingProbe> probe;
  bool leave = false;
  {
    std::lock_guard g(run_->lock);
    if (run_->done) return;
    leave = run_->finishLocked();
    probe = run_->probe;
  }
  if (probe) probe->cancelWithTimeout(false);
  if (leave) run_->group.leave();
}

std::shared_ptr<DiagnosticTestResult> PingTest::getResult() {
  std::lock_guard g(run_->lock);
  run_->result->evaluateStatus();
  return run_->result;
}

}  // namespace krv::diagnostics
