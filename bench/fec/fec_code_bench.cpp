// Encoding and decoding blocks of 1400-byte datagrams (4+2 and 16+4) through
// FecEncoder with each kernel, next to ISA-L's ec_encode_data on the same
// coefficient matrices and buffers in the same run. Decoding rebuilds as
// many sources as there are parity symbols, with the same losses in every
// block (the inverse is kept) or alternating ones (worked out each time); the
// raw decode runs the precomputed inverse rows through the same kernel. The
// parity symbols' own heap blocks are timed alone for reference.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "transport/fec/fec_encoder.h"
#include "transport/fec/galois_field.h"
#include "transport/fec/gf_matrix.h"
#include "core/heap.h"
#include "core/packet_queue.h"

#if KRV_BENCH_RAW_ISAL
#include <isa-l/erasure_code.h>
#endif

namespace {

constexpr uint32_t kDatagram = 1400;
constexpr uint32_t kHeadroom = 8;

const GaloisField& benchField() {
  static const bool heaps = heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast) >= 0;
  static const auto field = std::make_unique<GaloisField>();
  (void)heaps;
  return *field;
}

// k sources of 1400 random bytes as symbols over single blocks.
struct Block {
  Block(uint32_t k, uint32_t parity) : data(k + parity, std::vector<uint8_t>(kDatagram + 2)), blocks(k), sources(k) {
    std::mt19937 rng(k * 131 + parity);
    for (auto& d : data) {
      for (auto& b : d) b = static_cast<uint8_t>(rng());
    }
    for (uint32_t j = 0; j < k; ++j) {
      blocks[j].data = data[j].data();
      blocks[j].length = kDatagram;
      FecSymbol& s = sources[j];
      s.present = 1;
      s.type = kFecSymbolData;
      s.segment = &blocks[j];
      s.segmentLength = kDatagram;
      s.length = kDatagram;
      s.data = data[j].data();
    }
  }
  std::vector<std::vector<uint8_t>> data;  // sources, then room for raw parity
  std::vector<RequestBlock> blocks;
  std::vector<FecSymbol> sources;
};

void BM_FecEncode(benchmark::State& state, FecKernel kernel) {
  const auto k = static_cast<uint32_t>(state.range(0));
  const auto parity = static_cast<uint32_t>(state.range(1));
  FecEncoder encoder(k + parity, k, &benchField(), kHeadroom, kernel);
  Block block(k, parity);
  std::vector<FecSymbol> repairs(parity);
  for (auto _ : state) {
    encoder.encode(k + parity, k, block.sources.data(), kDatagram, repairs.data());
    for (FecSymbol& r : repairs) heapFree(r.buffer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k * kDatagram);
}

// Blocks lose their first `parity` sources; with `alternate`, every other
// block loses the last ones instead, so the inverse is worked out each time.
void decodeBlocks(benchmark::State& state, FecKernel kernel, bool alternate) {
  const auto k = static_cast<uint32_t>(state.range(0));
  const auto parity = static_cast<uint32_t>(state.range(1));
  const uint32_t n = k + parity;
  FecEncoder encoder(n, k, &benchField(), kHeadroom, kernel);
  Block block(k, parity);
  std::vector<FecSymbol> repairs(parity);
  encoder.encode(n, k, block.sources.data(), kDatagram, repairs.data());
  std::vector<FecSymbol> patterns[2] = {std::vector<FecSymbol>(n), std::vector<FecSymbol>(n)};
  for (uint32_t j = 0; j < k; ++j) {
    if (j >= parity) patterns[0][j] = block.sources[j];
    if (j < k - parity) patterns[1][j] = block.sources[j];
  }
  for (uint32_t r = 0; r < parity; ++r) patterns[0][k + r] = patterns[1][k + r] = repairs[r];
  uint32_t round = 0;
  for (auto _ : state) {
    std::vector<FecSymbol> slots = patterns[alternate ? round++ & 1 : 0];
    encoder.decode(slots.data(), n, k);
    for (uint32_t j = 0; j < k; ++j) {
      if (slots[j].buffer) heapFree(slots[j].buffer);
    }
  }
  for (FecSymbol& r : repairs) heapFree(r.buffer);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k * kDatagram);
}

void BM_FecDecode(benchmark::State& state, FecKernel kernel) { decodeBlocks(state, kernel, false); }
void BM_FecDecodeNewLosses(benchmark::State& state, FecKernel kernel) { decodeBlocks(state, kernel, true); }

