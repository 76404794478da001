// The frame path's per-frame work on one core: a 1400-byte Data frame built,
// sealed with its check and identifier, then checked and parsed as the
// receiving end does, next to memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "transport/frame/hvx_frame.h"
#include "transport/frame/hvx_frame_builder.h"
#include "transport/frame/hvx_frame_validate.h"

namespace {

constexpr size_t kFrameBytes = 1400;
constexpr uint32_t kClientId = 0x01020304;
constexpr uint32_t kServerId = 0x0A0B0C0D;

const uint8_t kIdentity[32] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

std::vector<uint8_t> payloadBytes() {
  std::vector<uint8_t> b(kFrameBytes - kHvxDataHeaderLength - 4);
  std::mt19937 rng(7);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Builds and seals one frame of the server's into out; its length.
size_t buildFrame(const std::vector<uint8_t>& payload, uint32_t sequence, uint8_t* out) {
  HvxDataFrameParts parts{};
  parts.header = {0, kHvxFrameData, 0, sequence, 1, kClientId, kHvxFlagSourceId, 0};
  parts.sourceId = kServerId;
  parts.payload = payload.data();
  parts.payloadLength = static_cast<uint32_t>(payload.size());
  size_t length = 0;
  hvxBuildDataFrame(parts, out, kFrameBytes, &length);
  hvxSealFrame(out, length, kIdentity);
  return length;
}

HvxPeerView clientView() {
  HvxPeerView v{};
  v.handle = kClientId;
  v.usNCState = 16;
  std::memcpy(v.sPeerPermanentId, kIdentity, sizeof kIdentity);
  v.ulNCDestinationAddress = kServerId;
  v.ulWindowSizeTx = 64;
  return v;
}

void BM_FrameBuildCheckParse(benchmark::State& state) {
  const auto payload = payloadBytes();
  const HvxPeerView view = clientView();
  std::vector<uint8_t> frame(kFrameBytes);
  uint32_t sequence = 1;
  for (auto _ : state) {
    const size_t length = buildFrame(payload, sequence++, frame.data());
    HvxReceivedFrame parsed;
    hvxValidateFrame(frame.data(), length, &view, &parsed);
    if (parsed.verdict != HvxFrameVerdict::kAccept) state.SkipWithError("frame refused");
    benchmark::DoNotOptimize(parsed.payload);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}

void BM_FrameBuild(benchmark::State& state) {
  const auto payload = payloadBytes();
  std::vector<uint8_t> frame(kFrameBytes);
  uint32_t sequence = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(buildFrame(payload, sequence++, frame.data()));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}

void BM_FrameMemcpy(benchmark::State& state) {
  const auto payload = payloadBytes();
  std::vector<uint8_t> out(kFrameBytes);
  for (auto _ : state) {
    std::memcpy(out.data(), payload.data(), payload.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}

}  // namespace

BENCHMARK(BM_FrameBuildCheckParse);
BENCHMARK(BM_FrameBuild);
BENCHMARK(BM_FrameMemcpy);
