// A connection's path against the test gateway in the namespace bed: the
// device moves between its two uplinks while RPC messages flow, the gateway
// answers from another port, powers down, lowers the MTU, names its point of
// presence and tells the client that its address is gone.
#include <arpa/inet.h>

#include <atomic>
#include <thread>

#include "transport/engine/hvx_conn_test.h"
#include "transport/engine/hvx_peer_address.h"
#include "transport/engine/hvx_peer_events.h"
#include "transport/engine/hvx_reachability.h"
#include "transport/engine/hvx_roaming.h"
#include "net/roam/roam_table.h"
#include "testing/gateway/gateway_control.h"
#include "tests/transport/engine/privileged/hvx_bed_fixture.h"
#include "tests/fixtures/event_capture.h"

namespace hvx_roaming_bed_test {

using namespace krv::hvx;
using namespace krv::testing::hvxbed;
using krv::testing::Uplink;

// The device's interfaces as the roaming table reports them: the active
// uplink's address (the other uplink's link is down).
krv::testing::TunnelTestBed* g_roamingBed = nullptr;

Status activeUplinkInterfaces(RoamTableBlock** out) {
  auto* block = static_cast<RoamTableBlock*>(heapAlloc(utilityHeap(), roamTableSize(1), 0));
  if (!block) return kStatusNoMemory;
  std::memset(block, 0, roamTableSize(1));
  const bool a = !g_roamingBed || g_roamingBed->activeUplink() == Uplink::kA;
  block->count = 1;
  RoamInterface& r = block->records[0];
  r.rank = 1;
  r.adapter.ifIndex = a ? 2 : 3;
  r.adapter.linkMtu = 1500;
  r.adapter.addressCount = 1;
  auto& address = r.adapter.addresses[0].address.sock;
  address.ipv4.addr_family = kSilFamilyIpv4;
  inet_pton(AF_INET, a ? krv::testing::kBedDevAddressA : krv::testing::kBedDevAddressB, &address.ipv4.addr);
  r.addressKeys[0] = 1u << 24 | 1;
  *out = block;
  return kStatusSuccess;
}

class HvxRoamingBedTest : public HvxBedTest {
 protected:
  void SetUp() override {
    HvxBedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    g_roamingBed = bed_.get();
    hvxSetInterfaceQuery(activeUplinkInterfaces);
  }
  void TearDown() override {
    HvxBedTest::TearDown();
    hvxSetInterfaceQuery(nullptr);
    g_roamingBed = nullptr;
  }
  // The gateway on the service address, or (wildcard) on every address:
  // either way its answers leave from the address the device talks to.
  krv::gateway::TestGateway* startGateway(bool wildcard = false) {
    krv::gateway::GatewayConfig config;
    if (!wildcard) config.listen = {std::string(krv::testing::kBedServiceAddress) + ":5008"};
    config.echoRpc = true;
    config.recordRpc = true;
    return bed_->startGateway(config, {});
  }
  // Open and established against the gateway; the handle.
  uint32_t connect() {
    const uint32_t handle = open();
    EXPECT_TRUE(eventually([&] { return stateOf(handle) == kHvxStateEstablished; }));
    EXPECT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; }));
    return handle;
  }
  // The session core's peer address update: the service address as the
  // server's address list.
  void giveServerList(uint32_t handle) {
    SilSockAddress service{};
    service.m_address.ipv4.addr_family = kSilFamilyIpv4;
    inet_pton(AF_INET, krv::testing::kBedServiceAddress, &service.m_address.ipv4.addr);
    service.m_address.ipv4.port = htons(5008);
    RequestBlock* r = recorder_.newBlock(HVX_REQ_UPDATE_PEER_ADDRESS, sizeof(HvxPeerAddressUpdate) + sizeof service);
    const HvxPeerAddressUpdate u{handle, service, 1};
    std::memcpy(r->data, &u, sizeof u);
    std::memcpy(r->data + sizeof u, &service, sizeof service);
    ASSERT_GE(::hvxDispatchRequest(r), 0);
    ASSERT_TRUE(eventually([&] { return recorder_.timesCompleted(r) == 1; }));
    EXPECT_EQ(recorder_.statusOf(r), kStatusSuccess);
    heapFree(r);  // kept by the recorder
  }
  // What the roaming table tells a registered connection when the device's
  // interfaces changed.
  void interfacesChanged(uint32_t handle) {
    HvxConnection* record = hvxLookupConnection(handle, 0);
    ASSERT_NE(record, nullptr);
    ASSERT_NE(record->pInterfaceRegistration, nullptr) << "registered: the gateway allows roaming";
    hvxRoamChangeCallback(kRoamEventInterfacesChanged, reinterpret_cast<void*>(static_cast<uintptr_t>(handle)),
                          static_cast<RoamChangeCallback*>(record->pInterfaceRegistration));
  }
  void roamWhileSending(krv::gateway::TestGateway* gateway);
  void gatewayMovesToASecondPort(bool tracks);
  static uint32_t counterOf(const std::vector<uint8_t>& message) {
    uint32_t counter = 0;
    std::memcpy(&counter, message.data() + 8, 4);
    return counter;
  }
};

