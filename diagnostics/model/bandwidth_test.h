// The bandwidth test's settings and result.
//
// BandwidthTestSettings: the server-pushed configuration of a bandwidth run
// (among the reporting settings, as JSON text): the test server, the token
// that authorizes the run, and how much the latency, download and upload
// tests may send, receive and repeat. A record is only ever made by decoding;
// every key is optional. The token is a credential: no result or report
// carries it, and nothing logs it. An absent "requireTrustedCert" reads as
// true: the test server's certificate is verified unless the server's
// settings turn that off explicitly.
//
// BandwidthTestResult: the outcome of one run. The executor creates it when
// the run starts, the tests fill it, and for a run the user started its JSON
// text goes to the application after each test; the analytics pipeline
// turns it into a BandwidthReport. A rate or latency that was not measured
// holds VALUE_NOT_SET (-1). endTime travels as seconds since 2001-01-01 UTC.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/model/diagnostic_test_parameters.h"
#include "support/text/date.h"

namespace krv::diagnostics {

class BandwidthTestSettings {
 public:
  std::optional<std::string> serverURL;  // "serverURL"
  std::optional<std::string> token;      // "token": the bearer credential of the run
  bool requireTrustedCert = true;        // "requireTrustedCert": accept only a trusted server certificate
  bool passthrough = true;               // "passthrough": run outside the tunnel
  int64_t maxSendMB = 0;                 // "maxSendMB": bounds the upload test
  int64_t maxSendSeconds = 0;            // "maxSendSeconds"
  int64_t maxReceiveMB = 0;              // "maxReceiveMB": bounds the download test
  int64_t maxReceiveSeconds = 0;         // "maxReceiveSeconds"
  int64_t latencyIterations = 0;         // "latencyIterations"

  // The record of JSON text; nothing for absent text, text that is not
  // JSON, or a wrongly typed member.
  static std::optional<BandwidthTestSettings> fromJson(const std::optional<std::string>& text);

  bool downloadTestEnabled() const;  // maxReceiveMB >= 1 and maxReceiveSeconds > 0
  bool uploadTestEnabled() const;    // maxSendMB >= 1 and maxSendSeconds > 0
  bool latencyTestEnabled() const;   // latencyIterations > 0
  bool testsEnabled() const;

  // Every key but the absent texts.
  nlohmann::json encodeJson() const;
  // Absent or null keys keep their defaults.
  static std::optional<BandwidthTestSettings> decodeJson(const nlohmann::json& json);

 private:
  BandwidthTestSettings() = default;
};

class BandwidthTestResult {
 public:
  static constexpr double VALUE_NOT_SET = -1.0;

  int64_t currentTestIndex = 0;                      // raised as each test of the run finishes
  double sendBytesPerSecond = VALUE_NOT_SET;         // the upload rate
  bool sendIsAccurate = false;
  double receiveBytesPerSecond = VALUE_NOT_SET;      // the download rate
  bool receiveIsAccurate = false;
  double latencyMilliseconds = VALUE_NOT_SET;
  std::optional<support::Date> endTime;              // when the run ended
  std::optional<std::string> errorDescription;       // the error that stopped the run
  std::optional<std::string> comment;                // the user's comment
  TestExecutorSource source = TestExecutorSource::unknown;
  bool passthrough = true;                           // copies of the settings, taken at the start
  bool testTimedOut = false;
  std::optional<uint32_t> adapterIndex;              // the active adapter when the run started
  bool isLatencyTestEnabled = false;
  bool isDownloadTestEnabled = false;
  bool isUploadTestEnabled = false;

  // Compact JSON text; nothing when a rate or the latency is not a finite
  // number.
  std::optional<std::string> toJson() const;
  // The result of JSON text; nothing on malformed text, a missing required
  // key, a wrongly typed value or an adapterIndex outside 32 bits.
  static std::optional<BandwidthTestResult> fromJson(std::string_view text);

  // Nothing when a number has no JSON form.
  std::optional<nlohmann::json> encodeJson() const;
  static std::optional<BandwidthTestResult> decodeJson(const nlohmann::json& json);
};

}  // namespace krv::diagnostics
