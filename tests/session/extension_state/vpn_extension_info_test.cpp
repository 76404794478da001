#include "session/extension_state/vpn_extension_info.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "session/extension_state/extension_state_events.h"
#include "session/extension_state/packet_tunnel_provider.h"
#include "core/heap.h"
#include "base/ip/sockaddr.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_policy_engine.h"

namespace vpn_extension_info_test {

using krv::platform::PlistValue;

class VpnExtensionInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast), kStatusSuccess);
    VpnExtensionInfo::resetForTesting();
  }
  void TearDown() override {
    VpnExtensionInfo::resetForTesting();
    EXPECT_TRUE(heapIsEmpty(utilityHeap()));
    heapsDestroy();
  }
};

TEST_F(VpnExtensionInfoTest, RunningToZeroClearsRequestPromptAndBalloonOnce) {
  void* request = heapAlloc(utilityHeap(), 64, 0);
  ASSERT_NE(request, nullptr);
  VpnExtensionInfo::setPendingAuthRequest(request);
  PlistValue::Dictionary prompt{{"Title", PlistValue("Sign in")}, {"Code", PlistValue(int64_t{7})}};
  VpnExtensionInfo::setAuthPromptInfo(&prompt);
  VpnExtensionInfo::setBalloonInfo(&prompt);

  VpnExtensionInfo::setRunning(1);
  EXPECT_TRUE(VpnExtensionInfo::hasAuthPromptInfo()) << "going to 1 keeps the prompt";
  EXPECT_EQ(VpnExtensionInfo::getPendingAuthRequest(), request);

  VpnExtensionInfo::setRunning(0);
  EXPECT_EQ(VpnExtensionInfo::getPendingAuthRequest(), nullptr);
  EXPECT_FALSE(VpnExtensionInfo::hasAuthPromptInfo());
  EXPECT_TRUE(VpnExtensionInfo::copyBalloonInfo().empty());
  VpnExtensionInfo::setRunning(0);  // a second 0 frees nothing twice (ASan would catch it)
  EXPECT_EQ(VpnExtensionInfo::isRunning(), 0u);
}

TEST_F(VpnExtensionInfoTest, PromptKeepsTextsAndNumbersAndDropsOtherValues) {
  PlistValue::Dictionary prompt{{"Flag", PlistValue(true)},
                                {"Name", PlistValue("Zoë – 東京")},
                                {"Count", PlistValue(int64_t{-3})},
                                {"Ratio", PlistValue(0.5)}};
  VpnExtensionInfo::setAuthPromptInfo(&prompt);
  const PlistValue::Dictionary copy = VpnExtensionInfo::copyAuthPromptInfo();
  PlistValue::Dictionary expected{{"Name", PlistValue("Zoë – 東京")}, {"Count", PlistValue(int64_t{-3})}};
  EXPECT_EQ(copy, expected);

  VpnExtensionInfo::setAuthPromptInfo(nullptr);
  EXPECT_TRUE(VpnExtensionInfo::copyAuthPromptInfo().empty());
}

TEST_F(VpnExtensionInfoTest, TunnelInterfaceNames) {
  struct Case {
    const char* name;
    bool tunnel;
  } cases[] = {{"utun0", true}, {"utun12", true}, {"utun123", false}, {"utunX", false},
               {"utun", false}, {"tun0", false},  {"utun1a", false},  {nullptr, false}};
  for (const Case& c : cases) EXPECT_EQ(isTunnelInterfaceName(c.name), c.tunnel) << (c.name ? c.name : "null");
}

