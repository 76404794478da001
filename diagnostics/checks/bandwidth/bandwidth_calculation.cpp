#include "diagnostics/checks/bandwidth/bandwidth_calculation.h"

#include <cmath>

#include "localization/localizations.h"
#include "support/logging/logger.h"

namespace krv::diagnostics {

using support::ErrorMessage;
using support::Logger;

namespace {

constexpr double kFinalIntervalMs = 100.0;

// The rate of `bytes` over `ms` milliseconds.
double rate(double bytes, double ms) { return bytes / (ms / 1000.0); }

// The sliding-window maximum over samples already unwrapped.
double windowMaximum(const std::vector<ByteCountSample>& s, double windowMs) {
  double best = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    std::optional<int64_t> bytes;
    double span = 0;
    bool closed = false;
    for (size_t j = i + 1; j < s.size(); ++j) {
      const double e = BandwidthCalculation::elapsed(s[i], s[j]);
      if (e >= windowMs) {
        closed = true;
        break;
      }
      bytes = s[j].bytes - s[i].bytes;
      span = e;
    }
    if (!closed || !bytes || *bytes < 1 || span <= 0) continue;
    const double r = rate(static_cast<double>(*bytes), span);
    if (std::isfinite(r) && r > best) best = r;
  }
  return best;
}

}  // namespace

double BandwidthCalculation::elapsed(const ByteCountSample& a, const ByteCountSample& b) {
  return std::floor(b.timestamp * 1000.0 - a.timestamp * 1000.0);
}

int64_t BandwidthCalculation::counted(const ByteCountSample& a, const ByteCountSample& b) {
  return static_cast<int64_t>(static_cast<uint32_t>(static_cast<uint64_t>(b.bytes - a.bytes)));
}

std::vector<ByteCountSample> BandwidthCalculation::unwrapped(const std::vector<ByteCountSample>& samples) {
  std::vector<ByteCountSample> out;
  out.reserve(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    if (i == 0) {
      out.push_back(samples[0]);
    } else {
      out.push_back({samples[i].timestamp, out.back().bytes + counted(samples[i - 1], samples[i])});
    }
  }
  return out;
}

std::vector<ByteCountSample> BandwidthCalculation::trimIdleSamples(const std::vector<ByteCountSample>& samples,
                                                                   double threshold) {
  std::vector<ByteCountSample> kept;
  if (samples.empty()) return kept;
  kept.push_back(samples[0]);
  bool active = false;
  for (size_t i = 1; i < samples.size(); ++i) {
    const double d = static_cast<double>(counted(samples[i - 1], samples[i]));
    const double t = elapsed(samples[i - 1], samples[i]);
    const bool final = i + 1 == samples.size() && samples.size() >= 3;
    const bool shortFinal = final && t < kFinalIntervalMs;
    if (!active) {
      // Nothing moved yet (0 bytes in 0 ms included: the first tick follows
      // the baseline at once), or too little: the transfer has not got going.
      if (!(rate(d, t) >= threshold)) continue;
      active = true;
      // It got going in this interval: the span starts at the sample before
      // it, the last idle one, so that the time before the transfer
      // (connecting, the request, the first byte's wait) is not averaged in.
      kept.front() = samples[i - 1];
    }
    if (!shortFinal && d != 0 && t != 0) kept.push_back(samples[i]);
  }
  return kept;
}

std::vector<ByteCountSample> BandwidthCalculation::dropStartupBurst(const std::vector<ByteCountSample>& samples) {
  std::vector<ByteCountSample> out;
  if (samples.empty()) return out;
  for (size_t i = 1; i < samples.size(); ++i) {
    if (elapsed(samples[0], samples[i]) > kBurstDurationForDropSeconds * 1000.0) out.push_back(samples[i]);
  }
  return out;
}

double BandwidthCalculation::slidingWindowMaximum(const std::vector<ByteCountSample>& samples, double windowSeconds) {
  return windowMaximum(unwrapped(samples), windowSeconds * 1000.0);
}

BandwidthFigure BandwidthCalculation::calculateBandwidth(const std::vector<ByteCountSample>& raw) {
  BandwidthFigure figure;
  const size_t n = raw.size();
  if (n < 2) {
    Logger::debug(ErrorMessage::EV_DIAGS_BANDWIDTH_INSUFFICIENT_RAW_SAMPLES);
    return figure;
  }
  const std::vector<ByteCountSample> samples = unwrapped(raw);
  const double overall =
      rate(static_cast<double>(samples.back().bytes - samples.front().bytes), elapsed(samples.front(), samples.back()));
  std::vector<ByteCountSample> trimmed = trimIdleSamples(samples, 0.05 * overall);
  const size_t m = trimmed.size();
  Logger::debug(ErrorMessage::EV_DIAGS_BANDWIDTH_SAMPLE_COUNTS, static_cast<uint64_t>(n), static_cast<uint64_t>(m));
  if (m < 2) {
    Logger::debug(ErrorMessage::EV_DIAGS_BANDWIDTH_INSUFFICIENT_SAMPLES);
    return figure;
  }
  const double span = elapsed(trimmed.front(), trimmed.back());
  if (span == 0) {
    Logger::debug(ErrorMessage::EV_DIAGS_BANDWIDTH_INSUFFICIENT_TEST_DURATION);
    return figure;
  }
  const int64_t range = trimmed.back().bytes - trimmed.front().bytes;
  figure.byteCountSamplesRange = range;
  Logger::debug(ErrorMessage::EV_DIAGS_BANDWIDTH_RESULTS_SUMMARY, range / 1000000, static_cast<int64_t>(span / 1000));
  if (span <= kSlidingWindowSeconds * 1000.0) {
    Logger::debug(ErrorMessage::EV_DIAGS_BANDWIDTH_CALC_AVG);
    figure.bytesPerSecond = rate(static_cast<double>(range), span);
    figure.isAccurate = false;
  } else {
    Logger::debug(ErrorMessage::EV_DIAGS_BANDWIDTH_CALC_WINDOW);
    figure.isAccurate = span > kMinimumDurationToDropForBurst * 1000.0 && m > 3;
    if (figure.isAccurate) trimmed = dropStartupBurst(trimmed);
    figure.bytesPerSecond = windowMaximum(trimmed, kSlidingWindowSeconds * 1000.0);
  }
  Logger::debug(ErrorMessage::EV_DIAGS_BANDWIDTH_CALC_SUMMARY, figure.bytesPerSecond, figure.isAccurate);
  return figure;
}

std::string BandwidthCalculation::httpErrorDescription(int64_t status) {
  Logger::debug(ErrorMessage::EV_DIAGS_BANDWIDTH_HTTP_ERROR, status);
  std::string text;
  switch (status) {
    case 401:
      Logger::debug(ErrorMessage::EV_DIAGS_BANDWIDTH_BAD_TOKEN);
      text = Localizations::Unauthorized();
      break;
    case 429:
      text = Localizations::TooManyRequests();
      break;
    case 500:
      text = Localizations::ServiceUnavailable();
      break;
    case 503:
      Logger::debug(ErrorMessage::EV_DIAGS_BANDWIDTH_MAX_TESTS_EXCEEDED);
      text = Localizations::ServiceUnavailable();
      break;
    default:
      text = Localizations::InternalError();
      break;
  }
  return text + " (" + std::to_string(status) + ")";
}

}  // namespace krv::diagnostics
