// Address text per call: the engine's parser and formatter next to the C
// library's inet_pton / inet_ntop on the same addresses (the peer handles
// only the bare address, no prefix, scope or port).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/ip/address_text.h"

namespace {

const std::vector<std::string> kIpv4 = {"10.1.2.3", "192.168.100.200", "172.16.0.1", "8.8.8.8"};
const std::vector<std::string> kIpv6 = {"2001:db8::1", "fe80::1c2d:3e4f:5a6b:7c8d", "::ffff:192.0.2.1",
                                        "2001:db8:85a3:8d3:1319:8a2e:370:7348"};

void parseEngine(benchmark::State& state, const std::vector<std::string>& texts) {
  tagSIL_NETADDRESS_GENERIC n;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& t = texts[i++ % texts.size()];
    benchmark::DoNotOptimize(silAddressParse(t.data(), t.size(), &n, 0));
    benchmark::DoNotOptimize(n);
  }
}

void parsePeer(benchmark::State& state, const std::vector<std::string>& texts, int family) {
  uint8_t out[16];
  size_t i = 0;
  for (auto _ : state) {
    const std::string& t = texts[i++ % texts.size()];
    benchmark::DoNotOptimize(inet_pton(family, t.c_str(), out));
    benchmark::DoNotOptimize(out);
  }
}

std::vector<tagSIL_NETADDRESS_GENERIC> parsed(const std::vector<std::string>& texts) {
  std::vector<tagSIL_NETADDRESS_GENERIC> out(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) silAddressParse(texts[i].data(), texts[i].size(), &out[i], 0);
  return out;
}

void formatEngine(benchmark::State& state, const std::vector<std::string>& texts) {
  const auto values = parsed(texts);
  size_t i = 0;
  for (auto _ : state) {
    SilNetText text = silNetToText(&values[i++ % values.size()], 0);
    benchmark::DoNotOptimize(text);
  }
}

void formatPeer(benchmark::State& state, const std::vector<std::string>& texts, int family) {
  const auto values = parsed(texts);
  char out[INET6_ADDRSTRLEN];
  size_t i = 0;
  for (auto _ : state) {
    const auto& v = values[i++ % values.size()];
    const void* bytes = family == AF_INET ? static_cast<const void*>(&v.ipv4.address.addr) : v.ipv6.address.addr;
    benchmark::DoNotOptimize(inet_ntop(family, bytes, out, sizeof out));
  }
}

void BM_ParseIpv4_Engine(benchmark::State& s) { parseEngine(s, kIpv4); }
void BM_ParseIpv4_InetPton(benchmark::State& s) { parsePeer(s, kIpv4, AF_INET); }
void BM_ParseIpv6_Engine(benchmark::State& s) { parseEngine(s, kIpv6); }
void BM_ParseIpv6_InetPton(benchmark::State& s) { parsePeer(s, kIpv6, AF_INET6); }
void BM_FormatIpv4_Engine(benchmark::State& s) { formatEngine(s, kIpv4); }
void BM_FormatIpv4_InetNtop(benchmark::State& s) { formatPeer(s, kIpv4, AF_INET); }
void BM_FormatIpv6_Engine(benchmark::State& s) { formatEngine(s, kIpv6); }
void BM_FormatIpv6_InetNtop(benchmark::State& s) { formatPeer(s, kIpv6, AF_INET6); }

// The full forms the peer cannot read: prefix, scope and port.
void BM_ParseFullForm_Engine(benchmark::State& s) {
  parseEngine(s, {"[2001:db8::1%4/64]:443", "10.1.2.0/255.255.255.0:8080", "192.0.2.1/24:53"});
}

BENCHMARK(BM_ParseIpv4_Engine);
BENCHMARK(BM_ParseIpv4_InetPton);
BENCHMARK(BM_ParseIpv6_Engine);
BENCHMARK(BM_ParseIpv6_InetPton);
BENCHMARK(BM_FormatIpv4_Engine);
BENCHMARK(BM_FormatIpv4_InetNtop);
BENCHMARK(BM_FormatIpv6_Engine);
BENCHMARK(BM_FormatIpv6_InetNtop);
BENCHMARK(BM_ParseFullForm_Engine);

}  // namespace
