// Server-name extraction per ClientHello, next to the detection alone and a
// copy of the same hello.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/packet/handshake.h"

namespace {

void put16(std::vector<uint8_t>& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void extension(std::vector<uint8_t>& b, uint16_t type, size_t length, uint8_t fill) {
  put16(b, type);
  put16(b, length);
  b.insert(b.end(), length, fill);
}

// A browser-like hello: several extensions before the server name, a key
// share and padding after it, about 600 bytes.
std::vector<uint8_t> clientHello() {
  const std::string name = "www.example.com";
  std::vector<uint8_t> ext;
  extension(ext, 0xFF01, 1, 0);
  extension(ext, 10, 10, 0x1d);
  extension(ext, 11, 2, 1);
  extension(ext, 35, 0, 0);
  extension(ext, 16, 14, 'h');
  put16(ext, 0);  // server name
  put16(ext, name.size() + 5);
  put16(ext, name.size() + 3);
  ext.push_back(0);
  put16(ext, name.size());
  ext.insert(ext.end(), name.begin(), name.end());
  extension(ext, 13, 18, 4);
  extension(ext, 51, 107, 0x55);
  extension(ext, 43, 5, 3);
  extension(ext, 21, 200, 0);

  std::vector<uint8_t> body{3, 3};
  body.insert(body.end(), 32, 0x11);
  body.push_back(32);
  body.insert(body.end(), 32, 0x22);
  put16(body, 32);
  body.insert(body.end(), 32, 0x13);
  body.push_back(1);
  body.push_back(0);
  put16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());

  std::vector<uint8_t> hello{22, 3, 1};
  put16(hello, body.size() + 4);
  hello.push_back(1);
  hello.push_back(0);
  put16(hello, body.size());
  hello.insert(hello.end(), body.begin(), body.end());
  return hello;
}

void BM_ServerName(benchmark::State& state) {
  const auto hello = clientHello();
  char name[256];
  for (auto _ : state) {
    benchmark::DoNotOptimize(tlsClientHelloServerName(hello.data(), hello.size(), name, sizeof name));
  }
  state.counters["hello_bytes"] = static_cast<double>(hello.size());
}

void BM_IsClientHello(benchmark::State& state) {
  const auto hello = clientHello();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tlsIsClientHello(hello.data(), hello.size()));
  }
}

void BM_MemcpyHello(benchmark::State& state) {
  const auto hello = clientHello();
  std::vector<uint8_t> out(hello.size());
  for (auto _ : state) {
    std::memcpy(out.data(), hello.data(), hello.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK(BM_ServerName);
BENCHMARK(BM_IsClientHello);
BENCHMARK(BM_MemcpyHello);
