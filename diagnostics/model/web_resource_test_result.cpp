#include "diagnostics/model/web_resource_test_result.h"

#include "localization/localizations.h"
#include "support/text/text_helpers.h"

namespace krv::diagnostics {
namespace {

using Status = DiagnosticTestResultStatus;

std::string stepOutcomeText(Status status) {
  return status == Status::Fail ? Localizations::WebresourceDetailsFailedStatus()
                                : Localizations::WebresourceDetailsSucceededStatus();
}

// How much a status says is wrong, for the fold of the steps: a later
// step's status replaces the combined one only when it says more is wrong,
// so a failed step is never outweighed by one that passed.
int severity(Status status) {
  switch (status) {
    case Status::Pass: return 0;
    case Status::Info: return 1;
    case Status::Unknown: return 2;
    case Status::Canceled: return 3;
    case Status::Warn: return 4;
    case Status::Fail: return 5;
  }
  return 2;
}

// The line of one ping step; empty without a target.
std::string pingLine(const PingTestResult& ping) {
  if (!ping.pingTarget) return "";
  const std::string target = support::escapeHtml(*ping.pingTarget);
  if (ping.noResponse()) return Localizations::WebresourceDetailsNoResponseFormat(target);
  if (ping.pingLoss()) return Localizations::WebresourceDetailsPingLossFormat(target);
  if (ping.pingSlow()) return Localizations::WebresourceDetailsPingSlowFormat(target);
  return Localizations::WebresourceDetailsPingSucceededFormat(target);
}

}  // namespace

void WebResourceTestResult::evaluateStatus() {
  // 1. The combined status of the pings, the name resolution and the page
  // load: the worst of them.
  std::optional<Status> combined;
  const DiagnosticTestResult* folded[] = {ipv4PingTestResult.get(), ipv6PingTestResult.get(),
                                          nameResolutionTestResult.get(), httpTestResult.get()};
  for (const DiagnosticTestResult* part : folded) {
    if (!part) continue;
    if (!combined || severity(part->status) > severity(*combined)) combined = part->status;
  }
  if (combined) status = *combined;

  if (httpTestResult && httpTestResult->status == Status::Pass) {
    // 2. The page loaded: the pings decide, the IPv4 one first (the IPv6 one
    // when the IPv4 one got no answer or did not run).
    if (ipv4PingTestResult || ipv6PingTestResult) {
      const PingTestResult& chosen = ipv6PingTestResult && (!ipv4PingTestResult || ipv4PingTestResult->noResponse())
                                         ? *ipv6PingTestResult
                                         : *ipv4PingTestResult;
      status = Status::Warn;
      if (chosen.status == Status::Fail || chosen.noResponse()) {
        setSummaryCode("WEBR_RESP_PING_FAIL");
      } else if (chosen.status == Status::Warn) {
        if (chosen.pingLoss()) {
          setSummaryCode("WEBR_RESP_PING_LOSS");
        } else if (chosen.pingSlow()) {
          setSummaryCode("WEBR_RESP_PING_SLOW");
        }
      } else {
        status = Status::Pass;
        setSummaryCode("WEBR_RESPONDED");
      }
    }
  } else {
    // 3. No page: the first reason that applies.
    status = Status::Fail;
    if (nameResolutionTestResult &&
        (nameResolutionTestResult->executionError ||
         (nameResolutionTestResult->addresses && nameResolutionTestResult->addresses->empty()))) {
      setSummaryCode("WEBR_NAME_FAIL");
    } else if (httpTestResult && httpTestResult->httpResponse && !httpTestResult->isHttpSuccess()) {
      setSummaryCode("WEBR_BAD_RESPONSE");
    } else {
      setSummaryCode("WEBR_NO_RESPONSE");
    }
  }
  createDetails();
}

void WebResourceTestResult::createDetails() {
  std::string text;
  if (nameResolutionTestResult) {
    const auto& host = nameResolutionTestResult->hostName;
    const std::string outcome = stepOutcomeText(nameResolutionTestResult->status);
    text += createHTMLParagraph(
        host ? Localizations::WebresourceDetailsNameResolutionFormat(support::escapeHtml(*host), outcome) : "");
  }
  if (ipv4PingTestResult) text += createHTMLParagraph(pingLine(*ipv4PingTestResult));
  if (ipv6PingTestResult) text += createHTMLParagraph(pingLine(*ipv6PingTestResult));
  if (httpTestResult) {
    const std::string outcome = stepOutcomeText(httpTestResult->status);
    text += createHTMLParagraph(Localizations::WebresourceDetailsPageResultFormat(outcome));
  }
  const DiagnosticTestResult* steps[] = {nameResolutionTestResult.get(), httpTestResult.get(),
                                         ipv4PingTestResult.get(),       ipv6PingTestResult.get(),
                                         ipv4TracerouteTestResult.get(), ipv6TracerouteTestResult.get()};
  for (const DiagnosticTestResult* step : steps) {
    if (step && step->details) text += *step->details;
  }
  details = std::move(text);
}

}  // namespace krv::diagnostics
