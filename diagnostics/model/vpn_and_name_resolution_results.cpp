#include "diagnostics/model/vpn_and_name_resolution_results.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "localization/localizations.h"
#include "support/text/text_helpers.h"

namespace krv::diagnostics {
namespace {

using reporting::TessaruConnectionState;
using support::escapeHtml;

std::string tessaruStateLabel(TessaruConnectionState state) {
  switch (state) {
    case TessaruConnectionState::Disconnected:
    case TessaruConnectionState::Passthru: return Localizations::ConnectionStateDisconnected();
    case TessaruConnectionState::Idle: return Localizations::TessaruStateIdle();
    case TessaruConnectionState::Connecting: return Localizations::TessaruStateConnecting();
    case TessaruConnectionState::Connected: return Localizations::ConnectionStateConnected();
    case TessaruConnectionState::Unreachable: return Localizations::TessaruStateUnreachable();
    case TessaruConnectionState::Roaming: return Localizations::Unknown();
    case TessaruConnectionState::Unloaded: return Localizations::TessaruStateUnloaded();
  }
  return Localizations::Unknown();
}

bool isIPv4Literal(const std::string& text) {
  if (text.find('\0') != std::string::npos) return false;
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// An IPv6 literal, optionally followed by "%" and a non-empty zone.
bool isIPv6Literal(const std::string& text) {
  if (text.find('\0') != std::string::npos) return false;
  const size_t percent = text.find('%');
  if (percent != std::string::npos && percent + 1 == text.size()) return false;
  const std::string address = text.substr(0, percent);
  in6_addr parsed{};
  return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

}  // namespace

void TessaruVPNTestResult::evaluateStatus() {
  if (!tessaruState) return;
  using Status = DiagnosticTestResultStatus;
  const TessaruConnectionState state = *tessaruState;
  switch (state) {
    case TessaruConnectionState::Disconnected:
      status = wasDisconnectGraceful.value_or(false) ? Status::Warn : Status::Fail;
      setSummaryCode("TES_DISCONNECT");
      break;
    case TessaruConnectionState::Idle:
    case TessaruConnectionState::Passthru:
    case TessaruConnectionState::Unloaded:
      status = Status::Warn;
      setSummaryCode("TES_DISCONNECT");
      break;
    case TessaruConnectionState::Connecting:
      status = Status::Fail;
      setSummaryCode("TES_CONNECTING");
      break;
    case TessaruConnectionState::Connected:
      status = Status::Pass;
      setSummaryCode("TES_CONNECTED");
      break;
    case TessaruConnectionState::Unreachable:
      status = Status::Fail;
      setSummaryCode("TES_CONN_PROBLEM");
      break;
    case TessaruConnectionState::Roaming: status = Status::Warn; break;  // the summary code stays
  }

  std::string text = createHTMLParagraph(Localizations::TessaruStateLabelFormat(tessaruStateLabel(state)));
  if (state == TessaruConnectionState::Disconnected && disconnectDescription) {
    text += createHTMLParagraph(Localizations::DisconnectReasonLabel() + " " + escapeHtml(*disconnectDescription));
    text += createHTMLParagraph("");
    details = std::move(text);
    return;
  }
  if (state == TessaruConnectionState::Connecting && connectingStatus) {
    text += createHTMLParagraph(Localizations::ConnectingStatusLabel() + " " +
                                createHTML(DetailsHTMLTag::Bold, escapeHtml(*connectingStatus)));
    text += createHTMLParagraph("");
  }
  text += createHTMLParagraph("");
  std::vector<std::string> rows;
  if (serverName) rows.push_back(createHTMLKeyValueRowData(Localizations::ServerNameLabel(), escapeHtml(*serverName)));
  if (serverAddress) {
    rows.push_back(createHTMLKeyValueRowData(Localizations::ServerAddressLabel(), escapeHtml(*serverAddress)));
  }
  if (localAddress) {
    rows.push_back(createHTMLKeyValueRowData(Localizations::LocalAddressLabel(), escapeHtml(*localAddress)));
  }
  details = text + createHTMLTable(rows);
}

NameResolutionTestResult::NameResolutionTestResult(const DiagnosticTestParameters& parameters)
    : DiagnosticTestResult(parameters), hostName(parameters.host) {}

void NameResolutionTestResult::evaluateStatus() {
  const bool found = addresses && !addresses->empty();
  status = found ? DiagnosticTestResultStatus::Pass : DiagnosticTestResultStatus::Fail;
  setSummaryCode(found ? "NAME_PASS" : "NAME_FAIL");

  std::string text;
  const std::string noun = addresses && addresses->size() == 1 ? Localizations::Address() : Localizations::Addresses();
  if (hostName && addresses) {
    text += createHTMLParagraph(Localizations::DnsDetailsHostResolvedFormat(
        escapeHtml(*hostName), static_cast<int64_t>(addresses->size()), noun));
  }
  if (executionError) {
    text += createHTMLParagraph(escapeHtml(*executionError));
  } else if (found) {
    text += createHTML(DetailsHTMLTag::Heading, Localizations::DnsDetailsAddresses());
    for (const std::string& address : *addresses) text += createHTMLParagraph(escapeHtml(address));
  }
  details = std::move(text);
}

std::optional<std::string> NameResolutionTestResult::getFirstAddress(int32_t family) const {
  if (!addresses || (family != kFamilyIPv4 && family != kFamilyIPv6)) return std::nullopt;
  for (const std::string& address : *addresses) {
    if (family == kFamilyIPv4 ? isIPv4Literal(address) : isIPv6Literal(address)) return address;
  }
  return std::nullopt;
}

}  // namespace krv::diagnostics
