// Parse cost per packet: an IPv4 TCP segment, an IPv6 UDP datagram and a
// DNS query behind UDP (packet and DNS message), next to a memcpy of the same
// bytes (the cost of merely touching them). The parser must not allocate:
// every allocation made inside the timed loops is counted through the C
// allocator, which the program interposes (bench/support), and reported per
// packet.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/support/allocation_count.h"
#include "net/packet/dns_parser.h"
#include "net/packet/packet_parser.h"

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

// Allocations and packets per second; the parse reads headers only, so no
// byte rate is given.
void reportPerPacket(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(krv::bench::allocationCount() - before) /
                                                   static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}

// Times `parse` (true when the packet parsed as expected) on one packet.
template <class Info, class Parse>
void timeParse(benchmark::State& state, Bytes packet, Parse parse) {
  const PacketBuffer buffer{packet.data(), 0, static_cast<uint32_t>(packet.size())};
  Info info;
  if (!parse(info, buffer)) state.SkipWithError("packet does not parse");
  const uint64_t before = krv::bench::allocationCount();
  for (auto _ : state) {
    const bool ok = parse(info, buffer);
    benchmark::DoNotOptimize(ok);
  }
  reportPerPacket(state, before);
}

bool parsePacket(PacketInfo& info, const PacketBuffer& buffer) {
  return packetParse(info, buffer, kIfTypeIp) == kStatusSuccess && info.m_transport.m_data != nullptr;
}
bool parseDns(DnsPacketInfo& info, const PacketBuffer& buffer) {
  return packetInfoParse(info, buffer, kIfTypeIp) == kStatusSuccess && info.m_dnsHeader != nullptr;
}
// What the DNS proxy does with a query: parse it and decode its question.
bool parseDnsAndQuestion(DnsPacketInfo& info, const PacketBuffer& buffer) {
  return parseDns(info, buffer) && dnsQuestionAt(info, 0).qtype == 1;
}

void BM_Parse_Ipv4Tcp(benchmark::State& state) { timeParse<PacketInfo>(state, ipv4Tcp(), parsePacket); }
void BM_Parse_Ipv6Udp(benchmark::State& state) { timeParse<PacketInfo>(state, ipv6Udp(), parsePacket); }
void BM_Parse_DnsQuery(benchmark::State& state) { timeParse<DnsPacketInfo>(state, dnsQuery(), parseDns); }
void BM_Parse_DnsQueryAndQuestion(benchmark::State& state) {
  timeParse<DnsPacketInfo>(state, dnsQuery(), parseDnsAndQuestion);
}

// Peer: copying the packet's bytes once.
void memcpyPacket(benchmark::State& state, Bytes packet) {
  Bytes copy(packet.size());
  const uint64_t before = krv::bench::allocationCount();
  for (auto _ : state) {
    std::memcpy(copy.data(), packet.data(), packet.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  reportPerPacket(state, before);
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
