// Internet checksum throughput next to memcpy of the same buffer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "base/packet/checksum.h"

namespace {

// An IPv4 packet of `size` bytes (20-byte header, random payload).
std::vector<uint8_t> packet(size_t size) {
  std::vector<uint8_t> p(size);
  std::mt19937 rng(7);
  for (auto& b : p) b = static_cast<uint8_t>(rng());
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  p[9] = 17;
  return p;
}

void BM_Checksum(benchmark::State& state) {
  const auto p = packet(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(ipv4TransportChecksum(p.data()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Memcpy(benchmark::State& state) {
  const auto p = packet(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> out(p.size());
  for (auto _ : state) {
    std::memcpy(out.data(), p.data(), p.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ChecksumAdjust(benchmark::State& state) {
  const uint16_t oldWords[2] = {0x0A00, 0x0001};
  const uint16_t newWords[2] = {0xC0A8, 0x0101};
  const ChecksumChange change{newWords, oldWords, 2};
  uint16_t checksum = 0x1234;
  for (auto _ : state) {
    checksum = checksumAdjust(checksum, &change, 1);
    benchmark::DoNotOptimize(checksum);
  }
}

}  // namespace

BENCHMARK(BM_Checksum)->Arg(64)->Arg(576)->Arg(1500)->Arg(9000)->Arg(65535);
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(576)->Arg(1500)->Arg(9000)->Arg(65535);
BENCHMARK(BM_ChecksumAdjust);
