// Frame compression of the tunnel on a text-like mix of 1400-byte payloads:
// MB/s of payload through the connection's deflate (per-frame: a fresh
// stream each frame; streaming: the dictionary carries over) and through the
// matching inflate, with the compressed size as a ratio of the input
// ("ratio", envelope included).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "transport/engine/hvx_compression.h"
#include "transport/engine/hvx_connection.h"

namespace {

using namespace krv::hvx;

constexpr size_t kPayloadBytes = 1400;
constexpr size_t kMix = 64;

// RPC-like payloads: headers with counters, field names and values, a few
// bytes that do not repeat.
std::vector<std::vector<uint8_t>> payloadMix() {
  static const char* kWords[] = {"session", "policy", "flow", "address", "10.201.1.2", "allow", "deny",
                                 "tunnel", "dns", "example.org", "port=443", "proto=tcp", "state=open"};
  std::vector<std::vector<uint8_t>> mix;
  uint32_t noise = 0x9E3779B9u;
  for (size_t i = 0; i < kMix; ++i) {
    std::string text;
    while (text.size() < kPayloadBytes) {
      noise = noise * 1664525u + 1013904223u;
      text += kWords[noise % (sizeof kWords / sizeof kWords[0])];
      text += (noise & 0x100) ? ' ' : ';';
      if ((noise & 0xF000) == 0) text += std::to_string(noise >> 16);
    }
    mix.emplace_back(text.begin(), text.begin() + kPayloadBytes);
  }
  return mix;
}

std::unique_ptr<HvxConnection> compressingRecord(bool streaming) {
  auto c = std::make_unique<HvxConnection>();
  c->ulSecurityFlags = kHvxSecurityCompression;
  c->usOldCompressionLevel = 9;
  if (streaming) {
    c->usOptions |= kHvxOptionNewCompression;
    c->ulNewCompressionSettings = kHvxCompressionStreaming | 9;
  }
  return c;
}

void BM_TunnelDeflate(benchmark::State& state) {
  const bool streaming = state.range(0) != 0;
  const auto mix = payloadMix();
  auto c = compressingRecord(streaming);
  std::vector<uint8_t> out;
  size_t in = 0, produced = 0, i = 0;
  for (auto _ : state) {
    const auto& p = mix[i++ % kMix];
    if (hvxDeflatePayload(c.get(), p.data(), p.size(), &out) != kStatusSuccess) {
      state.SkipWithError("deflate failed");
      break;
    }
    in += p.size();
    produced += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(in));
  state.counters["ratio"] = in ? static_cast<double>(produced) / static_cast<double>(in) : 0;
  hvxFreeCompression(c.get(), kHvxCompressBoth);
}

void BM_TunnelInflate(benchmark::State& state) {
  const bool streaming = state.range(0) != 0;
  const auto mix = payloadMix();
  // Compressed once, in order; the streaming inflate must see them in the
  // same order, so each pass starts a fresh receive stream.
  auto sender = compressingRecord(streaming);
  std::vector<std::vector<uint8_t>> packed(kMix);
  for (size_t k = 0; k < kMix; ++k) hvxDeflatePayload(sender.get(), mix[k].data(), mix[k].size(), &packed[k]);
  hvxFreeCompression(sender.get(), kHvxCompressBoth);
  auto c = compressingRecord(streaming);
  std::vector<uint8_t> out;
  size_t bytes = 0, i = 0;
  for (auto _ : state) {
    if (i % kMix == 0) hvxFreeCompression(c.get(), kHvxCompressRx);
    const auto& p = packed[i++ % kMix];
    if (hvxInflatePayload(c.get(), p.data(), p.size(), &out) != kStatusSuccess) {
      state.SkipWithError("inflate failed");
      break;
    }
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  hvxFreeCompression(c.get(), kHvxCompressBoth);
}

}  // namespace

BENCHMARK(BM_TunnelDeflate)->ArgName("streaming")->Arg(0)->Arg(1);
BENCHMARK(BM_TunnelInflate)->ArgName("streaming")->Arg(0)->Arg(1);
