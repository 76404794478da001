// UDP datagrams per second over loopback through the socket layer (sends
// with callback completion contexts on the benchmark thread, receives and
// receive callbacks on the ready-socket manager's thread), next to a plain
// pair of blocking sockets with the receiver on a thread of its own (the
// conventional peer), in the same run and with the same window: each
// iteration sends a window of datagrams and waits until all have arrived.
// Datagrams lost on the way (a full receive buffer) end the wait after a
// second and are counted in "lost".
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/heap.h"
#include "sil/service/sil_service.h"
#include "sil/sock/completion_context_impl.h"
#include "sil/sock/socket.h"

namespace {

constexpr int kWindow = 32;

struct Engine {
  Engine() {
    heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast);
    silSockStart();
    SILSock::getDefaultProvider(&provider);
    SILSock::getDefaultCompletionContextFactory(&factory);
  }
  SILSock::CTaskOffloadRegistrar<SILSock::CTOSSTaskOffload> offload;
  SILSock::CProvider* provider = nullptr;
  SILSock::CCompletionContextFactory* factory = nullptr;
};

Engine& engine() {
  static Engine e;
  return e;
}

bool waitUntil(const std::atomic<uint64_t>& counter, uint64_t target) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (counter.load(std::memory_order_acquire) < target) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

SilSockAddress loopbackAddress(int family) {
  SilSockAddress a{};
  if (family == kSilFamilyIpv4) {
    a.m_address.ipv4.addr_family = kSilFamilyIpv4;
    a.m_address.ipv4.addr = htonl(INADDR_LOOPBACK);
  } else {
    a.m_address.ipv6.addr_family = kSilFamilyIpv6;
    a.m_address.ipv6.addr[15] = 1;
  }
  return a;
}

std::atomic<uint64_t> g_received{0};
std::atomic<uint64_t> g_sent{0};

void onDatagram(SILSock::CDatagramSocket*, int32_t, SILSock::CSGBuffer*, uint32_t, const SilSockAddress*) {
  g_received.fetch_add(1, std::memory_order_release);
}

void onSent(SILSock::CCompletionContext*, void*) { g_sent.fetch_add(1, std::memory_order_release); }

// Arguments: family (2 or 23), datagram size.
void BM_SocketLayerUdp(benchmark::State& state) {
  Engine& e = engine();
  const int family = static_cast<int>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1));
  SILSock::CSocket* receiver = nullptr;
  SILSock::CSocket* sender = nullptr;
  SILSock::socket(e.provider, family, SILSock::kSocketTypeDatagram, 0, 0, &receiver);
  SILSock::socket(e.provider, family, SILSock::kSocketTypeDatagram, 0, 0, &sender);
  if (!receiver || !sender) {
    state.SkipWithError("no socket");
    return;
  }
  const SilSockAddress any = loopbackAddress(family);
  SILSock::bind(receiver, &any, nullptr);
  SilSockAddress to{};
  SILSock::getLocalAddress(receiver, &to, sizeof to, nullptr);
  SILSock::registerDatagramEventCallbacks(receiver, &onDatagram);
  std::vector<uint8_t> bytes(size, 0x5A);
  SILSock::CSGBuffer* buffer = nullptr;
  SILSock::createSGBuffer(e.provider, bytes.data(), bytes.size(), &buffer);
  std::vector<SILSock::CCompletionContext*> contexts;
  for (int i = 0; i < kWindow; ++i) contexts.push_back(SILSock::createCallbackContext(e.factory, &onSent, nullptr));

  g_received = 0;
  g_sent = 0;
  uint64_t expected = 0;
  uint64_t lost = 0;
  for (auto _ : state) {
    for (int i = 0; i < kWindow; ++i) SILSock::sendTo(sender, buffer, nullptr, &to, 0, nullptr, contexts[i]);
    expected += kWindow;
    waitUntil(g_sent, expected);
    if (!waitUntil(g_received, expected - lost)) lost = expected - g_received.load();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kWindow);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWindow * static_cast<int64_t>(size));
  state.counters["lost"] = static_cast<double>(lost);

  for (auto* c : contexts) SILSock::release(c);
  SILSock::release(buffer);
  SILSock::close(sender, nullptr);
  SILSock::close(receiver, nullptr);
  SILSock::release(sender);
  SILSock::release(receiver);
}

// The peer: blocking sendto on this thread, blocking recv on another.
void BM_PlainBlockingUdp(benchmark::State& state) {
  const int domain = state.range(0) == kSilFamilyIpv4 ? AF_INET : AF_INET6;
  const size_t size = static_cast<size_t>(state.range(1));
  const int receiver = ::socket(domain, SOCK_DGRAM, 0);
  const int sender = ::socket(domain, SOCK_DGRAM, 0);
  sockaddr_in6 to{};
  socklen_t length = 0;
  if (domain == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&to);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  } else {
    to.sin6_family = AF_INET6;
    to.sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  }
  ::bind(receiver, reinterpret_cast<sockaddr*>(&to), length);
  ::getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &length);
  std::atomic<uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<uint8_t> in(65536);
    while (!stop.load()) {
      if (::recv(receiver, in.data(), in.size(), 0) >= 0) received.fetch_add(1, std::memory_order_release);
    }
  });
  std::vector<uint8_t> bytes(size, 0x5A);
  uint64_t expected = 0;
  uint64_t lost = 0;
  for (auto _ : state) {
    for (int i = 0; i < kWindow; ++i) {
      ::sendto(sender, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), length);
    }
    expected += kWindow;
    if (!waitUntil(received, expected - lost)) lost = expected - received.load();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kWindow);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWindow * static_cast<int64_t>(size));
  state.counters["lost"] = static_cast<double>(lost);
  stop = true;
  ::shutdown(receiver, SHUT_RDWR);
  const uint8_t wake = 0;
  ::sendto(sender, &wake, 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), length);
  reader.join();
  ::close(sender);
  ::close(receiver);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t family : {kSilFamilyIpv4, kSilFamilyIpv6}) {
    for (int64_t size : {64, 1400}) b->Args({family, size});
  }
  b->ArgNames({"family", "bytes"})->UseRealTime();
}

BENCHMARK(BM_SocketLayerUdp)->Apply(sizes);
BENCHMARK(BM_PlainBlockingUdp)->Apply(sizes);

}  // namespace
