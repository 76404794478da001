// DiagnosticTestParameters: one configured diagnostic test as the server
// defines it in its lists of built-in and custom tests: its kind, its target,
// the report category it is filed under and its name. The test executor
// decodes these records, runs one test per record and builds the test's
// result from it. Also the two enumerations the whole test model shares:
// DiagnosticTestType (the kind of a test) and TestExecutorSource (who started
// a run), with their JSON texts.
//
// Both programs hold these types and exchange them as JSON; a server list is
// outside input, so decoding checks every member's type and never trusts a
// text to name a kind ("Ping" is not "ping": it decodes as unknown).
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace krv::diagnostics {

enum class DiagnosticTestType : int64_t {
  unknown = 0,
  localNetworkingStatus = 1,
  ping = 2,
  traceroute = 3,
  http = 4,
  tcpConnect = 5,
  resolveName = 6,
  captivePortal = 7,
  webResource = 8,
  tessaruVpn = 9,
};

// "unknown", "local-networking-status", ... "tessaru-vpn"; "unknown" for a
// value outside 1 to 9.
std::string_view rawValue(DiagnosticTestType type);
// The type whose text equals `text` exactly; unknown for every other text.
DiagnosticTestType diagnosticTestTypeFromRawValue(std::string_view text);

enum class TestExecutorSource : int64_t {
  unknown = 0,    // unspecified
  button = 1,     // the user, from the application
  policy = 2,     // a server trigger
  scheduled = 3,  // a test schedule
};

std::string_view rawValue(TestExecutorSource source);
// The source whose text equals `text` exactly; unknown for every other text.
TestExecutorSource testExecutorSourceFromRawValue(std::string_view text);

class DiagnosticTestParameters {
 public:
  std::optional<std::string> name;                  // JSON "description"
  std::optional<std::string> descriptionCode;       // "description-code"
  std::optional<std::string> category;              // "category": "local-networking", "internet", "custom"
  DiagnosticTestType type = DiagnosticTestType::unknown;  // "test", required
  std::optional<std::string> host;                  // "host"
  std::optional<std::string> url;                   // "url"
  std::optional<std::string> url2;                  // "url2"
  std::optional<int64_t> port;                      // "port"
  std::optional<std::string> ipv4Address;           // in memory only: literal target when no host is given
  std::optional<std::string> ipv6Address;           // in memory only
  std::optional<std::string> captivePortalContent;  // "http-content-contains"
  std::optional<bool> enabled;                      // "enabled"; absent is not false
  std::optional<bool> forceBypass;                  // "force-bypass"

  // The text of `descriptionCode` in the bundle's "DiagnosticSummaryStrings"
  // (the code itself when the table has none) when it is present; else
  // `name`.
  std::optional<std::string> localizedName() const;

  // The JSON object: "test" always, every other key only when present;
  // ipv4Address and ipv6Address never.
  nlohmann::json encodeJson() const;
  // The record of a JSON object; nothing when it is no object, lacks "test"
  // or holds a member of the wrong JSON type.
  static std::optional<DiagnosticTestParameters> decodeJson(const nlohmann::json& json);
};

}  // namespace krv::diagnostics

template <>
struct std::hash<krv::diagnostics::DiagnosticTestType> {
  size_t operator()(krv::diagnostics::DiagnosticTestType type) const noexcept {
    return std::hash<std::string_view>()(krv::diagnostics::rawValue(type));
  }
};

template <>
struct std::hash<krv::diagnostics::TestExecutorSource> {
  size_t operator()(krv::diagnostics::TestExecutorSource source) const noexcept {
    return std::hash<std::string_view>()(krv::diagnostics::rawValue(source));
  }
};
