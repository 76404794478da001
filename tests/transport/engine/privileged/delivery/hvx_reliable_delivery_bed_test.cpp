// The tunnel engine against the test gateway over an impaired path: RPC
// messages of random sizes travel each way exactly once and in order under
// loss, reordering and duplication, with selective acknowledgements both
// ways and with no compression, per-frame and streaming compression.
#include <cstdlib>
#include <random>
#include <string>

#include "transport/engine/hvx_settings.h"
#include "base/packet/byte_reads.h"
#include "config/config_store.h"

#include "tests/transport/engine/privileged/hvx_bed_fixture.h"

using krv::packetbytes::storeBe32;

namespace hvx_reliable_delivery_bed_test {

using namespace krv::hvx;
using namespace krv::testing::hvxbed;

constexpr uint16_t kOptionNewCompression = 0x100;
constexpr uint32_t kStreamingWindow10Level6 = 0x02000000u | (6u << 8) | 10u;

struct DeliveryCase {
  const char* name;
  const char* plan;
  uint8_t compression;  // 0 none, 1 per-frame, 2 streaming
  uint32_t messages;    // each way
  uint32_t largest;     // payload bytes
  uint16_t window = 64;  // base windows of both ends (above 64: stored, as the gateway pushes them)
};

class HvxCompressionBedTest : public HvxBedTest {
 protected:
  // The null binding with its trailer: the compression marker travels in it.
  void useMarkerTrailer() {
    binding_.reset();
    krv::testing::NullBindingOptions options;
    options.markerTrailer = true;
    binding_ = std::make_unique<krv::testing::NullBinding>(sink_, options);
  }

  // The gateway with `config`, the engine, and one connection established:
  // its handle, or 0 (a failure recorded).
  uint32_t establish(const krv::gateway::GatewayConfig& config, krv::gateway::TestGateway** gateway) {
    *gateway = bed_->startGateway(config);
    if (!*gateway) {
      ADD_FAILURE() << bed_->problem();
      return 0;
    }
    startEngine();
    const uint32_t handle = open();
    if (handle == 0 || !eventually([&] { return hvxGetConnectionStatus(handle) == 0; })) {
      ADD_FAILURE() << "no established connection";
      return 0;
    }
    return handle;
  }
};

class HvxReliableDeliveryBedTest : public HvxCompressionBedTest, public ::testing::WithParamInterface<DeliveryCase> {
 protected:

  static std::vector<uint8_t> payloadMessage(std::mt19937& rng, uint32_t counter, uint32_t largest) {
    const uint32_t padding = std::uniform_int_distribution<uint32_t>(0, largest)(rng);
    std::vector<uint8_t> m = rpcMessage(77, counter, static_cast<uint16_t>(padding));
    // Text-like bytes: compressible, never all alike.
    static const char kWords[] = "tunnel frame window selective acknowledgement deflate ";
    for (size_t i = 12; i < m.size(); ++i) m[i] = static_cast<uint8_t>(kWords[(i * 7 + counter) % (sizeof kWords - 1)]);
    return m;
  }

  // The case's messages sent each way through the gateway's echo: all
  // arrive once and in order; the heaps are checked empty at teardown.
  void deliverEachWay(const DeliveryCase& t);

  static void expectInOrder(const std::vector<std::vector<uint8_t>>& messages, uint32_t count, const char* way) {
    ASSERT_EQ(messages.size(), count) << way;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t counter = 0;
      std::memcpy(&counter, messages[i].data() + 8, 4);
      ASSERT_EQ(counter, i) << way << " message " << i;
    }
  }
};

TEST_P(HvxReliableDeliveryBedTest, EveryMessageArrivesOnceAndInOrderEachWay) { deliverEachWay(GetParam()); }

