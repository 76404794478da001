// Posting threads race the bridge's shutdown: every request completes once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "adapter/packet_bridge/packet_bridge.h"
#include "tests/adapter/packet_bridge/packet_bridge_fixture.h"

namespace packet_bridge_concurrency_test {

using packet_bridge_fixture::Completions;
using packet_bridge_fixture::packetOfSize;
using packet_bridge_fixture::RecordingBridgeHost;

TEST(PacketBridgeConcurrency, PostersRacingShutdownCompleteEveryRequestOnce) {
  for (int round = 0; round < 20; ++round) {
    RecordingBridgeHost host;
    QzPacketBridge bridge(host);
    ASSERT_EQ(bridge.configure(), 0);
    ASSERT_EQ(bridge.start(), 0);
    ASSERT_EQ(bridge.startProcessing(), 0);
    Completions completions;
    const krv::testing::Bytes udp = packetOfSize(17, 200);
    const krv::testing::Bytes tcp = packetOfSize(6, 200);
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&, t] {
        const krv::testing::Bytes& p = t % 2 ? udp : tcp;
        for (int i = 0; i < kEach; ++i) {
          bridge.submit(QzPacketBridge::ReadPacket, p.data(), static_cast<uint32_t>(p.size()), 2,
                        Completions::complete, &completions);
        }
      });
    }
    ASSERT_EQ(bridge.shutdown(), 0);
    for (std::thread& p : posters) p.join();
    EXPECT_EQ(completions.total, static_cast<uint32_t>(kThreads * kEach));
    const QzPacketBridge::Stats s = bridge.copyStats().byType[QzPacketBridge::ReadPacket];
    EXPECT_EQ(s.queued + s.discarded, static_cast<uint64_t>(kThreads * kEach));
    EXPECT_EQ(s.processed, s.queued);
    EXPECT_EQ(host.packets().size() + completions.count(kStatusCancelled), static_cast<size_t>(kThreads * kEach));
  }
}

}  // namespace packet_bridge_concurrency_test
