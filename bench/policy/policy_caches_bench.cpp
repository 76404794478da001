// The policy engine's caches on the packet path: DNS snooping's address
// lookup and a record cycle at 4,000 entries from 1 and 8 threads, next to a
// mutex-guarded std::unordered_map doing the same in the same run; the
// inventory's flow-path questions (no allocation per call); and the TTL
// clamp of a DNS answer next to a memcpy of the same packet.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/packet/packet_parser.h"
#include "policy/apps/app_inventory.h"
#include "policy/dns/dns_snoop.h"
#include "core/heap.h"

namespace {

constexpr uint32_t kCacheBenchEntries = 4000;

bool cacheBenchReady() {
  static const bool ready = [] {
    if (heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast) < 0) return false;
    if (!krv::policy::DnsSnoopCache::start()) return false;
    krv::policy::DnsSnoopCache& cache = *krv::policy::DnsSnoopCache::instance();
    for (uint32_t i = 0; i < kCacheBenchEntries; ++i) {
      SilAddress a{};
      a.m_address.ipv4.addr_family = kSilFamilyIpv4;
      a.m_address.ipv4.addr = htonl(0x0A000000u + i);
      const std::string name = "host" + std::to_string(i) + ".example";
      DnsSnoopContext c;
      cache.begin(&c, name.c_str(), 1, 0, 1);
      cache.addAddress(&c, 60, &a, &a);
      cache.end(&c);
    }
    if (!krv::policy::AppInventory::start([](uint64_t, uint64_t* s) {
          *s = 1;
          return true;
        })) {
      return false;
    }
    krv::policy::AppInventory::instance()->addProcess(4242, u"com.bench", u"/bin/bench", u"Bench", u"1", 0, 0,
                                                      nullptr);
    return true;
  }();
  return ready;
}

SilSockAddress cacheBenchAddress(uint32_t i) {
  SilSockAddress s{};
  s.m_address.ipv4.addr_family = kSilFamilyIpv4;
  s.m_address.ipv4.addr = htonl(0x0A000000u + i % kCacheBenchEntries);
  s.m_address.ipv4.port = htons(443);
  return s;
}

