// Two results of the diagnostic tests:
//
// TessaruVPNTestResult, of the tunnel-connection test ("tessaru-vpn"): the
// tunnel's connection state when the test ran, how it last disconnected, and
// the addresses of the connection.
//
// NameResolutionTestResult, of the name-resolution test ("resolve-name"):
// the host name resolved and the addresses it resolved to. The web-resource
// result holds one for its name-resolution step.
//
// Names, addresses and descriptions reach the details escaped for HTML.
// Neither class adds JSON keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/model/diagnostic_test_result.h"
#include "reporting/model/tessaru_connection_state.h"

namespace krv::diagnostics {

class TessaruVPNTestResult : public DiagnosticTestResult {
 public:
  explicit TessaruVPNTestResult(const DiagnosticTestParameters& parameters) : DiagnosticTestResult(parameters) {}
  explicit TessaruVPNTestResult(DecodingTag tag) : DiagnosticTestResult(tag) {}

  std::optional<reporting::TessaruConnectionState> tessaruState;  // the tunnel's state when the test ran
  std::optional<bool> wasDisconnectGraceful;                      // the last disconnect was an orderly one
  std::optional<std::string> localAddress;                        // the device's address of the connection
  std::optional<std::string> serverAddress;
  std::optional<std::string> serverName;
  std::optional<std::string> disconnectDescription;  // the description of the last disconnect reason
  std::optional<int32_t> disconnectReason;           // its code
  std::optional<std::string> connectingStatus;       // the status of a connection attempt in progress

  // Status and summary code by tessaruState, then the details; a result
  // without a state is left as it is.
  void evaluateStatus() override;
};

class NameResolutionTestResult : public DiagnosticTestResult {
 public:
  // The address families getFirstAddress takes: the platform's numbers, not
  // the engine's.
  static constexpr int32_t kFamilyIPv4 = 2;
  static constexpr int32_t kFamilyIPv6 = 30;

  // Base initialization, then hostName from the parameters' host.
  explicit NameResolutionTestResult(const DiagnosticTestParameters& parameters);
  explicit NameResolutionTestResult(DecodingTag tag) : DiagnosticTestResult(tag) {}

  std::optional<std::vector<std::string>> addresses;  // as the test stored them, in order
  std::optional<std::string> hostName;

  void evaluateStatus() override;

  // The first entry that is an address literal of `family` (kFamilyIPv4 or
  // kFamilyIPv6; an IPv6 literal may carry a "%zone"), as stored; nothing
  // for no such entry and for any other family.
  std::optional<std::string> getFirstAddress(int32_t family) const;
};

}  // namespace krv::diagnostics
