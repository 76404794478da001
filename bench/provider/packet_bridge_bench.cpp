// The packet bridge's queue and wake-up: packets per second through
// queueReadPacket to a stub local processing on "pktb", next to a plain
// mutex-and-condition-variable queue feeding one consumer thread in the same
// run (the peer); and the include-route computation with 500 policy subnets
// and 100 pass-through holes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "adapter/packet_bridge/packet_bridge.h"
#include "adapter/vnic/vnic_include_routes.h"

namespace {

// A 60-byte IPv4 UDP packet.
std::vector<uint8_t> udpPacket() {
  std::vector<uint8_t> p(60, 0);
  p[0] = 0x45;
  p[3] = 60;
  p[8] = 64;
  p[9] = 17;
  p[12] = 10, p[13] = 8, p[15] = 2;
  p[16] = 192, p[19] = 1;
  p[20] = 0x13, p[21] = 0x88, p[22] = 0, p[23] = 53;
  p[25] = 40;
  return p;
}

class StubHost final : public PacketBridgeHost {
 public:
  void readPackets() override {}
  void processLocalPacket(uint8_t*, uint32_t, const uint64_t*, uint32_t) override {
    processed.fetch_add(1, std::memory_order_release);
  }
  bool tunnelConnected() override { return false; }
  void flowSync() override {}
  void startFragmentPurge() override {}
  void stopFragmentPurge() override {}
  std::atomic<uint64_t> processed{0};
};

void BM_PacketBridgeQueueAndWake(benchmark::State& state) {
  StubHost host;
  QzPacketBridge bridge(host);
  bridge.configure();
  bridge.start();
  bridge.startProcessing();
  const std::vector<uint8_t> packet = udpPacket();
  constexpr uint64_t kBurst = 256;
  uint64_t sent = 0;
  for (auto _ : state) {
    for (uint64_t i = 0; i < kBurst; ++i) bridge.queueReadPacket(packet.data(), 60, 2);
    sent += kBurst;
    // Keep the backlog bounded so admission never refuses.
    while (sent - host.processed.load(std::memory_order_acquire) > 4096) std::this_thread::yield();
  }
  while (host.processed.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  const QzPacketBridge::Stats s = bridge.copyStats().byType[QzPacketBridge::ReadPacket];
  state.counters["discarded"] = static_cast<double>(s.discarded);
  bridge.shutdown();
  bridge.cleanup();
}
BENCHMARK(BM_PacketBridgeQueueAndWake)->UseRealTime();

// The peer: a mutex-and-condvar queue of copied packets, one consumer.
void BM_MutexCondvarQueue(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> queue;
  bool stop = false;
  std::atomic<uint64_t> processed{0};
  std::thread consumer([&] {
    std::unique_lock<std::mutex> g(mu);
    for (;;) {
      cv.wait(g, [&] { return stop || !queue.empty(); });
      if (queue.empty() && stop) return;
      std::vector<uint8_t> p = std::move(queue.front());
      queue.pop_front();
      g.unlock();
      benchmark::DoNotOptimize(p.data());
      processed.fetch_add(1, std::memory_order_release);
      g.lock();
    }
  });
  const std::vector<uint8_t> packet = udpPacket();
  constexpr uint64_t kBurst = 256;
  uint64_t sent = 0;
  for (auto _ : state) {
    for (uint64_t i = 0; i < kBurst; ++i) {
      {
        std::lock_guard<std::mutex> g(mu);
        queue.emplace_back(packet);
      }
      cv.notify_one();
    }
    sent += kBurst;
    while (sent - processed.load(std::memory_order_acquire) > 4096) std::this_thread::yield();
  }
  while (processed.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  {
    std::lock_guard<std::mutex> g(mu);
    stop = true;
  }
  cv.notify_one();
  consumer.join();
  state.SetItemsProcessed(static_cast<int64_t>(sent));
}
BENCHMARK(BM_MutexCondvarQueue)->UseRealTime();

void BM_IncludeRoutes500Subnets100Holes(benchmark::State& state) {
  for (auto _ : state) {
    PolicySubnetList policy;
    // 100 pass-through /24s first (higher precedence), then 400 tunnelled /16s.
    for (uint32_t i = 0; i < 100; ++i) {
      SilSockAddress a{};
      a.m_address.ipv4.addr_family = kSilFamilyIpv4;
      const uint8_t bytes[4] = {10, static_cast<uint8_t>(i), static_cast<uint8_t>(i * 7), 0};
      std::memcpy(&a.m_address.ipv4.addr, bytes, 4);
      subnetListAdd(&policy, &a, 24, 0, false, true);
    }
    for (uint32_t i = 0; i < 400; ++i) {
      SilSockAddress a{};
      a.m_address.ipv4.addr_family = kSilFamilyIpv4;
      const uint8_t bytes[4] = {static_cast<uint8_t>(i < 256 ? 10 : 11), static_cast<uint8_t>(i), 0, 0};
      std::memcpy(&a.m_address.ipv4.addr, bytes, 4);
      subnetListAdd(&policy, &a, 16, 1, false, true);
    }
    VnicRouteList local;
    VnicRouteList include;
    vnicComputeIncludeRoutes(policy, local, {}, include, VnicIncludeRouteOptions{});
    benchmark::DoNotOptimize(include.size());
  }
}
BENCHMARK(BM_IncludeRoutes500Subnets100Holes)->Unit(benchmark::kMillisecond);

}  // namespace
