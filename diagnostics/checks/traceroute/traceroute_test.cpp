#include "diagnostics/checks/traceroute/traceroute_test.h"

#include "diagnostics/probes/policy_check/krv_policy_check.h"
#include "shared/settings/datapipe_settings.h"
#include "support/text/text_helpers.h"

namespace krv::diagnostics {

namespace {

// The traceroute probe class behind IcmpProbe: its delegate for one run.
class TracerouteProbeClassRun final
    : public ProbeClassRun<KRVTracerouteTest, TracerouteTestResult, KRVTracerouteTestDelegate> {
 public:
  using ProbeClassRun::ProbeClassRun;
  void tracerouteTestComplete(KRVTracerouteTest&, KRVTracerouteTest* results,
                              const netext::OptionalError& error) override {
    finish(results, error);
  }
};

std::optional<std::string> targetOf(const DiagnosticTestParameters& parameters, PingTestType type) {
  std::optional<std::string> target = parameters.host ? parameters.host : parameters.ipv4Address;
  if (type == PingTestType::IPV6 || !target) target = parameters.ipv6Address;
  return target;
}

}  // namespace

TracerouteTest::Parts TracerouteTest::probeParts() {
  return Parts{[](const KRVTracerouteTestParameters& parameters) -> std::shared_ptr<IcmpProbe> {
                 auto probe = KRVTracerouteTest::initWithTestParameters(&parameters);
                 if (!probe) return nullptr;
                 return std::make_shared<TracerouteProbeClassRun>(std::move(probe));
               },
               [](const std::optional<std::string>& address, uint8_t protocol) {
                 return KRVPolicyCheck::isTunneledOrBlocked(address, protocol);
               },
               [] { return KRVDatapipeSettings::diagnosticsPingTimeout(); }};
}

TracerouteTest::TracerouteTest(const DiagnosticTestParameters& parameters, PingTestType type, Parts parts,
                               std::optional<int64_t> timeoutSec)
    : parts_(std::move(parts)),
      timeoutSec_(timeoutSec.value_or(parameters.type == DiagnosticTestType::webResource ? WEB_RESOURCE_TIMEOUT_SEC
                                                                                         : DEFAULT_TIMEOUT_SEC)),
      type_(type),
      tracerouteTarget_(targetOf(parameters, type)),
      echoTimeoutMs_(parts_.pingTimeoutMs ? parts_.pingTimeoutMs() : 2000),
      result_(std::make_shared<TracerouteTestResult>(parameters)),
      run_(result_, parameters.host,
           [](DiagnosticTestResult& r) { static_cast<TracerouteTestResult&>(r).nameResolutionFailed = true; }) {
  result_->pingTestType = type;
  result_->tracerouteTarget = tracerouteTarget_;
  result_->echoRequestTimeoutInMillis = echoTimeoutMs_;
  result_->testTimeoutInMillis = timeoutSec_ * 1000;
}

std::string TracerouteTest::summary() {
  return "Traceroute (" + support::TextUtil::formatDictionary({{"target", tracerouteTarget_}}) + ")";
}

void TracerouteTest::execute(TestConnectionState tessaruState) {
  IcmpProbeRun::Request request;
  request.target = tracerouteTarget_;
  request.missingTarget = support::ErrorMessage::EV_DATAPIPE_TRACEROUTE_TARGET_NOT_SET;
  request.protocol = type_ == PingTestType::IPV6 ? IcmpProbeRun::kProtocolIcmpV6 : IcmpProbeRun::kProtocolIcmp;
  request.summary = summary();
  request.isTunneledOrBlocked = parts_.isTunneledOrBlocked;
  request.timeoutSec = timeoutSec_;
  request.makeProbe = [this](DiagnosticTestResult& result) -> std::shared_ptr<IcmpProbe> {
    KRVTracerouteTestParameters parameters;
    parameters.remoteHostName = tracerouteTarget_;
    parameters.echoTimeoutInMillis = echoTimeoutMs_;
    parameters.testTimeoutInMillis = static_cast<uint32_t>(timeoutSec_ * 1000);
    auto& r = static_cast<TracerouteTestResult&>(result);
    r.maxHops = parameters.maxHopLimit;
    r.echoRequestsPerHop = parameters.numAttempts;
    return parts_.makeProbe ? parts_.makeProbe(parameters) : nullptr;
  };
  run_.execute(tessaruState, request);
}

}  // namespace krv::diagnostics
