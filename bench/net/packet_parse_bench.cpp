// Parse cost per packet: an IPv4 TCP segment, an IPv6 UDP datagram and a
// DNS query behind UDP (packet and DNS message), next to a memcpy of the same
// bytes (the cost of merely touching them). The parser must not allocate:
// every allocation made inside the timed loops is counted through the C
// allocator, which the program interposes, and reported per packet.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/packet/dns_parser.h"
#include "net/packet/packet_parser.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_memalign(size_t, size_t);
extern "C" void __libc_free(void*);

namespace {
std::atomic<uint64_t> g_allocations{0};
}

extern "C" void* malloc(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
extern "C" int posix_memalign(void** out, size_t alignment, size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  *out = __libc_memalign(alignment, n);
  return *out ? 0 : 12;
}
extern "C" void* aligned_alloc(size_t alignment, size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, n);
}
extern "C" void free(void* p) { __libc_free(p); }

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// IPv4 (20) + TCP with a timestamp option (32) + 1200 bytes of payload.
Bytes ipv4Tcp() {
  Bytes b(20 + 32 + 1200, 0);
  b[0] = 0x45;
  put16(b, 2, static_cast<uint16_t>(b.size()));
  b[8] = 64;
  b[9] = 6;
  b[12] = 10, b[15] = 1, b[16] = 192, b[19] = 7;
  put16(b, 20, 40000);
  put16(b, 22, 443);
  b[32] = 8 << 4;
  b[33] = 0x18;
  b[40] = 1, b[41] = 1, b[42] = 8, b[43] = 10;
  return b;
}

// IPv6 (40) + UDP (8) + 1200 bytes of payload.
Bytes ipv6Udp() {
  Bytes b(40 + 8 + 1200, 0);
  b[0] = 0x60;
  put16(b, 4, static_cast<uint16_t>(8 + 1200));
  b[6] = 17;
  b[7] = 64;
  b[8] = 0x20, b[9] = 0x01, b[23] = 1, b[24] = 0x20, b[25] = 0x01, b[39] = 2;
  put16(b, 40, 40000);
  put16(b, 42, 443);
  put16(b, 44, 8 + 1200);
  return b;
}

// IPv4 + UDP + a query for www.example.com type A.
Bytes dnsQuery() {
  const uint8_t message[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 3,   'w', 'w', 'w', 7, 'e',
                             'x',  'a',  'm',  'p',  'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1,   0,   1};
  Bytes b(28 + sizeof message, 0);
  b[0] = 0x45;
  put16(b, 2, static_cast<uint16_t>(b.size()));
  b[8] = 64;
  b[9] = 17;
  b[12] = 10, b[15] = 1, b[16] = 10, b[19] = 53;
  put16(b, 20, 40000);
  put16(b, 22, 53);
  put16(b, 24, static_cast<uint16_t>(8 + sizeof message));
  std::memcpy(b.data() + 28, message, sizeof message);
  return b;
}

void reportPerPacket(benchmark::State& state, uint64_t before, size_t bytes) {
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before) /
                                                   static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void parsePacket(benchmark::State& state, Bytes packet) {
  const PacketBuffer buffer{packet.data(), 0, static_cast<uint32_t>(packet.size())};
  PacketInfo info;
  if (packetParse(info, buffer, kIfTypeIp) != kStatusSuccess) state.SkipWithError("packet does not parse");
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    const Status s = packetParse(info, buffer, kIfTypeIp);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(info.m_transport.m_data);
  }
  reportPerPacket(state, before, packet.size());
}

void BM_Parse_Ipv4Tcp(benchmark::State& state) { parsePacket(state, ipv4Tcp()); }
void BM_Parse_Ipv6Udp(benchmark::State& state) { parsePacket(state, ipv6Udp()); }

void BM_Parse_DnsQuery(benchmark::State& state) {
  Bytes packet = dnsQuery();
  const PacketBuffer buffer{packet.data(), 0, static_cast<uint32_t>(packet.size())};
  DnsPacketInfo info;
  if (packetInfoParse(info, buffer, kIfTypeIp) != kStatusSuccess || !packetIsDnsQuery(info)) {
    state.SkipWithError("query does not parse");
  }
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    const Status s = packetInfoParse(info, buffer, kIfTypeIp);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(info.m_dnsHeader);
  }
  reportPerPacket(state, before, packet.size());
}

// The same query parsed and its question decoded (what the DNS proxy does).
void BM_Parse_DnsQueryAndQuestion(benchmark::State& state) {
  Bytes packet = dnsQuery();
  const PacketBuffer buffer{packet.data(), 0, static_cast<uint32_t>(packet.size())};
  DnsPacketInfo info;
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    packetInfoParse(info, buffer, kIfTypeIp);
    const DnsQuestion q = dnsQuestionAt(info, 0);
    benchmark::DoNotOptimize(q.qtype);
  }
  reportPerPacket(state, before, packet.size());
}

// Peer: copying the packet's bytes once.
void memcpyPacket(benchmark::State& state, Bytes packet) {
  Bytes copy(packet.size());
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    std::memcpy(copy.data(), packet.data(), packet.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  reportPerPacket(state, before, packet.size());
}
void BM_Memcpy_Ipv4Tcp(benchmark::State& state) { memcpyPacket(state, ipv4Tcp()); }
void BM_Memcpy_DnsQuery(benchmark::State& state) { memcpyPacket(state, dnsQuery()); }

BENCHMARK(BM_Parse_Ipv4Tcp);
BENCHMARK(BM_Parse_Ipv6Udp);
BENCHMARK(BM_Parse_DnsQuery);
BENCHMARK(BM_Parse_DnsQueryAndQuestion);
BENCHMARK(BM_Memcpy_Ipv4Tcp);
BENCHMARK(BM_Memcpy_DnsQuery);

}  // namespace
