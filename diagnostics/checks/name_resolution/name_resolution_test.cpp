#include "diagnostics/checks/name_resolution/name_resolution_test.h"

#include "localization/localizations.h"
#include "platform/url/url.h"
#include "shared/dispatch_group.h"
#include "support/logging/logger.h"
#include "support/text/text_helpers.h"

namespace krv::diagnostics {

using support::ErrorMessage;
using support::Logger;

struct NameResolutionTest::Run {
  explicit Run(std::shared_ptr<NameResolutionTestResult> result) : result(std::move(result)) {}

  // Ends the run; whether the caller is to leave the group.
  bool finishLocked() {
    done = true;
    const bool leave = started;
    started = false;
    return leave;
  }

  std::mutex lock;
  bool done = false;
  bool started = false;
  const std::shared_ptr<NameResolutionTestResult> result;
  KRVDispatchGroup group;
};

namespace {

std::optional<std::string> chooseHost(const DiagnosticTestParameters& parameters) {
  if (parameters.host) return parameters.host;
  if (parameters.url) {
    if (const auto url = platform::Url::parse(*parameters.url)) return url->host();
    Logger::error(ErrorMessage::EV_DATAPIPE_URL_NOT_PARSED, *parameters.url);
    return std::nullopt;
  }
  Logger::error(ErrorMessage::EV_DATAPIPE_NO_HOST_DNS_TEST);
  return std::nullopt;
}

}  // namespace

NameResolutionTest::Resolver NameResolutionTest::tunnelResolver() {
  const std::shared_ptr<KRVTunnelDns> dns = KRVTunnelDns::create();
  return Resolver{[dns](const std::string& host, DnsCallback callback) {
                    if (dns) dns->queryWithHostname(host, std::move(callback));
                  },
                  [dns] {
                    if (dns) dns->cancel();
                  }};
}

NameResolutionTest::NameResolutionTest(const DiagnosticTestParameters& parameters, Resolver resolver,
                                       int64_t timeoutSec)
    : host_(chooseHost(parameters)),
      resolver_(std::move(resolver)),
      timeoutSec_(timeoutSec),
      run_(std::make_shared<Run>(std::make_shared<NameResolutionTestResult>(parameters))) {}

std::string NameResolutionTest::summary() {
  return "NameResolution (" + support::TextUtil::formatDictionary({{"host", host_}}) + ")";
}

void NameResolutionTest::execute(TestConnectionState) {
  if (!host_) {
    std::lock_guard g(run_->lock);
    run_->result->executionError = Localizations::MissingRequiredSettingsForTest();
    return;
  }
  {
    std::lock_guard g(run_->lock);
    if (run_->done) return;
    run_->started = true;
    run_->group.enter();
  }
  std::weak_ptr<Run> weak = run_;
  if (resolver_.query) {
    resolver_.query(*host_, [weak](const std::vector<DnsAddressData>& addresses) {
      const auto run = weak.lock();
      if (!run) return;
      bool leave = false;
      {
        std::lock_guard g(run->lock);
        if (run->done) return;
        run->result->addresses = KRVTunnelDns::addressDataToStrings(addresses);
        leave = run->finishLocked();
      }
      if (leave) run->group.leave();
    });
  }
  if (run_->group.wait(static_cast<uint32_t>(timeoutSec_))) return;
  bool leave = false;
  {
    std::lock_guard g(run_->lock);
    if (run_->done) return;
    run_->result->executionError = Localizations::TestTimedOut();
    run_->result->didTimeOut = true;
    leave = run_->finishLocked();
  }
  if (leave) run_->group.leave();
}

void NameResolutionTest::cancel() {
  bool leave = false;
  {
    std::lock_guard g(run_->lock);
    if (run_->done) return;
    leave = run_->finishLocked();
  }
  if (resolver_.cancel) resolver_.cancel();
  if (leave) run_->group.leave();
}

std::shared_ptr<DiagnosticTestResult> NameResolutionTest::getResult() {
  std::lock_guard g(run_->lock);
  run_->result->evaluateStatus();
  return run_->result;
}

}  // namespace krv::diagnostics
