#include <gtest/gtest.h>
#include <sys/socket.h>

#include "system_vpn/memory_packet_flow.h"
#include "system_vpn/netlink_settings_applier.h"
#include "tests/fixtures/recording_settings_applier.h"
#include "system_vpn/tun_packet_flow.h"
#include "system_vpn/tunnel_provider_host.h"
#include "tests/fixtures/manual_dispatch.h"

namespace netext_test {

using namespace krv::netext;

TEST(NetlinkText, MasksAndAddresses) {
  const std::pair<const char*, std::optional<uint32_t>> masks[] = {
      {"255.255.255.255", 32u}, {"255.255.0.0", 16u}, {"0.0.0.0", 0u}, {"128.0.0.0", 1u},
      {"255.0.255.0", std::nullopt}, {"not a mask", std::nullopt}};
  for (const auto& [mask, length] : masks) EXPECT_EQ(prefixLengthOfMask(mask), length) << mask;
  EXPECT_EQ(parseNetlinkAddress("10.0.0.1", 8)->family, AF_INET);
  EXPECT_EQ(parseNetlinkAddress("fd00::1", 64)->family, AF_INET6);
  EXPECT_FALSE(parseNetlinkAddress("10.0.0.1", 33).has_value());
  EXPECT_FALSE(parseNetlinkAddress("fd00::1", 129).has_value());
  EXPECT_FALSE(parseNetlinkAddress("[fd00::1]", 64).has_value());
  EXPECT_FALSE(parseNetlinkAddress("10.0.0.1:80", 32).has_value());
}

TEST(TunFamily, FromTheVersionNibble) {
  const uint8_t v4[] = {0x45}, v6[] = {0x60}, other[] = {0x20};
  EXPECT_EQ(packetFamilyFromVersion(v4, 1), kPacketFamilyIpv4);
  EXPECT_EQ(packetFamilyFromVersion(v6, 1), kPacketFamilyIpv6);
  EXPECT_EQ(packetFamilyFromVersion(other, 1), 0u);
  EXPECT_EQ(packetFamilyFromVersion(v4, 0), 0u);
}

// A provider that records what the system asked of it.
class RecordingProvider final : public TunnelProvider {
 public:
  void startTunnelWithOptions(const StartOptions& options, StartCompletion completion) override {
    calls.push_back(options ? "start with options" : "start");
    if (completion) completion(std::nullopt);
  }
  void stopTunnelWithReason(int64_t reason, Completion completion) override {
    calls.push_back("stop " + std::to_string(reason));
    if (completion) completion();
  }
  void sleepWithCompletionHandler(Completion completion) override {
    calls.push_back("sleep");
    if (completion) completion();
  }
  void wake() override { calls.push_back("wake"); }
  std::vector<std::string> calls;
};

TEST(TunnelProviderHost, CallsRunOnTheProviderQueueAndACancelStops) {
  krv::testing::ManualDispatch dispatch;
  MemoryPacketFlow flow;
  RecordingSettingsApplier applier;
  TunnelProviderHost host(dispatch.dispatcher(), flow, applier);
  EXPECT_FALSE(host.start(std::nullopt, nullptr));  // no provider yet
  auto provider = std::make_shared<RecordingProvider>();
  host.setProvider(provider);
  EXPECT_TRUE(host.start(krv::platform::PlistValue::Dictionary{}, [](const OptionalError&) {}));
  EXPECT_TRUE(host.sleep(nullptr));
  EXPECT_TRUE(host.wake());
  EXPECT_TRUE(provider->calls.empty());  // nothing runs before the queue does
  dispatch.pump();
  host.cancelTunnelWithError(ProviderError{"d", 7, ""});
  host.cancelTunnelWithError(std::nullopt);
  dispatch.pump();
  EXPECT_EQ(provider->calls,
            (std::vector<std::string>{"start with options", "sleep", "wake", "stop 2", "stop 0"}));
  EXPECT_EQ(host.cancelCount(), 2u);
  host.setReasserting(true);
  EXPECT_TRUE(host.reasserting());
  provider.reset();
  EXPECT_FALSE(host.wake());  // the host keeps no provider alive
}

TEST(MemoryPacketFlow, OneReadAtATimeAndBatchesKept) {
  MemoryPacketFlow flow;
  EXPECT_FALSE(flow.deliver({}));
  int completions = 0;
  flow.readPacketObjects([&](std::vector<NetextPacket>& p) { completions += static_cast<int>(p.size()); });
  EXPECT_TRUE(flow.readOutstanding());
  EXPECT_TRUE(flow.deliver({NetextPacket{{0x45}, 2, ""}}));
  EXPECT_FALSE(flow.readOutstanding());
  EXPECT_EQ(completions, 1);
  flow.setWritesFail(true);
  EXPECT_FALSE(flow.writePacketObjects({NetextPacket{{1}, 2, ""}}));
  EXPECT_EQ(flow.writtenBatches().size(), 1u);
}

}  // namespace netext_test
