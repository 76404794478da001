// The Fletcher-16 frame check on a datagram-sized and a 64 KiB buffer, next
// to memcpy of the same buffer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "transport/frame/hvx_checksum.h"

namespace {

std::vector<uint8_t> randomBuffer(size_t size) {
  std::vector<uint8_t> b(size);
  std::mt19937 rng(11);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

void BM_Fletcher16(benchmark::State& state) {
  const auto b = randomBuffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(fletcher16Update(0, b.data(), b.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Memcpy(benchmark::State& state) {
  const auto b = randomBuffer(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> out(b.size());
  for (auto _ : state) {
    std::memcpy(out.data(), b.data(), b.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_Fletcher16)->Arg(1400)->Arg(65536);
BENCHMARK(BM_Memcpy)->Arg(1400)->Arg(65536);