void HvxReliableDeliveryBedTest::deliverEachWay(const DeliveryCase& t) {
  krv::gateway::GatewayConfig config;
  config.echoRpc = true;
  config.recordRpc = true;
  std::string error;
  ASSERT_TRUE(krv::testing::parseImpairmentPlan(t.plan, &config.impairment, &error)) << error;
  if (t.compression) {
    config.markerTrailer = true;
    config.compression = t.compression;
    useMarkerTrailer();
  }
  if (t.compression == 2) {
    // New-style settings: streaming, window bits 10, level 6 on both sides.
    config.options |= kOptionNewCompression;
    config.compressionWindowBits = 10;
    config.compressionLevel = 6;
  }
  if (t.window != 64) {
    // Base windows as a gateway's earlier push left them in the store (their
    // selective-acknowledgement bitmaps are sized from them), scaled by 2.
    config.window = t.window;
    config.windowMultiplier = 2;
    for (const char* name : {"0000100A", "00001011"}) {
      uint8_t value[4];
      storeBe32(value, t.window);
      ASSERT_EQ(krv::configSetBinary(value, 4, name, kHvxSettingsStoreKey, krv::ConfigScope::ProfileSettings),
                kStatusSuccess);
    }
  }
  krv::gateway::TestGateway* gateway = nullptr;
  const uint32_t handle = establish(config, &gateway);
  ASSERT_NE(handle, 0u);
  if (t.window != 64) {
    HvxConnection* record = hvxLookupConnection(handle, 0);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->ulWindowSizeRx, t.window);
    EXPECT_EQ(record->ulWindowSizeTx, t.window);
  }
  if (t.compression == 2) {
    // The gateway pushes the new-style compression setting before any data.
    ASSERT_EQ(gateway->sendControlRecord(handle, kHvxControlSettings, oneSetting(0x101e, kStreamingWindow10Level6)),
              kStatusSuccess);
    HvxConnection* record = hvxLookupConnection(handle, 0);
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(eventually([&] { return record->ulNewCompressionSettings == kStreamingWindow10Level6; }));
  }

  std::mt19937 rng(static_cast<uint32_t>(t.messages * 31 + t.compression));
  for (uint32_t i = 0; i < t.messages; ++i) send(handle, payloadMessage(rng, i, t.largest));
  ASSERT_TRUE(eventuallyWithin(std::chrono::seconds(200),
                               [&] { return splitMessages(receivedCopy()).size() >= t.messages; }))
      << splitMessages(receivedCopy()).size() << " " << krv::gateway::gatewayStatsJson(gateway->stats());
  // The gateway echoes what it receives: the way back is counted at the client.
  std::vector<uint8_t> up;
  for (const auto& record : gateway->recordedRpc().records()) up.insert(up.end(), record.payload.begin(), record.payload.end());
  expectInOrder(splitMessages(up), t.messages, "up");
  expectInOrder(splitMessages(receivedCopy()), t.messages, "down");
  EXPECT_TRUE(eventually([&] { return sendRecorder_.calls() == t.messages; })) << "every send completed once";

  const krv::gateway::GatewayStats stats = gateway->stats();
  HvxMib mib{};
  ASSERT_EQ(::hvxGetConnectionMib(handle, &mib), 1u);
  EXPECT_EQ(stats.transport.decompressErrors, 0u);
  // The session core's message size keeps room for what compression adds:
  // MTU 1400 less the Data header (24), or the compressed frame's (28) and
  // for streaming 18 more for growth, less the binding's 4-byte footer.
  const uint32_t sizes[] = {1376, 1368, 1350};
  ASSERT_FALSE(messageSizesCopy().empty());
  EXPECT_EQ(messageSizesCopy().back().maxMessageSize, sizes[t.compression]);
  if (t.compression) {
    EXPECT_GT(stats.transport.compressedIn, 0u) << "the client compressed";
    EXPECT_GT(stats.transport.compressedOut, 0u) << "the gateway compressed";
    EXPECT_GT(mib.ulOutCompressedFrames, 0u);
    EXPECT_GT(mib.ulInCompressedFrames, 0u);
  }
  if (stats.down.reordered + stats.down.lost > 0) {
    EXPECT_GT(stats.transport.sacksIn, 0u) << "the client asked for what it missed";
  }
  if (stats.up.reordered + stats.up.lost > 0) {
    EXPECT_GT(stats.transport.sacksSent, 0u) << krv::gateway::gatewayStatsJson(stats);
  }
}

// A pushed compression setting resizes the messages at once: the streams
// are made only with the first compressed frame, and no data has gone yet.
struct PushedSettingCase {
  const char* name;
  uint32_t setting;
  uint32_t maxMessageSize;
};

class HvxPushedCompressionBedTest : public HvxCompressionBedTest,
                                   public ::testing::WithParamInterface<PushedSettingCase> {};

TEST_P(HvxPushedCompressionBedTest, TheMessageSizeFollowsThePushedTypeBeforeAnyData) {
  const PushedSettingCase& k = GetParam();
  krv::gateway::GatewayConfig config;
  config.markerTrailer = true;
  config.compression = 2;
  config.options |= kOptionNewCompression;
  config.compressionWindowBits = 10;
  config.compressionLevel = 6;
  useMarkerTrailer();
  krv::gateway::TestGateway* gateway = nullptr;
  const uint32_t handle = establish(config, &gateway);
  ASSERT_NE(handle, 0u);
  ASSERT_EQ(gateway->sendControlRecord(handle, kHvxControlSettings, oneSetting(0x101e, k.setting)), kStatusSuccess);
  HvxConnection* record = hvxLookupConnection(handle, 0);
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(eventually([&] { return record->ulNewCompressionSettings == k.setting; }));
  EXPECT_TRUE(eventually([&] {
    const auto sizes = messageSizesCopy();
    return !sizes.empty() && sizes.back().maxMessageSize == k.maxMessageSize;
  })) << (messageSizesCopy().empty() ? 0u : messageSizesCopy().back().maxMessageSize);
}