// What the parity symbols' own heap blocks cost: one fast-heap block of a
// coded symbol per parity symbol, taken and given back.
void BM_ParityHeapBlocks(benchmark::State& state) {
  benchField();
  const auto parity = static_cast<uint32_t>(state.range(1));
  std::vector<void*> blocks(parity);
  for (auto _ : state) {
    for (auto& b : blocks) b = heapAlloc(fastHeap(), kDatagram + 2, kHeapNoZero);
    benchmark::DoNotOptimize(blocks.data());
    for (void* b : blocks) heapFree(b);
  }
}

#if KRV_BENCH_RAW_ISAL
// ec_encode_data over the parity rows of the same generator.
void BM_IsalEncode(benchmark::State& state) {
  const auto k = static_cast<uint32_t>(state.range(0));
  const auto parity = static_cast<uint32_t>(state.range(1));
  FecEncoder encoder(k + parity, k, &benchField(), kHeadroom);
  Block block(k, parity);
  std::vector<uint8_t> tables(32 * k * parity);
  ec_init_tables(static_cast<int>(k), static_cast<int>(parity), const_cast<uint8_t*>(encoder.generator()->row(k)),
                 tables.data());
  std::vector<uint8_t*> sources(k), outputs(parity);
  for (uint32_t j = 0; j < k; ++j) sources[j] = block.data[j].data();
  for (uint32_t r = 0; r < parity; ++r) outputs[r] = block.data[k + r].data();
  for (auto _ : state) {
    ec_encode_data(static_cast<int>(kDatagram), static_cast<int>(k), static_cast<int>(parity), tables.data(),
                   sources.data(), outputs.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k * kDatagram);
}

// ec_encode_data over the inverse rows of the lost sources (inverted once).
void BM_IsalDecode(benchmark::State& state) {
  const auto k = static_cast<uint32_t>(state.range(0));
  const auto parity = static_cast<uint32_t>(state.range(1));
  FecEncoder encoder(k + parity, k, &benchField(), kHeadroom);
  Block block(k, parity);
  GFMatrix m(static_cast<uint8_t>(k), static_cast<uint8_t>(k), &benchField());
  for (uint32_t t = 0; t < k; ++t) {
    const uint32_t row = t < k - parity ? parity + t : k + (t - (k - parity));  // the received symbols
    std::copy_n(encoder.generator()->row(row), k, m.elements() + t * k);
  }
  m.invert(k);
  std::vector<uint8_t> tables(32 * k * parity);
  ec_init_tables(static_cast<int>(k), static_cast<int>(parity), m.elements(), tables.data());
  std::vector<uint8_t*> inputs(k), outputs(parity);
  for (uint32_t t = 0; t < k; ++t) inputs[t] = block.data[t < k - parity ? parity + t : k + (t - (k - parity))].data();
  std::vector<std::vector<uint8_t>> rebuilt(parity, std::vector<uint8_t>(kDatagram));
  for (uint32_t r = 0; r < parity; ++r) outputs[r] = rebuilt[r].data();
  for (auto _ : state) {
    ec_encode_data(static_cast<int>(kDatagram), static_cast<int>(k), static_cast<int>(parity), tables.data(),
                   inputs.data(), outputs.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k * kDatagram);
}
#endif

}  // namespace

BENCHMARK_CAPTURE(BM_FecEncode, isal, FecKernel::kIsal)->Args({4, 2})->Args({16, 4});
BENCHMARK_CAPTURE(BM_FecEncode, scalar, FecKernel::kScalar)->Args({4, 2})->Args({16, 4});
BENCHMARK_CAPTURE(BM_FecDecode, isal, FecKernel::kIsal)->Args({4, 2})->Args({16, 4});
BENCHMARK_CAPTURE(BM_FecDecode, scalar, FecKernel::kScalar)->Args({4, 2})->Args({16, 4});
BENCHMARK_CAPTURE(BM_FecDecodeNewLosses, isal, FecKernel::kIsal)->Args({4, 2})->Args({16, 4});
BENCHMARK(BM_ParityHeapBlocks)->Args({4, 2})->Args({16, 4});
#if KRV_BENCH_RAW_ISAL
BENCHMARK(BM_IsalEncode)->Args({4, 2})->Args({16, 4});
BENCHMARK(BM_IsalDecode)->Args({4, 2})->Args({16, 4});
#endif
