// The bandwidth figure over synthetic counter samples, as golden tables: the
// averaged, windowed and burst-dropped paths, counters that wrap inside a
// window or an average, stalls, a late start, a last sample under 100 ms,
// too few samples; and the error texts of the HTTP statuses.
//
// Samples are 125 ms apart (an exact binary fraction, so every elapsed time
// is a whole number of milliseconds); the production interval is 50 ms.
#include <gtest/gtest.h>

#include <cmath>

#include "diagnostics/checks/bandwidth/bandwidth_calculation.h"
#include "support/logging/error_message.h"
#include "tests/fixtures/service_log_capture.h"

namespace krv::diagnostics {
namespace {

using support::ErrorMessage;
using Calc = BandwidthCalculation;

constexpr double kTick = 0.125;
constexpr int64_t k2to32 = int64_t{1} << 32;

struct Segment {
  double seconds;
  double bytesPerSecond;
};

// A baseline at t = 1000 s with `startBytes`, then one sample per tick; the
// counter is kept to 32 bits as the system's is.
std::vector<ByteCountSample> samples(int64_t startBytes, std::vector<Segment> segments) {
  std::vector<ByteCountSample> out;
  double t = 1000.0;
  int64_t total = 0;
  out.push_back({t, startBytes % k2to32});
  for (const Segment& s : segments) {
    const int ticks = static_cast<int>(std::lround(s.seconds / kTick));
    for (int i = 0; i < ticks; ++i) {
      t += kTick;
      total += static_cast<int64_t>(std::llround(s.bytesPerSecond * kTick));
      out.push_back({t, (startBytes + total) % k2to32});
    }
  }
  return out;
}

struct GoldenCase {
  const char* name;
  std::vector<ByteCountSample> samples;
  double bytesPerSecond;
  bool accurate;
  std::optional<int64_t> range;
  ErrorMessage path;  // the message that names the path taken
};

class Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, GivesTheRateAndItsAccuracy) {
  const GoldenCase& c = GetParam();
  testing::ServiceLogCapture log;
  const BandwidthFigure figure = Calc::calculateBandwidth(c.samples);
  EXPECT_DOUBLE_EQ(figure.bytesPerSecond, c.bytesPerSecond);
  EXPECT_EQ(figure.isAccurate, c.accurate);
  EXPECT_EQ(figure.byteCountSamplesRange, c.range);
  EXPECT_EQ(log.count(c.path), 1u);
}

// A tick right at the baseline, as the polling's first.
std::vector<ByteCountSample> immediateTick(std::vector<ByteCountSample> s) {
  s.insert(s.begin() + 1, s.front());
  return s;
}

std::vector<ByteCountSample> withShortLast(std::vector<ByteCountSample> s) {
  s.push_back({s.back().timestamp + 0.0625, s.back().bytes + 62500});
  return s;
}

INSTANTIATE_TEST_SUITE_P(Bandwidth, Golden,
                         ::testing::Values(
                             // At most 5 s: averaged over the whole span, never accurate.
                             GoldenCase{"FourSecondsAveraged", samples(0, {{4, 1e6}}), 1e6, false, 4000000,
                                        ErrorMessage::EV_DIAGS_BANDWIDTH_CALC_AVG},
                             GoldenCase{"FiveSecondsAveraged", samples(0, {{5, 2e6}}), 2e6, false, 10000000,
                                        ErrorMessage::EV_DIAGS_BANDWIDTH_CALC_AVG},
                             // 5 to 10 s: the best 5 s window, burst kept, not accurate.
                             GoldenCase{"EightSecondsWindowed", samples(0, {{8, 1e6}}), 1e6, false, 8000000,
                                        ErrorMessage::EV_DIAGS_BANDWIDTH_CALC_WINDOW},
                             GoldenCase{"NineSecondsKeepTheirBurst", samples(0, {{1, 3e6}, {8, 1e6}}),
                                        6875000.0 / 4.875, false, 11000000,
                                        ErrorMessage::EV_DIAGS_BANDWIDTH_CALC_WINDOW},
                             // Over 10 s: the first 1.5 s dropped, accurate.
                             GoldenCase{"TwelveSecondsDropTheirBurst", samples(0, {{1, 3e6}, {11, 1e6}}), 1e6, true,
                                        14000000, ErrorMessage::EV_DIAGS_BANDWIDTH_CALC_WINDOW},
                             // A wrap of the 32-bit counter inside every window, and inside an average.
                             GoldenCase{"WrapInsideEveryWindow", samples(k2to32 - 4000000, {{8, 1e6}}), 1e6, false,
                                        8000000, ErrorMessage::EV_DIAGS_BANDWIDTH_CALC_WINDOW},
                             GoldenCase{"WrapInsideAnAverage", samples(k2to32 - 2000000, {{4, 1e6}}), 1e6, false,
                                        4000000, ErrorMessage::EV_DIAGS_BANDWIDTH_CALC_AVG},
                             // More than one wrap over a long run at a high rate (34 s at 1 Gbit/s).
                             GoldenCase{"TwoWrapsInALongRun", samples(0, {{80, 125e6}}), 125e6, true, 10000000000,
                                        ErrorMessage::EV_DIAGS_BANDWIDTH_CALC_WINDOW},
                             // A stall in the middle: its samples go, its time stays in the span.
                             GoldenCase{"StallInTheMiddle", samples(0, {{1, 1e6}, {1, 0}, {2, 1e6}}), 750000, false,
                                        3000000, ErrorMessage::EV_DIAGS_BANDWIDTH_CALC_AVG},
                             // A late start: the span starts at the last idle sample, so the wait
                             // before the transfer is not averaged in.
                             GoldenCase{"LateStart", samples(0, {{1, 0}, {3, 1e6}}), 1e6, false, 3000000,
                                        ErrorMessage::EV_DIAGS_BANDWIDTH_CALC_AVG},
                             // The first tick follows the baseline at once (0 bytes in 0 ms): no
                             // start of the transfer either.
                             GoldenCase{"ImmediateFirstTickThenALateStart", immediateTick(samples(0, {{0.25, 0}, {3, 1e6}})),
                                        1e6, false, 3000000, ErrorMessage::EV_DIAGS_BANDWIDTH_CALC_AVG},
                             // The last interval under 100 ms (the finishing sample) is dropped.
                             GoldenCase{"LastSampleUnder100ms", withShortLast(samples(0, {{4, 1e6}})), 1e6, false,
                                        4000000, ErrorMessage::EV_DIAGS_BANDWIDTH_CALC_AVG},
                             // Too little to rate.
                             GoldenCase{"OneSample", samples(5, {}), 0, false, std::nullopt,
                                        ErrorMessage::EV_DIAGS_BANDWIDTH_INSUFFICIENT_RAW_SAMPLES},
                             GoldenCase{"CounterNeverMoves", samples(5, {{1, 0}}), 0, false, std::nullopt,
                                        ErrorMessage::EV_DIAGS_BANDWIDTH_INSUFFICIENT_SAMPLES},
                             GoldenCase{"NoTimePasses", std::vector<ByteCountSample>{{1000, 0}, {1000, 500}}, 0, false,
                                        std::nullopt, ErrorMessage::EV_DIAGS_BANDWIDTH_INSUFFICIENT_SAMPLES}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BandwidthCalculation, TheByteDifferenceIsTakenModulo2To32) {
  EXPECT_EQ(Calc::counted({0, 10}, {0, 25}), 15);
  EXPECT_EQ(Calc::counted({0, k2to32 - 10}, {0, 5}), 15);  // 2^32, not 2^32 - 1
  EXPECT_EQ(Calc::elapsed({1000.0, 0}, {1000.125, 0}), 125);
}

TEST(BandwidthCalculation, TheSlidingWindowCountsOnlyWindowsThatALaterSampleCloses) {
  // Every sample lies within one window of the first: no window closes.
  EXPECT_EQ(Calc::slidingWindowMaximum(samples(0, {{4.875, 1e6}})), 0);
  EXPECT_EQ(Calc::slidingWindowMaximum({}), 0);
  // A wrap inside the window still counts.
  EXPECT_DOUBLE_EQ(Calc::slidingWindowMaximum(samples(k2to32 - 1000, {{6, 1e6}})), 1e6);
  // A window of zero bytes does not count.
  EXPECT_EQ(Calc::slidingWindowMaximum(samples(0, {{6, 0}})), 0);
}

TEST(BandwidthCalculation, TrimmingStartsAtTheLastIdleSampleAndDropsIdleIntervals) {
  const auto s = samples(0, {{0.5, 0}, {0.5, 1e6}});  // 4 idle ticks, then 4 moving ones
  const auto trimmed = Calc::trimIdleSamples(s, 50000);
  ASSERT_EQ(trimmed.size(), 5u);
  EXPECT_EQ(trimmed.front(), s[4]);  // the last idle one
  EXPECT_EQ(trimmed[1], s[5]);
  // Moving from the first interval: the first sample starts the span.
  const auto moving = samples(0, {{0.5, 1e6}});
  EXPECT_EQ(Calc::trimIdleSamples(moving, 50000).front(), moving.front());
  // The burst drop keeps what lies more than 1.5 s after the first sample.
  const auto kept = Calc::dropStartupBurst(samples(0, {{2, 1e6}}));
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_DOUBLE_EQ(kept.front().timestamp, 1001.625);
}

struct StatusCase {
  int64_t status;
  const char* text;
  std::optional<ErrorMessage> extra;
};

TEST(BandwidthCalculation, HttpStatusesGiveTheirTexts) {
  const StatusCase cases[] = {
      {401, "Unauthorized (401)", ErrorMessage::EV_DIAGS_BANDWIDTH_BAD_TOKEN},
      {429, "Too many requests (429)", std::nullopt},
      {500, "Server busy (500)", std::nullopt},
      {503, "Server busy (503)", ErrorMessage::EV_DIAGS_BANDWIDTH_MAX_TESTS_EXCEEDED},
      {404, "Internal error (404)", std::nullopt},
      {599, "Internal error (599)", std::nullopt},
  };
  for (const StatusCase& c : cases) {
    testing::ServiceLogCapture log;
    EXPECT_EQ(Calc::httpErrorDescription(c.status), c.text);
    EXPECT_TRUE(log.logged(ErrorMessage::EV_DIAGS_BANDWIDTH_HTTP_ERROR, support::Logger::kLevelDebug,
                           {std::to_string(c.status)}));
    EXPECT_EQ(log.identifiers().size(), c.extra ? 2u : 1u) << c.status;
    if (c.extra) {
      EXPECT_EQ(log.count(*c.extra), 1u);
    }
  }
}

}  // namespace
}  // namespace krv::diagnostics
