// A recording host of the packet bridge's thread, and completion counting
// for submitted requests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "adapter/packet_bridge/packet_bridge.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/packet_builder.h"

namespace packet_bridge_fixture {

class RecordingBridgeHost final : public PacketBridgeHost {
 public:
  void readPackets() override { reads.fetch_add(1); }
  void processLocalPacket(uint8_t*, uint32_t length, const uint64_t* appId, uint32_t appIdLength) override {
    std::lock_guard<std::mutex> g(mu);
    processed.push_back({length, appId && appIdLength == 8 ? *appId : ~0ull});
  }
  bool tunnelConnected() override { return connected; }
  void flowSync() override { flowSyncs.fetch_add(1); }
  void startFragmentPurge() override { purging = true; }
  void stopFragmentPurge() override { purging = false; }

  struct Packet {
    uint32_t length;
    uint64_t appId;
  };
  std::vector<Packet> packets() {
    std::lock_guard<std::mutex> g(mu);
    return processed;
  }

  std::mutex mu;
  std::vector<Packet> processed;
  std::atomic<uint32_t> reads{0};
  std::atomic<uint32_t> flowSyncs{0};
  std::atomic<bool> connected{false};
  std::atomic<bool> purging{false};
};

// Counts completions per status, and every completion of one request.
struct Completions {
  std::mutex mu;
  std::condition_variable changed;
  std::map<Status, uint32_t> byStatus;
  uint32_t total = 0;

  static void complete(void* context, Status status) {
    auto* c = static_cast<Completions*>(context);
    std::lock_guard<std::mutex> g(c->mu);
    c->byStatus[status] += 1;
    c->total += 1;
    c->changed.notify_all();
  }
  void waitTotal(uint32_t n) {
    std::unique_lock<std::mutex> g(mu);
    krv::testing::waitBounded(changed, g, [&] { return total >= n; }, "bridge completions");
  }
  uint32_t count(Status s) {
    std::lock_guard<std::mutex> g(mu);
    return byStatus[s];
  }
};

// An IPv4 packet of exactly `size` bytes (UDP or TCP) from 10.8.0.2.
inline krv::testing::Bytes packetOfSize(uint8_t protocol, size_t size) {
  using namespace krv::testing;
  const size_t header = protocol == 6 ? 40 : 28;
  Bytes payload(size - header, 0x5A);
  Bytes transport = protocol == 6 ? tcpSegment(40000, 443, 0x02, payload) : udpDatagram(40000, 53, payload);
  return ipv4Packet(protocol, ip4("10.8.0.2"), ip4("192.0.2.1"), transport);
}

}  // namespace packet_bridge_fixture
