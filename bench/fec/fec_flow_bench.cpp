// Datagrams per second through real-time flows, no network: rpcFecSend on a
// protected flow (4+2 and 16+4, 1200-byte datagrams) and on a plain flow,
// and the protected round trip (send, then every frame but one lost source
// received and delivered on a second flow), next to ISA-L's ec_encode_data on
// blocks of the same shape in the same run: the send path's encoding share
// is the parity work of rpcFecSend against the raw encode.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "transport/fec/fec_counters.h"
#include "transport/fec/fec_platform.h"
#include "transport/fec/rpc_fec.h"
#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_frame_path.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "services/hvx/hvx_services.h"

#if KRV_BENCH_RAW_ISAL
#include <isa-l/erasure_code.h>
#endif

namespace {

constexpr uint32_t kFlowDatagram = 1200;

// Takes each frame; with `keep` the frames' bytes are kept for the receive side.
class FlowBenchTunnel final : public StoppedHvxServices {
 public:
  Status hvxPairPurge() override { return kStatusSuccess; }
  Status hvxDispatchRequest(RequestBlock* request) override {
    if (keep && request->requestCode == kFecRequestSendRealtime) {
      krv::hvx::HvxRealTimeSendParameters p{};
      std::memcpy(&p, request->data, sizeof p);
      frames.emplace_back(p.flowTag, std::vector<uint8_t>(request->data + sizeof p, request->data + sizeof p + p.length));
    }
    pktComplete(request, kStatusSuccess);
    return kStatusSuccess;
  }
  bool keep = false;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> frames;
};

struct FlowBench {
  FlowBench() {
    static const bool heaps = heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast) >= 0;
    (void)heaps;
    setHvxServices(&tunnel);
    rpcFecInit();
  }
  ~FlowBench() {
    rpcFecShutdown();
    setHvxServices(nullptr);
  }
  void create(uint32_t connection, uint32_t n, uint32_t k) {
    ServiceParameters p{};
    p.fecEnableRTQOR = 1;
    p.fecMaxN = n;
    p.fecMaxK = k;
    p.fecToken = 7;
    rpcFecCreateFlow(0, connection, 1, &p, &FlowBench::deliver, &stats, &stats, &stats);
    rpcFecReleasePending(connection, 7);
  }
  void send(uint32_t connection) {
    const uint32_t size = sizeof(FecSendRecord) + 16 + 8 + kFlowDatagram;
    auto* b = static_cast<RequestBlock*>(heapAlloc(fastHeap(), sizeof(RequestBlock) + size, 0));
    std::memset(b, 0, sizeof(RequestBlock));
    b->data = reinterpret_cast<uint8_t*>(b + 1);
    b->length = size;
    uint8_t* message = b->data + sizeof(FecSendRecord) + 16;
    std::memset(message, 0x5A, 8 + kFlowDatagram);
    FecSendRecord r{};
    r.connectionId = connection;
    r.token = 7;
    r.totalLength = r.firstLength = 8 + kFlowDatagram;
    r.data = message;
    std::memcpy(b->data, &r, sizeof r);
    rpcFecSend(b);
  }
  void receive(uint32_t connection, uint64_t tag, const std::vector<uint8_t>& payload) {
    const uint32_t size = static_cast<uint32_t>(sizeof(krv::hvx::HvxRealTimeData) + payload.size());
    auto* b = static_cast<RequestBlock*>(heapAlloc(fastHeap(), sizeof(RequestBlock) + size, 0));
    std::memset(b, 0, sizeof(RequestBlock));
    b->data = reinterpret_cast<uint8_t*>(b + 1);
    b->length = size;
    krv::hvx::HvxRealTimeData d{};
    d.head.connectionHandle = connection;
    d.head.device = reinterpret_cast<ClientDevice*>(this);
    d.flowTag = tag;
    std::memcpy(b->data, &d, sizeof d);
    std::memcpy(b->data + sizeof d, payload.data(), payload.size());
    rpcFecReceive(b);
  }
  static void deliver(void* self, const FecDeliveryDescriptor*) { ++static_cast<FlowBench*>(self)->delivered; }

  FlowBenchTunnel tunnel;
  RtaStatistics stats{};
  uint64_t delivered = 0;
};

void BM_FlowSend(benchmark::State& state) {
  const auto k = static_cast<uint32_t>(state.range(0));
  const auto parity = static_cast<uint32_t>(state.range(1));
  FlowBench bench;
  bench.create(1, k + parity, k);
  for (auto _ : state) bench.send(1);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFlowDatagram);
}

void BM_FlowSendPlain(benchmark::State& state) {
  FlowBench bench;
  bench.create(1, 0, 0);
  for (auto _ : state) bench.send(1);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFlowDatagram);
}

// One block per iteration: k datagrams sent, the first source lost, the rest
// received and every datagram delivered on the second flow.
void BM_FlowRoundTrip(benchmark::State& state) {
  const auto k = static_cast<uint32_t>(state.range(0));
  const auto parity = static_cast<uint32_t>(state.range(1));
  FlowBench bench;
  bench.create(1, k + parity, k);
  bench.create(2, k + parity, k);
  bench.tunnel.keep = true;
  for (auto _ : state) {
    for (uint32_t i = 0; i < k; ++i) bench.send(1);
    for (size_t i = 1; i < bench.tunnel.frames.size(); ++i) {
      bench.receive(2, bench.tunnel.frames[i].first, bench.tunnel.frames[i].second);
    }
    bench.tunnel.frames.clear();
  }
  if (bench.delivered != static_cast<uint64_t>(state.iterations()) * k) state.SkipWithError("datagrams lost");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * k);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k * kFlowDatagram);
}

#if KRV_BENCH_RAW_ISAL
// ISA-L alone, one block of coded 1200-byte sources per iteration; bytes are
// counted per datagram so the rate compares with BM_FlowSend's.
void BM_FlowRawIsalEncode(benchmark::State& state) {
  const auto k = static_cast<uint32_t>(state.range(0));
  const auto parity = static_cast<uint32_t>(state.range(1));
  const uint32_t length = kFlowDatagram + 2;
  std::vector<uint8_t> matrix((k + parity) * k);
  gf_gen_cauchy1_matrix(matrix.data(), static_cast<int>(k + parity), static_cast<int>(k));
  std::vector<uint8_t> tables(32 * k * parity);
  ec_init_tables(static_cast<int>(k), static_cast<int>(parity), &matrix[k * k], tables.data());
  std::vector<std::vector<uint8_t>> buffers(k + parity, std::vector<uint8_t>(length, 0x5A));
  std::vector<uint8_t*> in, out;
  for (uint32_t i = 0; i < k; ++i) in.push_back(buffers[i].data());
  for (uint32_t i = 0; i < parity; ++i) out.push_back(buffers[k + i].data());
  for (auto _ : state) {
    ec_encode_data(static_cast<int>(length), static_cast<int>(k), static_cast<int>(parity), tables.data(), in.data(),
                   out.data());
    benchmark::DoNotOptimize(out[0][0]);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * k);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k * kFlowDatagram);
}
BENCHMARK(BM_FlowRawIsalEncode)->Args({4, 2})->Args({16, 4});
#endif

BENCHMARK(BM_FlowSend)->Args({4, 2})->Args({16, 4});
BENCHMARK(BM_FlowSendPlain);
BENCHMARK(BM_FlowRoundTrip)->Args({4, 2})->Args({16, 4});

}  // namespace
