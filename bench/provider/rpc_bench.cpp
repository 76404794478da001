// RPC messages: block dispatch in messages per second for 64- and 1400-byte
// messages, next to memcpy of the same bytes (the peer: the least any
// walk over them costs); and the post-to-run latency of rpcPostCall on the
// engine thread "rpc", next to a TOSS work item on a worker pool.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "session/rpc/rpc_engine_thread.h"
#include "session/rpc/rpc_messages.h"
#include "session/rpc/rpc_session_parts.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "core/worker_pools.h"
#include "services/session/client_device.h"
#include "services/session/session_services.h"

namespace {

struct Engine {
  RpcIdleSessionParts parts;
  Engine() {
    heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast);
    tossConfigurePool("toss-general", kTossPoolGeneral, 1, 1, 0);
    rpcSetSessionParts(&parts);
    rpcPhaseSettings().stopSettleMs = 0;
    rpcStartThread();
    rpcRunThread();
    tossStart();
  }
  ~Engine() {
    tossShutdown();
    tossCleanup();
    rpcStopThread();
    rpcExitThread();
    rpcSetSessionParts(nullptr);
    heapsDestroy();
  }
} g_engine;

std::atomic<uint64_t> g_handled{0};
Status countMessage(ClientDevice*, RpcHandlerContext*) {
  g_handled.fetch_add(1, std::memory_order_relaxed);
  return kStatusSuccess;
}

struct Block {
  RequestBlock block;
  RpcDataRecord record;
  uint8_t bytes[1];
};

constexpr size_t kBlockBytes = 60000;

void BM_RpcBlockDispatch(benchmark::State& state) {
  const size_t messageSize = static_cast<size_t>(state.range(0));
  const size_t count = kBlockBytes / messageSize;
  rpcRegisterClientHandlers();
  rpcSetClientHandler(1, RpcMessageHandlerEntry{countMessage});
  uint32_t tableCount = 0;
  const RpcMessageHandlerEntry* table = rpcHandlerTable(kClientDeviceKindClient, &tableCount);
  ClientDevice device;
  auto* b = static_cast<Block*>(heapAlloc(utilityHeap(), sizeof(Block) + count * messageSize, 0));
  for (size_t i = 0; i < count; ++i) {
    rpcWriteHeader(b->bytes + i * messageSize,
                   RpcMessageHeader{1, 0, static_cast<uint16_t>(i + 1), static_cast<uint16_t>(messageSize - 8)});
  }
  b->block.requestCode = kRpcIndicationReceive;
  b->block.data = reinterpret_cast<uint8_t*>(&b->record);
  b->block.length = static_cast<uint32_t>(sizeof(RpcDataRecord) + count * messageSize);
  b->record.device = &device;
  b->record.totalLength = static_cast<uint32_t>(count * messageSize);
  b->record.messages = b->bytes;
  for (auto _ : state) {
    heapAddRef(b);  // the dispatch releases one reference
    benchmark::DoNotOptimize(rpcDispatchMessage(table, tableCount, &device, &b->block, nullptr));
  }
  heapFree(b);
  rpcClearHandlerTables();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * messageSize));
}

void BM_MemcpySameBytes(benchmark::State& state) {
  const size_t messageSize = static_cast<size_t>(state.range(0));
  const size_t count = kBlockBytes / messageSize;
  std::vector<uint8_t> from(count * messageSize, 0x5A), to(count * messageSize);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * from.size()));
}

struct HandOff {
  PAL::Event done;
  HandOff() { palEventInit(&done, kPalEventAuto); }
  ~HandOff() { palEventDestroy(&done); }
};

void BM_RpcPostCallLatency(benchmark::State& state) {
  HandOff h;
  for (auto _ : state) {
    rpcPostCall([](uint64_t a, uint64_t, uint32_t) { palEventSet(&reinterpret_cast<HandOff*>(a)->done); },
                reinterpret_cast<uint64_t>(&h), 0, 0);
    palEventWait(&h.done, nullptr);
  }
}

void BM_TossWorkItemLatency(benchmark::State& state) {
  HandOff h;
  TossItem item;
  const uint32_t id = tossNewItemId(kTossPoolGeneral);
  for (auto _ : state) {
    tossInitItem(&item, [](void* c) { palEventSet(&static_cast<HandOff*>(c)->done); }, &h, id);
    tossPostItem(&item, 0);
    palEventWait(&h.done, nullptr);
  }
}

}  // namespace

BENCHMARK(BM_RpcBlockDispatch)->Arg(64)->Arg(1400);
BENCHMARK(BM_MemcpySameBytes)->Arg(64)->Arg(1400);
BENCHMARK(BM_RpcPostCallLatency)->UseRealTime();
BENCHMARK(BM_TossWorkItemLatency)->UseRealTime();