TEST_F(VpnExtensionInfoTest, TunnelIndexSearchSkipsDownAndForeignInterfaces) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "10.8.0.2", &v4.sin_addr);
  v4.sin_port = htons(999);  // ports are ignored
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "fd00::2", &v6.sin6_addr);

  SilSockAddress wanted4{}, wanted6{};
  sockAddressFromSockaddr(&wanted4, reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
  sockAddressFromSockaddr(&wanted6, reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
  v4.sin_port = 0;

  auto candidate = [](const char* name, bool up, const void* address, uint32_t length) {
    TunnelIndexCandidate c;
    c.name = name;
    c.up = up;
    c.address = static_cast<const sockaddr*>(address);
    c.addressLength = length;
    return c;
  };
  std::vector<TunnelIndexCandidate> list = {candidate("utun123", true, &v4, sizeof v4),
                                            candidate("utun3", false, &v4, sizeof v4),
                                            candidate("eth0", true, &v4, sizeof v4),
                                            candidate("utun7", true, &v6, sizeof v6)};
  EXPECT_EQ(findTunnelInterfaceName(list, &wanted4, &wanted6), "utun7");
  EXPECT_EQ(findTunnelInterfaceName(list, &wanted4, nullptr), "");
  list.push_back(candidate("utun2", true, &v4, sizeof v4));
  EXPECT_EQ(findTunnelInterfaceName(list, &wanted4, nullptr), "utun2");
}

TEST_F(VpnExtensionInfoTest, SecondZipLogsPolicyIsRefusedWithoutAskingThePolicyEngine) {
  krv::testing::FakePolicyEngine policy;
  krv::testing::EventCapture events;
  alignas(8) static uint8_t handleBytes[8];
  auto* handle = reinterpret_cast<PolicyBlob*>(handleBytes);
  policy.setDataGatewayAnswer(handle);

  EXPECT_FALSE(VpnExtensionInfo::setZipLogsPolicy(nullptr));
  EXPECT_TRUE(VpnExtensionInfo::setZipLogsPolicy("logs.example.net"));
  EXPECT_TRUE(events.reported(krv::extstate::EV_DATAPIPE_TUNNEL_POLICY, "logs.example.net"));
  EXPECT_FALSE(VpnExtensionInfo::setZipLogsPolicy("other.example.net"));
  EXPECT_EQ(policy.dataGatewayLists().size(), 1u);

  VpnExtensionInfo::clearZipLogsPolicy();
  ASSERT_EQ(policy.dataGatewayClears().size(), 1u);
  EXPECT_EQ(policy.dataGatewayClears()[0], handle);

  policy.setDataGatewayAnswer(nullptr);
  EXPECT_FALSE(VpnExtensionInfo::setZipLogsPolicy("logs.example.net"));
  EXPECT_TRUE(events.reported(krv::extstate::EV_DATAPIPE_ERROR_TUNNEL_POLICY, "logs.example.net"));
}

class RecordingProvider final : public PacketTunnelProvider {
 public:
  void vnicReadAndQueuePackets() override {}
  Status vnicWritePacket(const PacketInfo&) override { return kStatusSuccess; }
  void setConnected() override {}
  void setReasserting() override {}
  void setDisconnected(uint32_t) override {}
  std::shared_ptr<krv::netext::TunnelUdpSession> createUDPSessionThroughTunnel(const std::string&, uint16_t) override {
    return nullptr;
  }
  Status applyVnicSettings(const VnicConfigInfoWithRoutes*) override { return kStatusSuccess; }
  Status setupVnic(const VnicConfigInfoWithRoutes&) override { return kStatusSuccess; }
  bool isContentFilterRunning() override { return filterRunning; }
  std::shared_ptr<krv::netext::TunnelTcpConnection> createTCPConnectionThroughTunnel(
      const std::string&, uint16_t, bool, std::weak_ptr<krv::netext::TunnelTcpTrustDelegate>) override {
    return nullptr;
  }
  bool filterRunning = true;
};

TEST_F(VpnExtensionInfoTest, ProviderReferenceIsWeak) {
  EXPECT_FALSE(VpnExtensionInfo::isContentFilterRunning());
  auto provider = std::make_shared<RecordingProvider>();
  VpnExtensionInfo::setProvider(provider);
  EXPECT_EQ(VpnExtensionInfo::getProvider().get(), provider.get());
  EXPECT_TRUE(VpnExtensionInfo::isContentFilterRunning());
  provider.reset();
  EXPECT_EQ(VpnExtensionInfo::getProvider(), nullptr);
}

TEST_F(VpnExtensionInfoTest, EventTableIsWellFormed) {
  EXPECT_TRUE(krv::testing::eventTableWellFormed(krv::extstate::kExtensionStateEvents));
}

}  // namespace vpn_extension_info_test
