// The packet bridge's queue, admission, processing states and statistics
// against a recording host.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "net/packet/packet_parser.h"
#include "adapter/packet_bridge/packet_bridge.h"
#include "services/session/session_services.h"
#include "tests/adapter/packet_bridge/packet_bridge_fixture.h"

namespace packet_bridge_test {

using packet_bridge_fixture::Completions;
using packet_bridge_fixture::packetOfSize;
using packet_bridge_fixture::RecordingBridgeHost;
using Bytes = krv::testing::Bytes;

void submitPacket(QzPacketBridge& bridge, const Bytes& packet, Completions& completions, uint64_t appId = 7) {
  bridge.submit(QzPacketBridge::ReadPacket, packet.data(), static_cast<uint32_t>(packet.size()), appId,
                Completions::complete, &completions);
}

TEST(PacketBridgeAdmission, NonTcpUpToOneMebibyteWaitingTcpAlways) {
  RecordingBridgeHost host;
  QzPacketBridge bridge(host);
  ASSERT_EQ(bridge.configure(), 0);  // not started: requests wait in the queue
  Completions completions;
  const Bytes chunk = packetOfSize(17, 32768);
  ASSERT_EQ(chunk.size(), 32768u);
  for (int i = 0; i < 31; ++i) submitPacket(bridge, chunk, completions);
  submitPacket(bridge, packetOfSize(17, 32769), completions);  // 1,048,577 bytes waiting: refused
  EXPECT_EQ(completions.count(kStatusCancelled), 1u);
  submitPacket(bridge, chunk, completions);  // exactly 1,048,576: admitted
  EXPECT_EQ(completions.total, 1u);
  submitPacket(bridge, packetOfSize(17, 28), completions);
  EXPECT_EQ(completions.count(kStatusCancelled), 2u);
  submitPacket(bridge, packetOfSize(6, 1400), completions);  // TCP: whatever the backlog
  const Bytes notIp(100, 0xFF);
  submitPacket(bridge, notIp, completions);  // does not parse: admitted
  EXPECT_EQ(completions.total, 2u);

  const QzPacketBridge::Stats s = bridge.copyStats().byType[QzPacketBridge::ReadPacket];
  EXPECT_EQ(s.discarded, 2u);
  EXPECT_EQ(s.queued, 34u);
  EXPECT_EQ(s.queuedBytes, 32u * 32768u + 1400u + 100u);
  EXPECT_EQ(s.maxOutstanding, 34u);
  EXPECT_EQ(s.maxBytesOutstanding, 32u * 32768u + 1400u + 100u);

  bridge.shutdown();  // completes every queued request, counted as processed
  EXPECT_EQ(completions.total, 36u);
  EXPECT_EQ(completions.count(kStatusCancelled), 36u);
  const QzPacketBridge::Stats after = bridge.copyStats().byType[QzPacketBridge::ReadPacket];
  EXPECT_EQ(after.processed, 34u);
  EXPECT_EQ(after.outstanding(), 0u);
  EXPECT_EQ(after.outstandingBytes(), 0u);
  EXPECT_TRUE(host.packets().empty());
}

TEST(PacketBridgeRequests, UnknownTypesAreInvalidArguments) {
  RecordingBridgeHost host;
  QzPacketBridge bridge(host);
  ASSERT_EQ(bridge.configure(), 0);
  ASSERT_EQ(bridge.start(), 0);
  Completions completions;
  for (uint32_t code : {0u, 1u, 2u, 6u, 9u}) bridge.submit(code, nullptr, 0, 0, Completions::complete, &completions);
  completions.waitTotal(5);
  EXPECT_EQ(completions.count(kStatusInvalidArg), 5u);
  const QzPacketBridge::StatsTable stats = bridge.copyStats();
  EXPECT_EQ(stats.byType[QzPacketBridge::Invalid].processed, 2u) << "codes 6 and above count as Invalid";
  EXPECT_EQ(stats.byType[QzPacketBridge::SetVnic].processed, 1u);
}

TEST(PacketBridgeRequests, RefusedBeforeConfigureAndAfterShutdown) {
  RecordingBridgeHost host;
  QzPacketBridge bridge(host);
  EXPECT_EQ(bridge.startProcessing(), kStatusInvalidState);
  EXPECT_EQ(bridge.stopProcessing(0), kStatusInvalidState);
  Completions completions;
  submitPacket(bridge, packetOfSize(17, 100), completions);
  EXPECT_EQ(completions.count(kStatusCancelled), 1u);
  ASSERT_EQ(bridge.configure(), 0);
  ASSERT_EQ(bridge.start(), 0);
  ASSERT_EQ(bridge.shutdown(), 0);
  EXPECT_EQ(bridge.stopProcessing(0), 0) << "a waiting stop is released by the refusal";
  submitPacket(bridge, packetOfSize(17, 100), completions);
  EXPECT_EQ(completions.count(kStatusCancelled), 2u);
  EXPECT_EQ(bridge.copyStats().byType[QzPacketBridge::ReadPacket].discarded, 2u);
  EXPECT_EQ(bridge.copyStats().byType[QzPacketBridge::StopPacketProcessing].discarded, 1u);
}

class StartedBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(bridge.configure(), 0);
    ASSERT_EQ(bridge.start(), 0);
    EXPECT_TRUE(host.purging);
  }
  // Every request submitted before has been processed once this returns.
  // (a request of type 0 changes nothing).
  void sync() {
    Completions barrier;
    bridge.submit(QzPacketBridge::SetVnic, nullptr, 0, 0, Completions::complete, &barrier);
    barrier.waitTotal(1);
  }
  RecordingBridgeHost host;
  QzPacketBridge bridge{host};
};

