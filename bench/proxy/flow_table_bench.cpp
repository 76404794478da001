// The flow table's per-packet paths: findFlow among 3000 flows from 1 and 8
// threads next to a mutex-guarded std::unordered_map of the same keys;
// addBytesSent with its allocations counted; and the worst case of joining
// a datagram (its fragments in reverse order) next to a memcpy of its bytes.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "bench/support/allocation_count.h"
#include "net/packet/packet_parser.h"
#include "proxy/flow/flow_table.h"
#include "proxy/flow/fragment_key_map.h"
#include "proxy/flow/ip_fragment_table.h"
#include "core/heap.h"

namespace {

using namespace vpn::proxy;

constexpr uint32_t kFlows = 3000;

FlowKey benchKey(uint32_t n) {
  FlowKey k{};
  k.local.m_address.ipv4.addr_family = kSilFamilyIpv4;
  inet_pton(AF_INET, "10.0.0.1", k.local.m_address.ipv4.addr_b);
  k.local.m_address.ipv4.port = htons(static_cast<uint16_t>(1024 + n));
  k.remote.m_address.ipv4.addr_family = kSilFamilyIpv4;
  inet_pton(AF_INET, "192.0.2.9", k.remote.m_address.ipv4.addr_b);
  k.remote.m_address.ipv4.port = htons(443);
  k.protocol = 6;
  return k;
}

struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const { return fnv1a32(&k, sizeof k); }
};
struct FlowKeyEqual {
  bool operator()(const FlowKey& a, const FlowKey& b) const { return flowKeysEqual(a, b); }
};

// The engine's heaps and one table of 3000 TCP flows, shared by the runs.
struct Fixture {
  Fixture() {
    heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast);
    flowTableCreate();
    for (uint32_t i = 0; i < kFlows; ++i) {
      auto flow = flowTable()->addFlow(benchKey(i), 2, 0, 0, 0);
      map.emplace(benchKey(i), flow);
    }
  }
  ~Fixture() {
    map.clear();
    flowTableDestroy();
    fragmentKeyToFlowKeyTableReset();
    heapsDestroy();
  }
  std::mutex mutex;
  std::unordered_map<FlowKey, std::shared_ptr<FlowEntry>, FlowKeyHash, FlowKeyEqual> map;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_FindFlow(benchmark::State& state) {
  fixture();
  const std::shared_ptr<FlowTable> table = flowTable();
  uint32_t n = static_cast<uint32_t>(state.thread_index()) * 977;
  for (auto _ : state) {
    std::shared_ptr<FlowEntry> flow = table->findFlow(benchKey(n++ % kFlows));
    benchmark::DoNotOptimize(flow);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LockedUnorderedMapFind(benchmark::State& state) {
  Fixture& f = fixture();
  uint32_t n = static_cast<uint32_t>(state.thread_index()) * 977;
  for (auto _ : state) {
    std::shared_ptr<FlowEntry> flow;
    {
      std::lock_guard<std::mutex> guard(f.mutex);
      const auto it = f.map.find(benchKey(n++ % kFlows));
      if (it != f.map.end()) flow = it->second;
    }
    benchmark::DoNotOptimize(flow);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AddBytesSent(benchmark::State& state) {
  fixture();
  const std::shared_ptr<FlowEntry> flow = flowTable()->findFlow(benchKey(1));
  const uint64_t before = krv::bench::allocationCount();
  for (auto _ : state) flow->addBytesSent(1400);
  state.counters["allocations"] =
      benchmark::Counter(static_cast<double>(krv::bench::allocationCount() - before), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}

// The fragments of a 64 KiB UDP datagram (44 of 1480 bytes), last first.
std::vector<std::vector<uint8_t>> reverseFragments() {
  const uint32_t payload = 65000;
  std::vector<uint8_t> udp(payload, 0x5A);
  udp[4] = static_cast<uint8_t>(payload >> 8);
  udp[5] = static_cast<uint8_t>(payload);
  std::vector<std::vector<uint8_t>> out;
  for (uint32_t at = 0; at < payload; at += 1480) {
    const uint32_t n = std::min<uint32_t>(1480, payload - at);
    std::vector<uint8_t> p(20 + n, 0);
    p[0] = 0x45;
    packetWrite16(&p[2], static_cast<uint16_t>(20 + n));
    packetWrite16(&p[4], 0x4242);
    packetWrite16(&p[6], static_cast<uint16_t>((at + n < payload ? 0x2000 : 0) | (at / 8)));
    p[8] = 64;
    p[9] = 17;
    p[12] = 10, p[15] = 1, p[16] = 192, p[18] = 2, p[19] = 9;
    std::memcpy(&p[20], &udp[at], n);
    out.insert(out.begin(), std::move(p));
  }
  return out;
}

void BM_ReassembleReverseOrder(benchmark::State& state) {
  fixture();
  std::vector<std::vector<uint8_t>> pieces = reverseFragments();
  IpFragmentTableImpl table;
  uint64_t bytes = 0;
  for (auto _ : state) {
    PacketInfo info;
    for (auto& p : pieces) {
      packetParse(info, PacketBuffer{p.data(), 0, static_cast<uint32_t>(p.size())}, kIfTypeIp);
      table.addFragment(info);
    }
    auto list = table.takeFragments(fragmentKeyForPacket(info));
    auto joined = ipReassembleFragments(*list);
    benchmark::DoNotOptimize(joined);
    bytes += joined->size;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_MemcpyOfTheDatagram(benchmark::State& state) {
  const std::vector<std::vector<uint8_t>> pieces = reverseFragments();
  std::vector<uint8_t> out(65535);
  uint64_t bytes = 0;
  for (auto _ : state) {
    size_t at = 0;
    for (const auto& p : pieces) {
      std::memcpy(out.data() + at, p.data() + 20, p.size() - 20);
      at += p.size() - 20;
    }
    benchmark::DoNotOptimize(out.data());
    bytes += at;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

}  // namespace

BENCHMARK(BM_FindFlow)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LockedUnorderedMapFind)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_AddBytesSent);
BENCHMARK(BM_ReassembleReverseOrder);
BENCHMARK(BM_MemcpyOfTheDatagram);
