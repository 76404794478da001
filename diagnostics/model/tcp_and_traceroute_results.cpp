#include "diagnostics/model/tcp_and_traceroute_results.h"

#include <cmath>

#include "diagnostics/model/model_text.h"
#include "localization/localizations.h"
#include "core/clock.h"
#include "support/text/text_helpers.h"

namespace krv::diagnostics {
namespace {

using support::escapeHtml;

// A host for "host:port": an IPv6 literal (it holds a colon) in brackets.
std::string hostForPort(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

}  // namespace

void TCPTestResult::evaluateStatus() {
  if (connectTime) {
    status = DiagnosticTestResultStatus::Pass;
    setSummaryCode("TCP_PASS");
  } else if (connectOutcomeUnknown) {
    status = DiagnosticTestResultStatus::Unknown;
    setSummaryCode("TCP_UNKNOWN");
  } else {
    status = DiagnosticTestResultStatus::Fail;
    setSummaryCode("TCP_FAIL");
  }
  createDetails();
}

void TCPTestResult::createDetails() {
  std::string text;
  if (targetHost && port) {
    text += createHTMLParagraph(
        Localizations::TcpDetailsHostPortFormat(escapeHtml(hostForPort(*targetHost)), std::to_string(*port)));
  }
  if (ipAddress && port) {
    text += createHTMLParagraph(Localizations::TcpDetailsAddressFormat(escapeHtml(*ipAddress), std::to_string(*port)));
  } else if (targetHost) {
    text += createHTMLParagraph(Localizations::CouldNotResolveHostName(escapeHtml(*targetHost)));
  }
  if (!connectTime && connectOutcomeUnknown) {
    text += createHTMLParagraph(Localizations::TcpDetailsConnectionOutcomeUnknown());
  } else {
    const std::string outcome = connectTime ? Localizations::WebresourceDetailsSucceededStatus()
                                            : Localizations::WebresourceDetailsFailedStatus();
    text += createHTMLParagraph(Localizations::TcpDetailsConnectionSuccessFormat(outcome));
  }
  if (executionError) {
    text += createHTMLParagraph(escapeHtml(*executionError));
  } else if (const auto ms = connectTime ? modeltext::truncatedToInt64(*connectTime * 1000) : std::nullopt) {
    text += createHTMLParagraph(Localizations::TcpDetailsConnectionTimeFormat(*ms));
  }
  details = std::move(text);
}

void TracerouteTestResult::addTracerouteHop(uint32_t hopLimit, const std::optional<std::string>& remoteHostAddress,
                                            const std::optional<std::string>& remoteHostName,
                                            const std::vector<double>& echoResponseRttsInMicros) {
  TracerouteHop hop;
  hop.hopLimit = hopLimit;
  hop.remoteHostAddress = remoteHostAddress;
  hop.remoteHostName = remoteHostName;
  bool allWhole = true;
  for (double rtt : echoResponseRttsInMicros) {
    allWhole = allWhole && rtt == std::trunc(rtt) && modeltext::truncatedToInt64(rtt).has_value();
  }
  if (allWhole) {
    for (double rtt : echoResponseRttsInMicros) {
      EchoResponsePacket packet;
      if (rtt >= 0) {
        packet.roundTripTimeInMicros = static_cast<int64_t>(rtt);
        packet.roundTripTimeInMillis = roundedMillisOfMicros(*packet.roundTripTimeInMicros);
      }
      hop.echoResponses.push_back(packet);
    }
  }
  hops.push_back(std::move(hop));
}

void TracerouteTestResult::evaluateStatus() {
  const bool unresolved = nameResolutionFailed.value_or(false);
  status = unresolved ? DiagnosticTestResultStatus::Fail : DiagnosticTestResultStatus::Info;
  setSummaryCode(unresolved ? "TRACEROUTE_FAILED_NAME_RESOLUTION" : "TRACE_INFO");
  createDetails();
}

void TracerouteTestResult::createDetails() {
  std::string text = createHTML(DetailsHTMLTag::Heading, Localizations::TracerouteDetailsConfigurationLabel());
  std::vector<std::string> configuration;
  auto addNumber = [&configuration](const std::string& key, const std::optional<int64_t>& value) {
    if (value) configuration.push_back(createHTMLKeyValueRowData(key, std::to_string(*value)));
  };
  if (tracerouteTarget) {
    configuration.push_back(createHTMLKeyValueRowData(Localizations::Host(), escapeHtml(*tracerouteTarget)));
  }
  addNumber(Localizations::PingsPerHop(), echoRequestsPerHop);
  addNumber(Localizations::MaximumHops(), maxHops);
  addNumber(Localizations::HopTimeoutMS(), echoRequestTimeoutInMillis);
  addNumber(Localizations::TotalTimeoutMS(), testTimeoutInMillis);
  text += createHTMLTable(configuration);
  if (executionError) text += createHTMLParagraph(escapeHtml(*executionError));

  if (!hops.empty()) {
    text += createHTML(DetailsHTMLTag::Heading, Localizations::TracerouteStatisticsLabel());
    std::vector<std::string> rows;
    for (const TracerouteHop& hop : hops) {
      std::vector<std::string> cells = {std::to_string(hop.hopLimit.value_or(0))};
      for (const EchoResponsePacket& echo : hop.echoResponses) {
        cells.push_back(echo.roundTripTimeInMillis
                            ? Localizations::TracerouteDetailsPingMillisecondsLabelFormat(*echo.roundTripTimeInMillis)
                            : std::string("*"));
      }
      if (echoRequestsPerHop && *echoRequestsPerHop > static_cast<int64_t>(hop.echoResponses.size())) {
        const int64_t missing = *echoRequestsPerHop - static_cast<int64_t>(hop.echoResponses.size());
        cells.insert(cells.end(), static_cast<size_t>(missing), std::string());
      }
      if (hop.remoteHostAddress) {
        const std::string address = escapeHtml(*hop.remoteHostAddress);
        cells.push_back(hop.remoteHostName ? escapeHtml(*hop.remoteHostName) + " [" + address + "]" : address);
      } else {
        cells.push_back(Localizations::TracerouteDetailsRequestTimedOut());
      }
      rows.push_back(createHTMLTableRow(cells));
    }
    text += createHTMLTable(rows);
  }
  details = std::move(text);
}

}  // namespace krv::diagnostics