TEST_F(StartedBridge, ProcessingStatesAndWrites) {
  Completions completions;
  submitPacket(bridge, packetOfSize(17, 64), completions);
  sync();
  EXPECT_TRUE(host.packets().empty()) << "processing has not started";
  EXPECT_EQ(completions.count(0), 1u);
  EXPECT_FALSE(bridge.canWrite());

  ASSERT_EQ(bridge.startProcessing(), 0);
  submitPacket(bridge, packetOfSize(17, 64), completions, 0x1234);
  sync();
  ASSERT_EQ(host.packets().size(), 1u);
  EXPECT_EQ(host.packets()[0].appId, 0x1234u);
  EXPECT_EQ(bridge.processingFlags(), 3u);
  EXPECT_GE(host.reads.load(), 2u) << "a read is asked for at the start and after each packet";

  ASSERT_EQ(bridge.stopLocalProcessing(), 0);
  EXPECT_TRUE(bridge.canWrite());
  submitPacket(bridge, packetOfSize(17, 64), completions);
  sync();
  EXPECT_EQ(host.packets().size(), 1u) << "dropped after the local stop";
  EXPECT_EQ(completions.count(0), 3u);

  ASSERT_EQ(bridge.stopProcessing(0), 0);
  EXPECT_FALSE(bridge.canWrite());
}

TEST_F(StartedBridge, FinishSyncsOnlyWhenProcessingAndConnected) {
  const uint64_t stopsBefore = bridge.copyStats().byType[QzPacketBridge::StopPacketProcessing].queued;
  EXPECT_EQ(bridge.finishProcessing(), 0);
  EXPECT_EQ(host.flowSyncs.load(), 0u);
  EXPECT_EQ(bridge.copyStats().byType[QzPacketBridge::StopPacketProcessing].queued, stopsBefore)
      << "flags 0: nothing submitted";

  ASSERT_EQ(bridge.startProcessing(), 0);
  ASSERT_EQ(bridge.stopLocalProcessing(), 0);
  EXPECT_EQ(bridge.finishProcessing(), 0);
  EXPECT_EQ(host.flowSyncs.load(), 0u) << "not connected";
  EXPECT_FALSE(bridge.canWrite());

  ASSERT_EQ(bridge.startProcessing(), 0);
  sync();  // the start runs on the bridge's thread
  host.connected = true;
  EXPECT_EQ(bridge.finishProcessing(), 0);
  EXPECT_EQ(host.flowSyncs.load(), 1u);
  EXPECT_EQ(bridge.processingFlags(), 0u);
}

// A host that records packets by their length (the tests give each packet
// its own) and, for the first `resubmit` packets it processes, submits a
// follow-up packet from the bridge's own thread while its batch runs.
class ResubmittingHost final : public PacketBridgeHost {
 public:
  void readPackets() override { reads.fetch_add(1); }
  void processLocalPacket(uint8_t*, uint32_t length, const uint64_t*, uint32_t) override {
    {
      std::lock_guard<std::mutex> g(mu);
      lengths.push_back(length);
    }
    if (bridge && resubmit > 0) {
      --resubmit;
      const Bytes next = packetOfSize(17, length + 1000);
      bridge->submit(QzPacketBridge::ReadPacket, next.data(), static_cast<uint32_t>(next.size()), 2,
                     Completions::complete, completions);
    }
  }
  bool tunnelConnected() override { return false; }
  void flowSync() override {}
  void startFragmentPurge() override {}
  void stopFragmentPurge() override {}
  std::vector<uint32_t> processed() {
    std::lock_guard<std::mutex> g(mu);
    return lengths;
  }