// Messages flow continuously while the device moves from uplink A to B and
// back: each arrives once and in order both ways, the connection stays
// established and the gateway hears the device from each new address.
void HvxRoamingBedTest::roamWhileSending(krv::gateway::TestGateway* gateway) {
  startEngine();
  const uint32_t handle = connect();
  ASSERT_NE(handle, 0u);
  giveServerList(handle);
  const uint32_t client = gateway->clients().at(0);
  EXPECT_EQ(gateway->clientAddress(client), krv::testing::kBedDevAddressA);
  HvxConnection* record = hvxLookupConnection(handle, 0);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->sPeerAddress.m_address.ipv4.addr, inet_addr(krv::testing::kBedServiceAddress))
      << "the gateway answers from the service address";

  std::atomic<bool> stop{false};
  std::atomic<uint32_t> sent{0};
  std::atomic<bool> leftEstablished{false};
  std::thread sender([&] {
    while (!stop.load()) {
      send(handle, rpcMessage(31, sent.load(), 40));
      sent.fetch_add(1);
      if (stateOf(handle) != kHvxStateEstablished) leftEstablished = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto receivedCount = [&] { return splitMessages(receivedCopy()).size(); };
  krv::testing::EventCapture events;
  const auto pathEvents = [&] {
    std::string out;
    for (const auto& e : events.events())
      if (e.eventId >= 22400 && e.eventId < 22430) {
        out += std::to_string(e.eventId);
        for (const auto& a : e.arguments) out += " " + a.text();
        out += "\n";
      }
    return out;
  };
  const auto moveTo = [&](Uplink uplink, const char* address) {
    HvxConnection* r = hvxLookupConnection(handle, 0);
    ASSERT_TRUE(eventually([&] { return receivedCount() > sent.load() / 2 && receivedCount() > 20; }))
        << std::hex << r->ulFlags << " f2 " << r->ulFlags2 << std::dec << " swkq " << pktQueueDepth(hvxQueue(r, kHvxSWKQ))
        << " fouq " << pktQueueDepth(hvxQueue(r, kHvxFOUQ)) << " next " << r->ulNextSeqNum << " acked "
        << r->ulLastSeqNumAckedByPeer << " win " << r->ulCurrentWindowTx << " sent " << sent.load() << " recv "
        << receivedCount() << " mib out " << r->sHvxMib.ulOutDataFrames << " discards " << r->sHvxMib.ulOutDiscards
        << " inaddr " << r->sHvxMib.ulInAddrErrors << " in " << r->sHvxMib.ulInReceives;
    ASSERT_TRUE(bed_->useUplink(uplink)) << bed_->problem();
    interfacesChanged(handle);
    ASSERT_TRUE(eventually([&] { return gateway->clientAddress(client) == address; }))
        << "the gateway hears the device from its new address; " << pathEvents();
    const size_t before = receivedCount();
    ASSERT_TRUE(eventually([&] { return receivedCount() > before + 20; })) << "messages flow on the new path";
  };
  moveTo(Uplink::kB, krv::testing::kBedDevAddressB);
  moveTo(Uplink::kA, krv::testing::kBedDevAddressA);
  stop = true;
  sender.join();
  const uint32_t total = sent.load();
  ASSERT_TRUE(eventually([&] { return receivedCount() >= total; }))
      << receivedCount() << " of " << total << " " << krv::gateway::gatewayStatsJson(gateway->stats());
  // Every message once and in order, both at the gateway and back at the client.
  const auto back = splitMessages(receivedCopy());
  ASSERT_EQ(back.size(), total);
  for (uint32_t i = 0; i < total; ++i) ASSERT_EQ(counterOf(back[i]), i) << "echo " << i;
  std::vector<uint8_t> up;
  for (const auto& record : gateway->recordedRpc().records()) up.insert(up.end(), record.payload.begin(), record.payload.end());
  const auto upMessages = splitMessages(up);
  ASSERT_EQ(upMessages.size(), total);
  for (uint32_t i = 0; i < total; ++i) ASSERT_EQ(counterOf(upMessages[i]), i) << "at the gateway " << i;
  EXPECT_FALSE(leftEstablished.load()) << "the connection stayed in state 16";
  EXPECT_GE(gateway->stats().transport.clientMoves, 2u);
  EXPECT_TRUE(disconnectsCopy().empty());
}


TEST_F(HvxRoamingBedTest, MessagesFlowOnceAndInOrderWhileTheDeviceMovesBetweenUplinks) {
  krv::gateway::TestGateway* gateway = startGateway();
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  roamWhileSending(gateway);
}

TEST_F(HvxRoamingBedTest, AGatewayOnEveryAddressAnswersFromTheServiceAddressAcrossTheMove) {
  krv::gateway::TestGateway* gateway = startGateway(true);
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  roamWhileSending(gateway);
}

// The gateway's answers move to a second port after it announced the new
// address (item 0x8008): a connection that tracks its peer's address (option
// 0x10, pushed as a setting) follows it; one that does not keeps sending to
// the port it knows, and the gateway still hears it there.
void HvxRoamingBedTest::gatewayMovesToASecondPort(bool tracks) {
  krv::gateway::TestGateway* gateway = startGateway();
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startEngine();
  const uint32_t handle = connect();
  ASSERT_NE(handle, 0u);
  HvxConnection* record = hvxLookupConnection(handle, 0);
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(record->usOptions & kHvxOptionRoaming);
  if (tracks) {
    bool quit = false;
    const std::string options = std::to_string(record->usOptions | kHvxOptionPeerTracking);
    ASSERT_EQ(krv::gateway::runGatewayControlCommand(*gateway, "settings 4104=" + options, &quit), "ok");
    ASSERT_TRUE(eventually([&] { return (record->usOptions & kHvxOptionPeerTracking) != 0; }));
  }
  krv::testing::EventCapture events;
  ASSERT_EQ(gateway->move(krv::gateway::GatewayMove::kPort), kStatusSuccess);
  for (uint32_t i = 0; i < 20; ++i) send(handle, rpcMessage(7, i, 10));
  ASSERT_TRUE(eventually([&] { return splitMessages(receivedCopy()).size() == 20; }));
  ASSERT_TRUE(eventually([&] { return events.count(EV_HVX_PEER_POP_UPDATE) == 1; })) << "the address announced";
  // A frame from the new port that comes after the announcement moves a
  // connection that tracks its peer; the gateway may have said all it had to
  // in the announcing frame, so one more message draws its acknowledgement.
  send(handle, rpcMessage(7, 20, 10));
  ASSERT_TRUE(eventually([&] { return splitMessages(receivedCopy()).size() == 21; }));
  if (tracks) {
    EXPECT_TRUE(eventually([&] { return events.count(EV_HVX_ROAMING_EVENT) == 1; })) << "the connection moved";
    EXPECT_NE(ntohs(record->sPeerAddress.m_address.ipv4.port), 5008) << "the peer is the gateway's new port";
    EXPECT_EQ(events.count(EV_HVX_ROAMING_EVENT), 1u);
  } else {
    EXPECT_EQ(ntohs(record->sPeerAddress.m_address.ipv4.port), 5008) << "the peer stays";
    EXPECT_EQ(events.count(EV_HVX_ROAMING_EVENT), 0u);
  }
  EXPECT_EQ(stateOf(handle), kHvxStateEstablished);
}

TEST_F(HvxRoamingBedTest, TheGatewaysAnnouncedSecondPortMovesAConnectionThatTracksItsPeer) {
  gatewayMovesToASecondPort(true);
}

TEST_F(HvxRoamingBedTest, TheGatewaysSecondPortLeavesAConnectionThatDoesNotTrackItsPeer) {
  gatewayMovesToASecondPort(false);
}

TEST_F(HvxRoamingBedTest, AnMtuItemFromTheGatewayRecomputesTheMessageSizes) {
  krv::gateway::TestGateway* gateway = startGateway();
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startEngine();
  const uint32_t handle = connect();
  ASSERT_NE(handle, 0u);
  ASSERT_EQ(gateway->sendControlItem(gateway->clients().at(0), kHvxControlItemMtu, 1200), kStatusSuccess);
  ASSERT_TRUE(eventually([&] { return !messageSizesCopy().empty() && messageSizesCopy().back().maxMessageSize == 1176; }));
  EXPECT_EQ(messageSizesCopy().back().realtimeMaxMessageSize, 1184u);
  HvxConnection* record = hvxLookupConnection(handle, 0);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->usCurrentMTU, 1200);
  // A point of presence (0x8008): a value that is no socket address is
  // ignored, a socket address becomes the connection's.
  SilSockAddress popAddress{};
  popAddress.m_address.ipv4.addr_family = kSilFamilyIpv4;
  inet_pton(AF_INET, krv::testing::kBedGwAddressB, &popAddress.m_address.ipv4.addr);
  const auto* popBytes = reinterpret_cast<const uint8_t*>(&popAddress);
  ASSERT_EQ(gateway->sendControlRecord(gateway->clients().at(0), 0x8008, {10, 201, 0, 1}), kStatusSuccess);
  ASSERT_EQ(gateway->sendControlRecord(gateway->clients().at(0), 0x8008,
                                       std::vector<uint8_t>(popBytes, popBytes + sizeof popAddress)),
            kStatusSuccess);
  send(handle, rpcMessage(7, 1, 10));
  ASSERT_TRUE(eventually([&] { return splitMessages(receivedCopy()).size() == 1; }));
  EXPECT_EQ(stateOf(handle), kHvxStateEstablished);
  EXPECT_TRUE(eventually([&] { return record->sPOPAddress.m_address.ipv4.addr == popAddress.m_address.ipv4.addr; }));
}

TEST_F(HvxRoamingBedTest, TheGatewaysPowerDownHoldsTheConnectionUntilItIsHeardAgain) {
  krv::gateway::TestGateway* gateway = startGateway();
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startEngine();
  const uint32_t handle = connect();
  ASSERT_NE(handle, 0u);
  const uint32_t client = gateway->clients().at(0);
  ASSERT_EQ(gateway->sendHeartbeat(client, true), kStatusSuccess);
  ASSERT_TRUE(eventually([&] { return stateOf(handle) == kHvxStatePeerSuspended; }));
  EXPECT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 1u; }));
  ASSERT_TRUE(eventually([&] { return !reachabilityCopy().empty() && reachabilityCopy().back() == HVX_IND_UNREACHABLE; }));
  // Its next frame: established and reachable again.
  ASSERT_EQ(gateway->sendHeartbeat(client, false), kStatusSuccess);
  ASSERT_TRUE(eventually([&] { return stateOf(handle) == kHvxStateEstablished; }));
  ASSERT_TRUE(eventually([&] { return reachabilityCopy().back() == HVX_IND_REACHABLE; }));
  EXPECT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0u; }));
  send(handle, rpcMessage(7, 1, 10));
  EXPECT_TRUE(eventually([&] { return splitMessages(receivedCopy()).size() == 1; }));
}

TEST_F(HvxRoamingBedTest, AnAddressAbortFromTheGatewaysOnlyAddressEndsTheConnection) {
  krv::gateway::TestGateway* gateway = startGateway();
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  openFlags_ = 0x1;  // unauthenticated Aborts 69 and 71 steer the server address
  startEngine();
  const uint32_t handle = connect();
  ASSERT_NE(handle, 0u);
  const uint32_t client = gateway->clients().at(0);
  ASSERT_EQ(gateway->sendAddressAbort(client, 71), kStatusSuccess);  // established: discarded
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(stateOf(handle), kHvxStateEstablished);
  ASSERT_EQ(gateway->sendAddressAbort(client, 69), kStatusSuccess);
  EXPECT_TRUE(eventually([&] { return disconnectsCopy() == std::vector<uint32_t>{69}; }));
}

}  // namespace hvx_roaming_bed_test