INSTANTIATE_TEST_SUITE_P(
    NewStyleSettings, HvxPushedCompressionBedTest,
    ::testing::Values(PushedSettingCase{"PerFrame", 0x01000000u | (6u << 8) | 10u, 1368},
                      PushedSettingCase{"Streaming", kStreamingWindow10Level6, 1350}),
    [](const ::testing::TestParamInfo<PushedSettingCase>& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    LossReorderDuplication, HvxReliableDeliveryBedTest,
    ::testing::Values(
        DeliveryCase{"OnePercentPlain", "dir=both,loss=1%,reorder=2%,dup=1%,seed=21", 0, 1500, 16384},
        DeliveryCase{"OnePercentPerFrame", "dir=both,loss=1%,reorder=2%,dup=1%,seed=22", 1, 1500, 16384},
        DeliveryCase{"OnePercentStreaming", "dir=both,loss=1%,reorder=2%,dup=1%,seed=23", 2, 1500, 16384},
        DeliveryCase{"ThreePercentPlain", "dir=both,loss=3%,reorder=2%,dup=1%,seed=31", 0, 1500, 16384},
        DeliveryCase{"ThreePercentPerFrame", "dir=both,loss=3%,reorder=2%,dup=1%,seed=32", 1, 1500, 16384},
        DeliveryCase{"ThreePercentStreaming", "dir=both,loss=3%,reorder=2%,dup=1%,seed=33", 2, 1500, 16384},
        DeliveryCase{"FivePercentPlain", "dir=both,loss=5%,reorder=2%,dup=1%,seed=51", 0, 1500, 16384},
        DeliveryCase{"FivePercentPerFrame", "dir=both,loss=5%,reorder=2%,dup=1%,seed=52", 1, 1500, 16384},
        DeliveryCase{"FivePercentStreaming", "dir=both,loss=5%,reorder=2%,dup=1%,seed=53", 2, 1500, 16384},
        DeliveryCase{"TwentyThousandSmallStreaming", "dir=both,loss=3%,reorder=3%,dup=2%,seed=61", 2, 20000, 600},
        DeliveryCase{"ThreePercentBaseWindow512", "dir=both,loss=3%,reorder=2%,dup=1%,seed=34", 0, 3000, 1200, 512}),
    [](const ::testing::TestParamInfo<DeliveryCase>& i) { return std::string(i.param.name); });

// The full-size runs: 20,000 messages of up to 16 KiB each way per case,
// about a minute and a half under the sanitizers for the nine of them. They
// have their own ctest entry with the label "long" (`ctest --preset long`),
// which the test preset leaves out; elsewhere they skip.
class HvxFullSizeDeliveryBedTest : public HvxReliableDeliveryBedTest {
 protected:
  void SetUp() override {
    const char* wanted = std::getenv("KRV_TEST_LONG");
    if (!wanted || std::string(wanted) != "1") GTEST_SKIP() << "full-size run: ctest --preset long";
    HvxReliableDeliveryBedTest::SetUp();
  }
};

TEST_P(HvxFullSizeDeliveryBedTest, EveryMessageArrivesOnceAndInOrderEachWay) { deliverEachWay(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    FullSize, HvxFullSizeDeliveryBedTest,
    ::testing::Values(
        DeliveryCase{"OnePercentPlain", "dir=both,loss=1%,reorder=2%,dup=1%,seed=121", 0, 20000, 16384},
        DeliveryCase{"OnePercentPerFrame", "dir=both,loss=1%,reorder=2%,dup=1%,seed=122", 1, 20000, 16384},
        DeliveryCase{"OnePercentStreaming", "dir=both,loss=1%,reorder=2%,dup=1%,seed=123", 2, 20000, 16384},
        DeliveryCase{"ThreePercentPlain", "dir=both,loss=3%,reorder=2%,dup=1%,seed=131", 0, 20000, 16384},
        DeliveryCase{"ThreePercentPerFrame", "dir=both,loss=3%,reorder=2%,dup=1%,seed=132", 1, 20000, 16384},
        DeliveryCase{"ThreePercentStreaming", "dir=both,loss=3%,reorder=2%,dup=1%,seed=133", 2, 20000, 16384},
        DeliveryCase{"FivePercentPlain", "dir=both,loss=5%,reorder=2%,dup=1%,seed=151", 0, 20000, 16384},
        DeliveryCase{"FivePercentPerFrame", "dir=both,loss=5%,reorder=2%,dup=1%,seed=152", 1, 20000, 16384},
        DeliveryCase{"FivePercentStreaming", "dir=both,loss=5%,reorder=2%,dup=1%,seed=153", 2, 20000, 16384}),
    [](const ::testing::TestParamInfo<DeliveryCase>& i) { return std::string(i.param.name); });

}  // namespace hvx_reliable_delivery_bed_test
