// The bandwidth figure of one transfer, from the byte counter of the active
// adapter read every 50 ms while the transfer ran: the idle samples are
// trimmed (the span starts where the transfer got going, not at the sample
// taken before the request went out), a run of at most 5 s is averaged over
// its span, a longer one is rated by its best 5 s sliding window, and a run
// of more than 10 s drops its first 1.5 s (the start-up burst) and counts as
// accurate. Also the error texts of an HTTP status that ends a bandwidth or
// latency test.
//
// The counters are the system's 32-bit per-interface counters, which wrap
// every 34 s at 1 Gbit/s: the calculation first unwraps the samples (each
// step between two consecutive samples taken mod 2^32), so every byte
// difference, windows and the byte range included, is right across a wrap.
// Sample stamps are seconds of the monotonic clock. Pure functions; the
// bandwidth tests own the samples and call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace krv::diagnostics {

struct ByteCountSample {
  double timestamp = 0;  // seconds (monotonic clock)
  int64_t bytes = 0;     // the 32-bit counter, widened

  bool operator==(const ByteCountSample&) const = default;
};

struct BandwidthFigure {
  double bytesPerSecond = 0;
  bool isAccurate = false;
  // The byte span of the trimmed samples; absent when the calculation
  // stopped before it.
  std::optional<int64_t> byteCountSamplesRange;
};

struct BandwidthCalculation {
  static constexpr double kBurstDurationForDropSeconds = 1.5;
  static constexpr double kMinimumDurationToDropForBurst = 10.0;
  static constexpr double kSlidingWindowSeconds = 5.0;

  // Whole milliseconds from a to b: floor(b × 1000 − a × 1000).
  static double elapsed(const ByteCountSample& a, const ByteCountSample& b);
  // The bytes counted from a to b: (b − a) mod 2^32.
  static int64_t counted(const ByteCountSample& a, const ByteCountSample& b);
  // The samples with each step taken mod 2^32 and summed from the first one.
  static std::vector<ByteCountSample> unwrapped(const std::vector<ByteCountSample>& samples);
  // Drops the idle samples: before the transfer reaches `threshold` bytes per
  // second (the last of those stays, as the start of the span), intervals of
  // zero bytes or time, and a last interval under 100 ms (when there are at
  // least 3 samples).
  static std::vector<ByteCountSample> trimIdleSamples(const std::vector<ByteCountSample>& samples, double threshold);
  // The samples more than 1.5 s after the first one.
  static std::vector<ByteCountSample> dropStartupBurst(const std::vector<ByteCountSample>& samples);
  // The best rate of a window of `windowSeconds` that some later sample
  // closes; 0 when none does.
  static double slidingWindowMaximum(const std::vector<ByteCountSample>& samples,
                                     double windowSeconds = kSlidingWindowSeconds);
  // The whole calculation, with its debug lines (44009 to 44016).
  static BandwidthFigure calculateBandwidth(const std::vector<ByteCountSample>& samples);

  // The error description of an HTTP status above 399 ("Unauthorized (401)"),
  // after logging 44005 with the status (and 44006 for 401, 44007 for 503).
  static std::string httpErrorDescription(int64_t status);
};

}  // namespace krv::diagnostics