  QzPacketBridge* bridge = nullptr;
  Completions* completions = nullptr;
  int resubmit = 0;
  std::atomic<uint32_t> reads{0};
  std::mutex mu;
  std::vector<uint32_t> lengths;
};

// "pktb" takes what waits in batches under one lock: however the queue is
// cut into batches, every request runs exactly once and in queue order,
// a stop queued between packets drops exactly the packets behind it, and
// packets submitted from the bridge's thread while a batch runs are not
// lost. The requests are queued before the thread starts, so the batches
// are the same on every run.
TEST(PacketBridgeBatches, QueueOrderAcrossBatchesStopsAndResubmits) {
  struct Case {
    const char* name;
    uint32_t before;      // packets between the start and the stop
    uint32_t after;       // packets behind the stop
    int resubmit;         // follow-ups submitted from "pktb"
  };
  const Case cases[] = {
      {"one batch", 10, 0, 0},
      {"exactly one full batch", QzPacketBridge::kDrainBatch - 2, 0, 0},
      {"several batches, stop in the third", 3 * QzPacketBridge::kDrainBatch - 7, 20, 0},
      {"follow-ups while batches run", 2 * QzPacketBridge::kDrainBatch + 5, 0, 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResubmittingHost host;
    QzPacketBridge bridge(host);
    Completions completions;
    host.bridge = &bridge;
    host.completions = &completions;
    host.resubmit = c.resubmit;
    ASSERT_EQ(bridge.configure(), 0);
    bridge.submit(QzPacketBridge::StartPacketProcessing, nullptr, 0, 0, Completions::complete, &completions);
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < c.before; ++i) {
      submitPacket(bridge, packetOfSize(17, 100 + i), completions);
      expected.push_back(100 + i);
    }
    if (c.after != 0) {
      bridge.submit(QzPacketBridge::StopPacketProcessing, nullptr, 0, 2, Completions::complete, &completions);
      for (uint32_t i = 0; i < c.after; ++i) submitPacket(bridge, packetOfSize(17, 600 + i), completions);
    }
    for (int i = 0; i < c.resubmit; ++i) expected.push_back(100 + i + 1000);
    const uint32_t requests = 1 + c.before + (c.after != 0 ? 1 + c.after : 0) + static_cast<uint32_t>(c.resubmit);
    ASSERT_EQ(bridge.start(), 0);
    completions.waitTotal(requests);
    bridge.shutdown();
    EXPECT_EQ(host.processed(), expected);
    EXPECT_EQ(completions.total, requests) << "each request completes once";
    EXPECT_EQ(completions.count(0), requests);
    const QzPacketBridge::Stats reads = bridge.copyStats().byType[QzPacketBridge::ReadPacket];
    EXPECT_EQ(reads.processed, reads.queued);
    EXPECT_EQ(reads.outstandingBytes(), 0u);
    EXPECT_GE(host.reads.load(), 1u) << "the provider is asked for packets once a read packet was taken";
  }
}

// A read batch queued in one go is admitted packet by packet in its own
// order, as if each had been queued alone: the non-TCP bound counts the
// packets of the same batch ahead of it, TCP passes whatever waits, and
// every admitted packet reaches the host once, in order, with its own
// application, across the slices the batch is queued in.
TEST(PacketBridgeBatches, AReadBatchIsAdmittedInOrderAsSinglePacketsWouldBe) {
  RecordingBridgeHost host;
  QzPacketBridge bridge(host);
  ASSERT_EQ(bridge.configure(), 0);
  Completions completions;
  bridge.submit(QzPacketBridge::StartPacketProcessing, nullptr, 0, 0, Completions::complete, &completions);

  std::vector<Bytes> packets;
  for (int i = 0; i < 31; ++i) packets.push_back(packetOfSize(17, 32768));
  packets.push_back(packetOfSize(17, 32769));  // 1,048,577 bytes would wait: refused
  packets.push_back(packetOfSize(17, 32768));  // exactly 1,048,576: admitted
  packets.push_back(packetOfSize(17, 28));     // refused
  for (uint32_t i = 0; i < 166; ++i) packets.push_back(packetOfSize(6, 60 + i));  // TCP: admitted
  std::vector<QzPacketBridge::ReadPacketRef> refs;
  std::vector<RecordingBridgeHost::Packet> expected;
  for (size_t i = 0; i < packets.size(); ++i) {
    const uint32_t length = static_cast<uint32_t>(packets[i].size());
    refs.push_back({packets[i].data(), length, static_cast<uint32_t>(1000 + i)});
    if (i != 31 && i != 33) expected.push_back({length, 1000 + i});
  }
  ASSERT_EQ(bridge.queueReadPackets(refs.data(), refs.size()), 0);
  packets.clear();  // the bridge keeps copies

  const QzPacketBridge::Stats queued = bridge.copyStats().byType[QzPacketBridge::ReadPacket];
  EXPECT_EQ(queued.discarded, 2u);
  EXPECT_EQ(queued.queued, 198u);

  // A request behind the batch completes once the whole batch has run.
  bridge.submit(QzPacketBridge::StopPacketProcessing, nullptr, 0, 3, Completions::complete, &completions);
  ASSERT_EQ(bridge.start(), 0);
  completions.waitTotal(2);
  const std::vector<RecordingBridgeHost::Packet> got = host.packets();
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].length, expected[i].length) << "packet " << i;
    EXPECT_EQ(got[i].appId, expected[i].appId) << "packet " << i;
  }
  bridge.shutdown();
  EXPECT_EQ(bridge.copyStats().byType[QzPacketBridge::ReadPacket].outstanding(), 0u);

  QzPacketBridge closed(host);  // never configured: the whole batch is refused
  const Bytes one = packetOfSize(6, 100);
  const QzPacketBridge::ReadPacketRef ref{one.data(), static_cast<uint32_t>(one.size()), 1};
  EXPECT_EQ(closed.queueReadPackets(&ref, 1), 0);
  EXPECT_EQ(closed.copyStats().byType[QzPacketBridge::ReadPacket].discarded, 1u);
}

