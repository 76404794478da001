// The DNS proxy's two hot paths: building an answer packet (an A question
// answered with 4 records) next to a memcpy of a packet of the same size,
// and a pending-query add/find/release cycle next to the same cycle on a
// mutex-guarded std::unordered_map. Allocations per operation are reported
// beside the timings; the answer build allocates only its answer buffer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "bench/support/allocation_count.h"
#include "net/packet/packet_parser.h"
#include "proxy/dns/dns_answer.h"
#include "proxy/dns/pending_query_table.h"

namespace {

using namespace vpn::proxy;

std::vector<uint8_t> benchQuery() {
  const uint8_t dns[] = {0xab, 0xcd, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                         3,    'w',  'w',  'w',  7,    'e',  'x',  'a',  'm',  'p',  'l',  'e',
                         3,    'c',  'o',  'm',  0,    0x00, 0x01, 0x00, 0x01};
  std::vector<uint8_t> p(28 + sizeof dns, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  const uint8_t addresses[8] = {10, 0, 0, 2, 10, 0, 0, 1};
  std::memcpy(&p[12], addresses, 8);
  p[20] = 0x9c;
  p[21] = 0x40;
  p[23] = 53;
  p[24] = 0;
  p[25] = static_cast<uint8_t>(8 + sizeof dns);
  std::memcpy(&p[28], dns, sizeof dns);
  return p;
}

DnsRecordVector benchRecords() {
  DnsRecordVector records;
  for (uint8_t i = 0; i < 4; ++i) records.emplace_back("www.example.com", 1, 300, std::vector<uint8_t>{192, 0, 2, i});
  return records;
}

void BM_AnswerBuildA4(benchmark::State& state) {
  std::vector<uint8_t> bytes = benchQuery();
  PacketInfo query;
  packetParse(query, PacketBuffer{bytes.data(), 0, static_cast<uint32_t>(bytes.size())}, kIfTypeIp);
  const DnsRecordVector records = benchRecords();
  const uint64_t before = krv::bench::allocationCount();
  for (auto _ : state) {
    uint32_t size = 0;
    dnsBuildAnswerPacket(kStatusSuccess, query, records, &size, nullptr);
    std::unique_ptr<uint8_t[]> out(new uint8_t[size]);
    benchmark::DoNotOptimize(dnsBuildAnswerPacket(kStatusSuccess, query, records, &size, out.get()));
    benchmark::DoNotOptimize(out.get());
  }
  state.counters["allocs/op"] =
      static_cast<double>(krv::bench::allocationCount() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AnswerBuildA4);

void BM_AnswerSizedMemcpy(benchmark::State& state) {
  std::vector<uint8_t> bytes = benchQuery();
  PacketInfo query;
  packetParse(query, PacketBuffer{bytes.data(), 0, static_cast<uint32_t>(bytes.size())}, kIfTypeIp);
  const uint32_t size = dnsAnswerPacketSize(query, benchRecords());
  std::vector<uint8_t> source(size, 0x5A);
  const uint64_t before = krv::bench::allocationCount();
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[size]);
    std::memcpy(out.get(), source.data(), size);
    benchmark::DoNotOptimize(out.get());
  }
  state.counters["allocs/op"] =
      static_cast<double>(krv::bench::allocationCount() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AnswerSizedMemcpy);

void BM_PendingTableCycle(benchmark::State& state) {
  uint16_t id = 0;
  const uint64_t before = krv::bench::allocationCount();
  for (auto _ : state) {
    const uint64_t key = dnsQueryKey(++id, 40000, 1);
    auto entry = std::make_unique<PendingDnsQuery>(key, "www.example.com", nullptr);
    PendingQueryNode* node = nullptr;
    pendingQueryTableAdd(key, entry, &node);
    PendingQueryNode* found = pendingQueryTableFind(key);
    benchmark::DoNotOptimize(found);
    pendingQueryTableRelease(found);
    pendingQueryTableRemove(node);
    pendingQueryTableRelease(node);
  }
  state.counters["allocs/op"] =
      static_cast<double>(krv::bench::allocationCount() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PendingTableCycle);

void BM_MutexMapCycle(benchmark::State& state) {
  std::mutex mu;
  std::unordered_map<uint64_t, std::unique_ptr<std::string>> map;
  map.reserve(256);
  uint16_t id = 0;
  const uint64_t before = krv::bench::allocationCount();
  for (auto _ : state) {
    const uint64_t key = dnsQueryKey(++id, 40000, 1);
    {
      std::lock_guard<std::mutex> g(mu);
      map.emplace(key, std::make_unique<std::string>("www.example.com"));
    }
    {
      std::lock_guard<std::mutex> g(mu);
      benchmark::DoNotOptimize(map.find(key)->second.get());
    }
    {
      std::lock_guard<std::mutex> g(mu);
      map.erase(key);
    }
  }
  state.counters["allocs/op"] =
      static_cast<double>(krv::bench::allocationCount() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MutexMapCycle);

}  // namespace
