#include "diagnostics/model/ping_test_result.h"

#include "diagnostics/model/model_text.h"
#include "localization/localizations.h"
#include "core/clock.h"
#include "support/text/text_helpers.h"

namespace krv::diagnostics {
namespace {

using support::escapeHtml;

// Sent minus lost, wrapping instead of overflowing on a nonsense count.
int64_t receivedCount(int64_t sent, int64_t lost) {
  return static_cast<int64_t>(static_cast<uint64_t>(sent) - static_cast<uint64_t>(lost));
}

}  // namespace

std::optional<PingTestType> pingTestTypeFromRawValue(int64_t value) {
  if (value < 0 || value > 2) return std::nullopt;
  return static_cast<PingTestType>(value);
}

bool PingTestResult::noResponse() const {
  return packets.empty() || (packetsLost && *packetsLost == static_cast<int64_t>(packets.size()));
}

bool PingTestResult::pingSlow() const {
  return averageRttInMillis && *averageRttInMillis > MAXIMUM_ACCEPTABLE_AVERAGE_PING_RTT_IN_MILLIS;
}

bool PingTestResult::pingLoss() const { return packetsLost && *packetsLost > MAXIMUM_PACKETS_LOST_BEFORE_WARN; }

void PingTestResult::addPingPacketWithRttInMillis(int32_t rttInMillis, PingErrorResponseCode responseCode) {
  EchoResponsePacket packet;
  if (rttInMillis >= 0) packet.roundTripTimeInMillis = rttInMillis;
  packet.responseCode = responseCode;
  packets.push_back(packet);
}

void PingTestResult::addPingPacketWithRttInMicros(int64_t rttInMicros, PingErrorResponseCode responseCode) {
  EchoResponsePacket packet;
  if (rttInMicros >= 0) {
    packet.roundTripTimeInMicros = rttInMicros;
    packet.roundTripTimeInMillis = roundedMillisOfMicros(rttInMicros);
  }
  packet.responseCode = responseCode;
  packets.push_back(packet);
}

void PingTestResult::setSummaryStatsWithMinRttInMillis(int32_t minRtt, int32_t averageRtt, int32_t maxRtt,
                                                       int64_t lost) {
  if (minRtt >= 0) minRttInMillis = minRtt;
  if (averageRtt >= 0) averageRttInMillis = averageRtt;
  if (maxRtt >= 0) maxRttInMillis = maxRtt;
  packetsLost = lost;
}

std::string PingTestResult::responseCodetoString(PingErrorResponseCode code) {
  switch (code) {
    case PingErrorResponseCode::Success: return "";
    case PingErrorResponseCode::TimedOut: return Localizations::PingPacketTimeout();
    case PingErrorResponseCode::DestinationNetUnreachable: return Localizations::DestinationNetUnreachable();
    case PingErrorResponseCode::DestinationHostUnreachable: return Localizations::DestinationHostUnreachable();
    case PingErrorResponseCode::DestinationProtocolUnreachable:
      return Localizations::DestinationProtocolUnreachable();
    case PingErrorResponseCode::DestinationPortUnreachable: return Localizations::DestinationPortUnreachable();
    case PingErrorResponseCode::BadRoute: return Localizations::BadRoute();
    case PingErrorResponseCode::BadDestination: return Localizations::BadDestination();
    case PingErrorResponseCode::TtlExpiredTransit: return Localizations::TtlExpiredTransit();
    case PingErrorResponseCode::TtlExpiredReassembly: return Localizations::TtlExpiredReassembly();
    case PingErrorResponseCode::BadOption:
    case PingErrorResponseCode::BadOptionLength: return Localizations::BadOption();
    case PingErrorResponseCode::FailedToComplete: return Localizations::PingFailedToComplete();
  }
  return std::to_string(static_cast<int64_t>(code));
}

void PingTestResult::evaluateStatus() {
  using Status = DiagnosticTestResultStatus;
  const bool webResource = type == DiagnosticTestType::webResource;
  if (executionError) {
    status = Status::Fail;
    setSummaryCode(nameResolutionFailed ? "PING_FAILED_NAME_RESOLUTION" : "PING_FAIL");
  } else if (noResponse()) {
    status = webResource ? Status::Warn : Status::Fail;
    setSummaryCode(webResource ? "WEBR_NO_RESPONSE" : "PING_FAILED_TO_COMPLETE");
  } else if (pingLoss()) {
    status = Status::Warn;
    setSummaryCode(webResource ? "WEBR_RESP_PING_LOSS" : "PING_LOSS");
  } else if (pingSlow()) {
    status = Status::Warn;
    setSummaryCode(webResource ? "WEBR_RESP_PING_SLOW" : "PING_SLOW");
  } else {
    status = Status::Pass;
    setSummaryCode(webResource ? "WEBR_RESPONDED" : "PING_PASS");
  }
  createDetails();
}

void PingTestResult::createDetails() {
  std::string text = createHTML(DetailsHTMLTag::Heading, Localizations::PingConfiguration());
  std::vector<std::string> configuration;
  if (pingTarget) configuration.push_back(createHTMLKeyValueRowData(Localizations::Host(), escapeHtml(*pingTarget)));
  if (numAttempts) {
    configuration.push_back(createHTMLKeyValueRowData(Localizations::PingCount(), std::to_string(*numAttempts)));
  }
  if (const auto ms = timeout ? modeltext::truncatedToInt64(*timeout * 1000) : std::nullopt) {
    configuration.push_back(createHTMLKeyValueRowData(Localizations::PingTimeoutMS(), std::to_string(*ms)));
  }
  if (const auto ms = totalTimeout ? modeltext::truncatedToInt64(*totalTimeout * 1000) : std::nullopt) {
    configuration.push_back(createHTMLKeyValueRowData(Localizations::TotalTimeoutMS(), std::to_string(*ms)));
  }
  text += createHTMLTable(configuration);
  if (executionError) text += createHTMLParagraph(escapeHtml(*executionError));

  if (!packets.empty()) {
    text += createHTML(DetailsHTMLTag::Heading, Localizations::PingStatistics());
    const auto sent = static_cast<int64_t>(packets.size());
    const int64_t received = receivedCount(sent, packetsLost.value_or(0));
    std::vector<std::string> statistics = {
        createHTMLKeyValueRowData(Localizations::Sent(), std::to_string(sent)),
        createHTMLKeyValueRowData(Localizations::Received(), std::to_string(received)),
    };
    if (minRttInMillis) {
      statistics.push_back(createHTMLKeyValueRowData(Localizations::MinimumRTT(), std::to_string(*minRttInMillis)));
    }
    if (maxRttInMillis) {
      statistics.push_back(createHTMLKeyValueRowData(Localizations::MaximumRTT(), std::to_string(*maxRttInMillis)));
    }
    if (averageRttInMillis) {
      statistics.push_back(
          createHTMLKeyValueRowData(Localizations::AverageRTT(), std::to_string(*averageRttInMillis)));
    }
    text += createHTMLTable(statistics);
    std::string lines;
    int64_t number = 0;
    for (const EchoResponsePacket& packet : packets) {
      lines += Localizations::PingPacketFormat(++number) + " ";
      if (packet.roundTripTimeInMillis) {
        lines += Localizations::PingMillisecondsLabelFormat(*packet.roundTripTimeInMillis);
      } else if (packet.responseCode) {
        lines += responseCodetoString(*packet.responseCode);
      }
      lines += "<br/>";
    }
    text += createHTMLParagraph(lines);
  }
  details = std::move(text);
}

}  // namespace krv::diagnostics