bool collectStats(uint32_t type, const QzPacketBridge::Stats&, void* context) {
  static_cast<std::vector<std::string>*>(context)->push_back(packetBridgeWorkTypeName(type));
  return true;
}

bool stopAfterTwo(uint32_t type, const QzPacketBridge::Stats&, void* context) {
  static_cast<std::vector<std::string>*>(context)->push_back(packetBridgeWorkTypeName(type));
  return type < 1;
}

TEST(PacketBridgeStats, SixEntriesNeverInvalid) {
  QzPacketBridge::StatsTable table{};
  std::vector<std::string> names;
  EXPECT_TRUE(packetBridgeForEachStats(table, collectStats, &names));
  EXPECT_EQ(names, (std::vector<std::string>{"SetVnic", "ReceivePacket", "WritePacket", "ReadPacket",
                                              "StartPacketProcessing", "StopPacketProcessing"}));
  names.clear();
  EXPECT_FALSE(packetBridgeForEachStats(table, stopAfterTwo, &names));
  EXPECT_EQ(names.size(), 2u);
  EXPECT_STREQ(packetBridgeWorkTypeName(6), "Invalid");
  EXPECT_STREQ(packetBridgeWorkTypeName(1000), "Invalid");
}

namespace packet_bridge_entry_test {

// The process-wide bridge installs its entry points when configured: the
// session services' packet calls reach it, and answer as a stopped engine
// again after its clean-up.
TEST(PacketBridgeEntryPoints, SessionServicesReachTheConfiguredBridge) {
  krv::testing::Bytes packet = packetOfSize(17, 64);
  PacketInfo info;
  ASSERT_EQ(packetParse(info, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp), 0);
  EXPECT_EQ(::packetBridgeWritePacket(info), kStatusNotInitialized);
  const QzPacketBridge::ReadPacketRef batch[2] = {{packet.data(), static_cast<uint32_t>(packet.size()), 2},
                                                  {packet.data(), static_cast<uint32_t>(packet.size()), 2}};
  EXPECT_EQ(::packetBridgeQueueReadPackets(batch, 2), kStatusNotInitialized);

  ASSERT_EQ(packetBridgeConfigure(), 0);
  EXPECT_EQ(::packetBridgeWritePacket(info), kStatusInvalidState) << "writes are not allowed yet";
  EXPECT_EQ(::packetBridgeQueueReadPacket(packet.data(), static_cast<uint32_t>(packet.size()), 2), 0);
  EXPECT_EQ(packetBridgeCopyStats().byType[QzPacketBridge::ReadPacket].queued, 1u);
  EXPECT_EQ(::packetBridgeQueueReadPackets(batch, 2), 0);
  EXPECT_EQ(packetBridgeCopyStats().byType[QzPacketBridge::ReadPacket].queued, 3u);
  ::packetBridgeSetVnicUp(true);
  EXPECT_TRUE(packetBridgeIsVnicUp());
  ::packetBridgeSetVnicUp(false);
  ASSERT_EQ(packetBridgeShutdown(), 0);
  ASSERT_EQ(packetBridgeCleanup(), 0);
  EXPECT_EQ(::packetBridgeWritePacket(info), kStatusNotInitialized);
}

}  // namespace packet_bridge_entry_test
}  // namespace packet_bridge_test
