// BandwidthReport: the outcome of a bandwidth run as it reaches the server,
// inside a discrete event of the analytics samples (field
// "bandwidthResult"): the comment, who started the run, the error text,
// whether the run went outside the tunnel, the adapter, and the measured
// rates and latency under short lower-case keys. A value that was not
// measured is left out. The analytics pipeline builds one from the run's
// BandwidthTestResult with fromTestResults.
//
// latencyms is a decimal with one digit after the point: the measured
// latency rounded on its shortest decimal form, a tie away from zero (12.35
// gives 12.4, 0.96 gives 1), written with exactly those digits.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "diagnostics/model/bandwidth_test.h"
#include "support/codable/any_codable.h"

namespace krv::diagnostics {

class BandwidthReport : public support::CodableReport {
 public:
  std::optional<std::string> memo;     // "memo": the user's comment, trimmed
  std::optional<std::string> source;   // "source": a TestExecutorSource text
  std::optional<std::string> fail;     // "fail": the error that stopped the run
  bool passthrough = true;             // "passthrough": the run went outside the tunnel
  std::optional<std::string> adapter;  // "adapter": as the analytics pipeline names adapters
  std::optional<double> txbytespersec;  // "txbytespersec": the upload rate
  std::optional<bool> txaccurate;       // "txaccurate"
  std::optional<double> rxbytespersec;  // "rxbytespersec": the download rate
  std::optional<bool> rxaccurate;       // "rxaccurate"
  std::optional<double> latencyms;      // "latencyms": one decimal digit

  // The report of a finished run; `adapterPrefix` becomes "adapter"
  // unchanged. Never fails.
  static std::shared_ptr<BandwidthReport> fromTestResults(const BandwidthTestResult& result,
                                                          const std::optional<std::string>& adapterPrefix);

  void setExecutorSource(TestExecutorSource executorSource);

  // Compact JSON text; nothing when a rate or the latency is not a finite
  // number.
  std::optional<std::string> toJSONString() const;
  static std::optional<std::vector<uint8_t>> encodeToJson(const BandwidthReport& report);
  // Nothing on malformed JSON, no "passthrough", or a wrongly typed value.
  static std::shared_ptr<BandwidthReport> decodeFromJSONData(std::span<const uint8_t> data);

  std::optional<nlohmann::json> encodeJson() const;
  static std::shared_ptr<BandwidthReport> decodeJson(const nlohmann::json& json);

  // The report's object for the samples that carry it; null when a number
  // has no JSON form (the sample writes what has none as null).
  nlohmann::json toJson(const support::JsonEncodingOptions& options) const override;
};

}  // namespace krv::diagnostics