void BM_dnsSnoopLookupAddress(benchmark::State& state) {
  if (!cacheBenchReady()) {
    state.SkipWithError("caches did not start");
    return;
  }
  krv::policy::DnsSnoopCache& cache = *krv::policy::DnsSnoopCache::instance();
  uint32_t i = static_cast<uint32_t>(state.thread_index()) * 977;
  for (auto _ : state) {
    const SilSockAddress s = cacheBenchAddress(i++);
    benchmark::DoNotOptimize(cache.getAddressOwner(&s));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_dnsSnoopLookupAddress)->Threads(1)->Threads(8)->UseRealTime();

// One answer recorded for an existing address (a context, a merge, the end).
void BM_dnsSnoopRecordCycle(benchmark::State& state) {
  if (!cacheBenchReady()) {
    state.SkipWithError("caches did not start");
    return;
  }
  krv::policy::DnsSnoopCache& cache = *krv::policy::DnsSnoopCache::instance();
  uint32_t i = static_cast<uint32_t>(state.thread_index()) * 977;
  for (auto _ : state) {
    SilAddress a{};
    a.m_address.ipv4.addr_family = kSilFamilyIpv4;
    a.m_address.ipv4.addr = htonl(0x0A000000u + i % kCacheBenchEntries);
    char name[32];
    std::snprintf(name, sizeof name, "host%u.example", i % kCacheBenchEntries);
    DnsSnoopContext c;
    cache.begin(&c, name, 1, 0, 1);
    cache.addAddress(&c, 60, &a, &a);
    cache.end(&c);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_dnsSnoopRecordCycle)->Threads(1)->Threads(8)->UseRealTime();

// The peer: one mutex over an unordered_map from address to (name, owner).
struct MapPeer {
  std::mutex mu;
  std::unordered_map<uint32_t, std::pair<std::string, uint64_t>> map;
  MapPeer() {
    for (uint32_t i = 0; i < kCacheBenchEntries; ++i) map[0x0A000000u + i] = {"host" + std::to_string(i), 2};
  }
};

MapPeer& mapPeer() {
  static MapPeer peer;
  return peer;
}

void BM_mutexMapLookup(benchmark::State& state) {
  MapPeer& peer = mapPeer();
  uint32_t i = static_cast<uint32_t>(state.thread_index()) * 977;
  for (auto _ : state) {
    std::lock_guard<std::mutex> g(peer.mu);
    const auto it = peer.map.find(0x0A000000u + i++ % kCacheBenchEntries);
    benchmark::DoNotOptimize(it->second.second);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_mutexMapLookup)->Threads(1)->Threads(8)->UseRealTime();

void BM_mutexMapRecordCycle(benchmark::State& state) {
  MapPeer& peer = mapPeer();
  uint32_t i = static_cast<uint32_t>(state.thread_index()) * 977;
  for (auto _ : state) {
    char name[32];
    std::snprintf(name, sizeof name, "host%u.example", i % kCacheBenchEntries);
    std::lock_guard<std::mutex> g(peer.mu);
    auto& slot = peer.map[0x0A000000u + i++ % kCacheBenchEntries];
    slot.first = name;
    slot.second = 2;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_mutexMapRecordCycle)->Threads(1)->Threads(8)->UseRealTime();

void BM_appTableHasProcess(benchmark::State& state) {
  if (!cacheBenchReady()) {
    state.SkipWithError("caches did not start");
    return;
  }
  krv::policy::AppInventory& inv = *krv::policy::AppInventory::instance();
  const uint32_t blocksBefore = heapLiveBlocks(utilityHeap());
  for (auto _ : state) benchmark::DoNotOptimize(inv.hasProcess(4242));
  state.counters["heap_blocks_added"] = static_cast<double>(heapLiveBlocks(utilityHeap()) - blocksBefore);
}
BENCHMARK(BM_appTableHasProcess);

void BM_appTableTestAndClearNew(benchmark::State& state) {
  if (!cacheBenchReady()) {
    state.SkipWithError("caches did not start");
    return;
  }
  krv::policy::AppInventory& inv = *krv::policy::AppInventory::instance();
  const uint32_t blocksBefore = heapLiveBlocks(utilityHeap());
  for (auto _ : state) benchmark::DoNotOptimize(inv.testAndClearNew(4242));
  state.counters["heap_blocks_added"] = static_cast<double>(heapLiveBlocks(utilityHeap()) - blocksBefore);
}
BENCHMARK(BM_appTableTestAndClearNew);

// An IPv6 UDP DNS answer with four AAAA records of TTL 3600.
std::vector<uint8_t> clampBenchPacket() {
  std::vector<uint8_t> dns = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 4, 0, 0, 0, 0};
  const uint8_t name[] = {3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
  dns.insert(dns.end(), name, name + sizeof name);
  dns.insert(dns.end(), {0, 28, 0, 1});
  for (int i = 0; i < 4; ++i) {
    dns.insert(dns.end(), {0xC0, 12, 0, 28, 0, 1, 0, 0, 0x0E, 0x10, 0, 16});
    for (int b = 0; b < 16; ++b) dns.push_back(static_cast<uint8_t>(b + i));
  }
  std::vector<uint8_t> p(48 + dns.size(), 0);
  p[0] = 0x60;
  const uint16_t udpLength = static_cast<uint16_t>(8 + dns.size());
  p[4] = static_cast<uint8_t>(udpLength >> 8);
  p[5] = static_cast<uint8_t>(udpLength);
  p[6] = 17;
  p[7] = 64;
  p[23] = 0x53;
  p[39] = 0x02;
  p[40] = 0;
  p[41] = 53;
  p[42] = 0x9C;
  p[43] = 0x40;
  p[44] = p[4];
  p[45] = p[5];
  p[46] = 0x55;
  p[47] = 0xAA;
  std::memcpy(p.data() + 48, dns.data(), dns.size());
  return p;
}

void BM_dnsSnoopClampTtl(benchmark::State& state) {
  if (!cacheBenchReady()) {
    state.SkipWithError("caches did not start");
    return;
  }
  krv::policy::DnsSnoopCache& cache = *krv::policy::DnsSnoopCache::instance();
  const std::vector<uint8_t> original = clampBenchPacket();
  std::vector<uint8_t> packet = original;
  for (auto _ : state) {
    std::memcpy(packet.data(), original.data(), original.size());  // fresh TTLs each time
    PacketInfo info;
    packetParse(info, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp);
    cache.clampTtl(info);
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * original.size()));
}
BENCHMARK(BM_dnsSnoopClampTtl);

void BM_packetMemcpy(benchmark::State& state) {
  const std::vector<uint8_t> original = clampBenchPacket();
  std::vector<uint8_t> packet(original.size());
  for (auto _ : state) {
    std::memcpy(packet.data(), original.data(), original.size());
    benchmark::DoNotOptimize(packet.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * original.size()));
}
BENCHMARK(BM_packetMemcpy);

}  // namespace
