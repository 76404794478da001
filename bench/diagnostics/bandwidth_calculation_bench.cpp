// The bandwidth test's sliding-window maximum over a 60 s transfer (1,200
// counter samples 50 ms apart, the counter wrapping once) next to a plain
// two-pointer window pass over the same unwrapped samples, the least any
// window maximum costs. Target: the calculation under 1 ms per call.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "diagnostics/checks/bandwidth/bandwidth_calculation.h"

namespace {

using krv::diagnostics::BandwidthCalculation;
using krv::diagnostics::ByteCountSample;

constexpr int64_t k2to32 = int64_t{1} << 32;

// 1,200 samples of a transfer near 25 MB/s with a little jitter; the 32-bit
// counter starts 100 MB short of its wrap.
std::vector<ByteCountSample> transfer(size_t count) {
  std::vector<ByteCountSample> out;
  out.reserve(count);
  int64_t total = k2to32 - 100'000'000;
  uint32_t jitter = 12345;
  for (size_t i = 0; i < count; ++i) {
    out.push_back({1000.0 + static_cast<double>(i) * 0.05, total % k2to32});
    jitter = jitter * 1664525u + 1013904223u;
    total += 1'250'000 + static_cast<int64_t>(jitter % 250'000) - 125'000;
  }
  return out;
}

void BM_SlidingWindowMaximum(benchmark::State& state) {
  const auto samples = transfer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(BandwidthCalculation::slidingWindowMaximum(samples));
  state.counters["samples"] = static_cast<double>(samples.size());
}
BENCHMARK(BM_SlidingWindowMaximum)->Arg(1200)->Unit(benchmark::kMicrosecond);

// The peer: unwrap, then one pass with the window's start advanced as its
// end moves (windows of under 5 s closed by the next sample).
void BM_TwoPointerWindowPeer(benchmark::State& state) {
  const auto raw = transfer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    const auto s = BandwidthCalculation::unwrapped(raw);
    double best = 0;
    size_t start = 0;
    for (size_t end = 1; end < s.size(); ++end) {
      while (start < end && (s[end].timestamp - s[start].timestamp) * 1000.0 >= 5000.0) {
        const size_t last = end - 1;
        if (last > start) {
          const double ms = (s[last].timestamp - s[start].timestamp) * 1000.0;
          const double r = static_cast<double>(s[last].bytes - s[start].bytes) / (ms / 1000.0);
          if (r > best) best = r;
        }
        ++start;
      }
    }
    benchmark::DoNotOptimize(best);
  }
  state.counters["samples"] = static_cast<double>(raw.size());
}
BENCHMARK(BM_TwoPointerWindowPeer)->Arg(1200)->Unit(benchmark::kMicrosecond);

// The whole figure (trim, burst drop, window) over the same samples.
void BM_CalculateBandwidth(benchmark::State& state) {
  const auto samples = transfer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(BandwidthCalculation::calculateBandwidth(samples));
  state.counters["samples"] = static_cast<double>(samples.size());
}
BENCHMARK(BM_CalculateBandwidth)->Arg(1200)->Unit(benchmark::kMicrosecond);

}  // namespace
