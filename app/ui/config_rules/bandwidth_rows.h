// The rows of the bandwidth test window without Qt: which measurements get a
// row and in which order (latency, download, upload, the order the extension
// runs them, so a row's position is the result's currentTestIndex), the
// figure a row shows, and the window's size for n rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace krv::diagnostics {
class BandwidthTestResult;
}

namespace krv::app {

enum BandwidthResultType : int32_t {
  kBandwidthDownload = 0,
  kBandwidthUpload = 1,
  kBandwidthLatency = 2,
};

std::vector<int32_t> bandwidthRowTypes(const diagnostics::BandwidthTestResult& result);
// The row's figure: the rate in bits per second as a network-speed text, or
// the latency as "%.2f ms"; none while the figure is not measured (or for an
// unknown type).
std::optional<std::string> bandwidthFigureText(int32_t type, const diagnostics::BandwidthTestResult& result);

// n rows of w by h, 10 apart from the edges: (n * w + 20) by (h + 20).
struct BandwidthWindowSize {
  int width = 0;
  int height = 0;
};
BandwidthWindowSize bandwidthWindowSize(size_t rows, int rowWidth, int rowHeight);

}  // namespace krv::app
