#include "diagnostics/checks/web_resource/web_resource_test.h"

#include "diagnostics/checks/http/http_test.h"
#include "diagnostics/checks/name_resolution/name_resolution_test.h"
#include "diagnostics/checks/ping/ping_test.h"
#include "diagnostics/checks/traceroute/traceroute_test.h"
#include "localization/localizations.h"
#include "core/clock.h"
#include "support/logging/logger.h"

namespace krv::diagnostics {

using support::ErrorMessage;
using support::Logger;

WebResourceTest::Parts WebResourceTest::builtParts() {
  return Parts{
      [](const DiagnosticTestParameters& p) { return std::make_shared<NameResolutionTest>(p); },
      [](const DiagnosticTestParameters& p, PingTestType type) { return std::make_shared<PingTest>(p, type); },
      [](const DiagnosticTestParameters& p, PingTestType type) { return std::make_shared<TracerouteTest>(p, type); },
      [](const DiagnosticTestParameters& p) { return std::make_shared<HttpTest>(p); }};
}

WebResourceTest::WebResourceTest(const DiagnosticTestParameters& parameters, Parts parts)
    : parts_(std::move(parts)), settings_(parameters), result_(std::make_shared<WebResourceTestResult>(parameters)) {
  const int64_t perAddress = PingTest::DEFAULT_TIMEOUT_SEC + TracerouteTest::WEB_RESOURCE_TIMEOUT_SEC;
  if (parameters.ipv4Address) timeoutSec_ += perAddress;
  if (parameters.ipv6Address) timeoutSec_ += perAddress;
  timeoutSec_ += NameResolutionTest::DEFAULT_TIMEOUT_SEC + HttpTest::DEFAULT_TIMEOUT_SEC;
}

std::shared_ptr<DiagnosticTestResult> WebResourceTest::runStep(const std::shared_ptr<DiagnosticTest>& test,
                                                               TestConnectionState state) {
  if (!test) return nullptr;
  {
    std::lock_guard g(lock_);
    if (done_.load()) return nullptr;
    currentTest_ = test;  // before it starts, so a cancel always reaches it
  }
  Logger::debug(ErrorMessage::EV_DATAPIPE_DIAGS_WEBRESOURCE_TEST_START, test->summary());
  test->execute(state);
  return test->getResult();
}

void WebResourceTest::execute(TestConnectionState state) {
  const uint64_t startMs = processClock().monotonicMs();
  bool ipv4PingFailed = false;
  bool ipv6PingFailed = false;
  const auto make = [](const auto& maker, auto&&... args) -> std::shared_ptr<DiagnosticTest> {
    return maker ? maker(args...) : nullptr;
  };
  // 1. Name resolution.
  if (!done_.load()) {
    auto r =
        std::dynamic_pointer_cast<NameResolutionTestResult>(runStep(make(parts_.makeNameResolution, settings_), state));
    std::lock_guard g(lock_);
    result_->nameResolutionTestResult = r;
    settings_.ipv4Address = r ? r->getFirstAddress(NameResolutionTestResult::kFamilyIPv4) : std::nullopt;
    settings_.ipv6Address = r ? r->getFirstAddress(NameResolutionTestResult::kFamilyIPv6) : std::nullopt;
  }
  // 2. IPv4 ping; 3. its traceroute when it failed.
  if (settings_.ipv4Address && !done_.load()) {
    auto r =
        std::dynamic_pointer_cast<PingTestResult>(runStep(make(parts_.makePing, settings_, PingTestType::IPV4), state));
    std::lock_guard g(lock_);
    result_->ipv4PingTestResult = r;
    if (r && r->status != DiagnosticTestResultStatus::Pass) {
      Logger::debug(ErrorMessage::EV_DIAGS_WEBRESOURCE_PING4_FAILED);
      ipv4PingFailed = true;
    }
  }
  if (ipv4PingFailed && settings_.ipv4Address && !done_.load()) {
    auto r = std::dynamic_pointer_cast<TracerouteTestResult>(
        runStep(make(parts_.makeTraceroute, settings_, PingTestType::IPV4), state));
    std::lock_guard g(lock_);
    result_->ipv4TracerouteTestResult = r;
  }
  // 4. HTTP.
  if (!done_.load()) {
    auto r = std::dynamic_pointer_cast<HttpTestResult>(runStep(make(parts_.makeHttp, settings_), state));
    std::lock_guard g(lock_);
    result_->httpTestResult = r;
  }
  // 5. IPv6 ping after a failed IPv4 ping; 6. its traceroute when it failed.
  if (ipv4PingFailed && settings_.ipv6Address && !done_.load()) {
    auto r =
        std::dynamic_pointer_cast<PingTestResult>(runStep(make(parts_.makePing, settings_, PingTestType::IPV6), state));
    std::lock_guard g(lock_);
    result_->ipv6PingTestResult = r;
    if (r && r->status != DiagnosticTestResultStatus::Pass) {
      Logger::debug(ErrorMessage::EV_DIAGS_WEBRESOURCE_PING6_FAILED);
      ipv6PingFailed = true;
    }
  }
  if (ipv6PingFailed && settings_.ipv6Address && !done_.load()) {
    auto r = std::dynamic_pointer_cast<TracerouteTestResult>(
        runStep(make(parts_.makeTraceroute, settings_, PingTestType::IPV6), state));
    std::lock_guard g(lock_);
    result_->ipv6TracerouteTestResult = r;
  }
  if (done_.load()) {
    Logger::debug(ErrorMessage::EV_DIAGS_WEBRESOURCE_CANCEL_COMPLETE);
    return;
  }
  if (processClock().monotonicMs() - startMs > static_cast<uint64_t>(timeoutSec_) * 1000u && !done_.exchange(true)) {
    std::lock_guard g(lock_);
    result_->executionError = Localizations::TestTimedOut();
    result_->didTimeOut = true;
  }
}

void WebResourceTest::cancel() {
  if (done_.exchange(true)) return;
  std::shared_ptr<DiagnosticTest> current;
  {
    std::lock_guard g(lock_);
    current = currentTest_;
  }
  if (!current) return;
  Logger::debug(ErrorMessage::EV_DIAGS_WEBRESOURCE_CANCEL_TEST, current->summary());
  current->cancel();
}

std::shared_ptr<DiagnosticTestResult> WebResourceTest::getResult() {
  std::lock_guard g(lock_);
  result_->evaluateStatus();
  return result_;
}

}  // namespace krv::diagnostics
