#include "app/ui/config_rules/bandwidth_rows.h"

#include <cstdio>

#include "diagnostics/model/bandwidth_test.h"
#include "localization/localizations.h"
#include "shared/string_utils.h"

namespace krv::app {

using diagnostics::BandwidthTestResult;

std::vector<int32_t> bandwidthRowTypes(const BandwidthTestResult& result) {
  std::vector<int32_t> types;
  if (result.isLatencyTestEnabled) types.push_back(kBandwidthLatency);
  if (result.isDownloadTestEnabled) types.push_back(kBandwidthDownload);
  if (result.isUploadTestEnabled) types.push_back(kBandwidthUpload);
  return types;
}

std::optional<std::string> bandwidthFigureText(int32_t type, const BandwidthTestResult& result) {
  const double notSet = BandwidthTestResult::VALUE_NOT_SET;
  switch (type) {
    case kBandwidthDownload:
      if (result.receiveBytesPerSecond == notSet) return std::nullopt;
      return KRVStringUtils::displayStringForNetworkSpeed(result.receiveBytesPerSecond * 8);
    case kBandwidthUpload:
      if (result.sendBytesPerSecond == notSet) return std::nullopt;
      return KRVStringUtils::displayStringForNetworkSpeed(result.sendBytesPerSecond * 8);
    case kBandwidthLatency: {
      if (result.latencyMilliseconds == notSet) return std::nullopt;
      char number[64];
      std::snprintf(number, sizeof number, "%.2f", result.latencyMilliseconds);
      return std::string(number) + " " + Localizations::BandwidthMilliseconds();
    }
    default: return std::nullopt;
  }
}

BandwidthWindowSize bandwidthWindowSize(size_t rows, int rowWidth, int rowHeight) {
  return BandwidthWindowSize{static_cast<int>(rows) * rowWidth + 20, rowHeight + 20};
}

}  // namespace krv::app
