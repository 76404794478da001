#include "tests/proxy/bridge/bridge_test_support.h"

#include "net/routes/adapter_table.h"
#include "proxy/flow/packet_flow_key.h"

namespace bridgetest {

namespace {

std::mutex g_deviceMu;
std::vector<Bytes> g_devicePackets;

}  // namespace

std::vector<Bytes> devicePackets() {
  std::lock_guard<std::mutex> g(g_deviceMu);
  return g_devicePackets;
}

void clearDevicePackets() {
  std::lock_guard<std::mutex> g(g_deviceMu);
  g_devicePackets.clear();
}

Status captureWrite(const PacketInfo& packet) {
  const uint8_t* start = packet.m_pktBuf.data + packet.m_startOffset;
  std::lock_guard<std::mutex> g(g_deviceMu);
  g_devicePackets.emplace_back(start, start + packet.m_network.m_totalSize);
  return kStatusSuccess;
}

void BridgeTest::SetUp() {
  EngineTest::SetUp();
  if (HasFatalFailure()) return;
  useVirtualClock();
  addService(
      "toss",
      [] {
        return tossConfigurePool("toss-general", kTossPoolGeneral, 1, 1, 0) == kTossPoolGeneral &&
               tossConfigurePool("toss-device", kTossPoolDevice, 1, 1, 0) == kTossPoolDevice &&
               tossStart() == kStatusSuccess;
      },
      [] {
        tossShutdown();
        tossCleanup();
      });
  diags.flowLocksHeld = policy.flowLocksHeld = [] { return flowLocksHeldByThisThread(); };
  session.addVirtualAddress(krv::testing::silV4("100.64.0.2"), 3);
  session.onWritePacket = [this](const PacketInfo& packet) {
    const uint8_t* start = packet.m_pktBuf.data + packet.m_startOffset;
    std::lock_guard<std::mutex> g(mu);
    sessionWrites.emplace_back(start, start + packet.m_network.m_totalSize);
    return kStatusSuccess;
  };
  clearDevicePackets();
  ASSERT_EQ(flowTableCreate(), kStatusSuccess);
}

void BridgeTest::TearDown() {
  setDnsQueryPolicyCheck(nullptr);
  session.onWritePacket = nullptr;
  flowTableDestroy();
  ipFragmentTableDestroy();
  fragmentKeyToFlowKeyTableReset();
  adapterTableShutdown();  // the verdict of a flow on the tunnel's side read its generation
  EngineTest::TearDown();
}

std::unique_ptr<ProxyBridgeImpl> BridgeTest::makeBridge() {
  return std::make_unique<ProxyBridgeImpl>(BridgeCallbacks{captureWrite, proxyClassifyPacket});
}

std::shared_ptr<FlowEntry> BridgeTest::flowOf(const Parsed& p, uint32_t fromDevice) {
  return flowTable()->addFlow(flowKeyForPacket(p.info, fromDevice != 0), kUnknownProcessId, 0, 0, 0);
}

}  // namespace bridgetest
