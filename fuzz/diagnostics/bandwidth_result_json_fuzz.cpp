// A bandwidth result as the application reads it from the extension:
// decoding never crashes, a decoded result writes the text it decodes from
// again, and its bandwidth report can always be built and written.
#include <cstdlib>
#include <string_view>

#include "diagnostics/model/bandwidth_report.h"
#include "diagnostics/model/bandwidth_test.h"

using krv::diagnostics::BandwidthReport;
using krv::diagnostics::BandwidthTestResult;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto result = BandwidthTestResult::fromJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!result) return 0;
  const auto text = result->toJson();
  if (!text) abort();  // every decoded number is finite
  const auto again = BandwidthTestResult::fromJson(*text);
  if (!again || again->toJson() != text) abort();
  const auto report = BandwidthReport::fromTestResults(*result, "wifi.n1");
  if (!report || !report->toJSONString()) abort();
  return 0;
}
