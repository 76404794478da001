#include "diagnostics/checks/ping/ping_test.h"

#include "diagnostics/probes/policy_check/krv_policy_check.h"
#include "shared/settings/datapipe_settings.h"
#include "support/text/text_helpers.h"

namespace krv::diagnostics {

namespace {

// The ping probe class behind IcmpProbe: its delegate for one run.
class PingProbeClassRun final : public ProbeClassRun<KRVPingTest, PingTestResult, KRVPingTestDelegate> {
 public:
  using ProbeClassRun::ProbeClassRun;
  void pingTestComplete(KRVPingTest&, KRVPingTest* results, const netext::OptionalError& error) override {
    finish(results, error);
  }
};

std::optional<std::string> targetOf(const DiagnosticTestParameters& parameters, PingTestType type) {
  switch (type) {
    case PingTestType::Host:
      return parameters.host;
    case PingTestType::IPV4:
      return parameters.ipv4Address;
    case PingTestType::IPV6:
      return parameters.ipv6Address;
  }
  return std::nullopt;
}

}  // namespace

PingTest::Parts PingTest::probeParts() {
  return Parts{[](const KRVPingTestParameters& parameters) -> std::shared_ptr<IcmpProbe> {
                 auto probe = KRVPingTest::initWithTestParameters(&parameters);
                 if (!probe) return nullptr;
                 return std::make_shared<PingProbeClassRun>(std::move(probe));
               },
               [](const std::optional<std::string>& address, uint8_t protocol) {
                 return KRVPolicyCheck::isTunneledOrBlocked(address, protocol);
               },
               [] { return KRVDatapipeSettings::diagnosticsPingTimeout(); }};
}

PingTest::PingTest(const DiagnosticTestParameters& parameters, PingTestType type, Parts parts, int64_t timeoutSec)
    : parts_(std::move(parts)),
      timeoutSec_(timeoutSec),
      type_(type),
      pingTarget_(targetOf(parameters, type)),
      pingTimeoutMs_(parts_.pingTimeoutMs ? parts_.pingTimeoutMs() : 2000),
      result_(std::make_shared<PingTestResult>(parameters)),
      run_(result_, parameters.host,
           [](DiagnosticTestResult& r) { static_cast<PingTestResult&>(r).nameResolutionFailed = true; }) {
  PingTestResult& r = *result_;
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
  IcmpProbeRun::Request request;
  request.target = pingTarget_;
  request.missingTarget = support::ErrorMessage::EV_DATAPIPE_PING_TARGET_NOT_SET;
  request.protocol = type_ == PingTestType::IPV6 ? IcmpProbeRun::kProtocolIcmpV6 : IcmpProbeRun::kProtocolIcmp;
  request.summary = summary();
  request.isTunneledOrBlocked = parts_.isTunneledOrBlocked;
  request.timeoutSec = timeoutSec_;
  request.makeProbe = [this](DiagnosticTestResult&) -> std::shared_ptr<IcmpProbe> {
    KRVPingTestParameters parameters;
    parameters.hostName = pingTarget_;
    parameters.numAttempts = kNumAttempts;
    parameters.echoTimeoutInMillis = pingTimeoutMs_;
    return parts_.makeProbe ? parts_.makeProbe(parameters) : nullptr;
  };
  run_.execute(tessaruState, request);
}

}  // namespace krv::diagnostics
