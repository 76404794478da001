// Link selection against two test gateways in the namespace bed: the first
// (the service address) falls silent, the failover test finds the second
// (10.201.0.2) answering from the device's uplink, the silent one is
// confirmed silent and the session core is asked to fail over; and a
// redirect from the first gateway to the second reconnects the connection.
#include <arpa/inet.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "transport/engine/hvx_conn_test.h"
#include "transport/engine/hvx_link_selection.h"
#include "transport/engine/hvx_reachability.h"
#include "transport/engine/hvx_redirect.h"
#include "transport/engine/hvx_server_list.h"
#include "base/packet/byte_reads.h"
#include "net/roam/roam_table.h"
#include "tests/transport/engine/privileged/hvx_bed_fixture.h"

using krv::packetbytes::storeBe16;

namespace hvx_failover_bed_test {

using namespace krv::hvx;
using namespace krv::testing::hvxbed;
using krv::testing::BedNamespace;

constexpr const char* kSecondService = "10.201.0.2";

// The device's uplink A as the only ranked interface.
Status uplinkInterfaces(RoamTableBlock** out) {
  auto* block = static_cast<RoamTableBlock*>(heapAlloc(utilityHeap(), roamTableSize(1), 0));
  if (!block) return kStatusNoMemory;
  std::memset(block, 0, roamTableSize(1));
  block->count = 1;
  RoamInterface& r = block->records[0];
  r.rank = 1;
  r.adapter.ifIndex = 1;
  r.adapter.linkMtu = 1500;
  r.adapter.addressCount = 1;
  auto& a = r.adapter.addresses[0].address.sock;
  a.ipv4.addr_family = kSilFamilyIpv4;
  inet_pton(AF_INET, krv::testing::kBedDevAddressA, &a.ipv4.addr);
  r.addressKeys[0] = 1u << 24 | 1;
  *out = block;
  return kStatusSuccess;
}

// The first gateway and the second, each to be failed over to.
constexpr const char* kBothServers = "<S FO=1><IPL>10.201.0.1:5008</IPL></S><S FO=1><IPL>10.201.0.2:5008</IPL></S>";

class HvxFailoverBedTest : public HvxBedTest {
 protected:
  void SetUp() override {
    HvxBedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The second gateway's address in gw, reached over uplink A.
    ASSERT_EQ(bed_->exec(BedNamespace::kGw, std::string("ip addr add ") + kSecondService + "/32 dev lo"), 0);
    ASSERT_EQ(bed_->exec(BedNamespace::kDev, std::string("ip route replace ") + kSecondService + "/32 via " +
                                                 krv::testing::kBedGwAddressA + " dev upa"),
              0);
    session_->answer = [this](RequestBlock* block) {
      {
        std::lock_guard<std::mutex> g(codesMu_);
        codes_.push_back(block->requestCode);
        if (block->requestCode == HVX_IND_FAILOVER && block->length >= sizeof(HvxFailoverIndication)) {
          std::memcpy(&failover_, block->data, sizeof failover_);
        }
      }
      onIndication(block);
    };
    hvxSetInterfaceQuery(uplinkInterfaces);
  }
  void TearDown() override {
    if (conductor_) bed_->runInDev([&] { roamSetHvxStateOverrides(nullptr); });
    HvxBedTest::TearDown();
    hvxSetInterfaceQuery(nullptr);
  }
  krv::gateway::TestGateway* gateway(const char* address) {
    krv::gateway::GatewayConfig config;
    config.listen = {std::string(address) + ":5008"};
    config.echoRpc = true;
    config.recordRpc = true;
    return bed_->startGateway(config, {});
  }
  // The engine opens toward a first gateway that stays silent: the
  // connection, still synchronising, once its Sync is out.
  HvxConnection* openTowardSilentFirst(krv::gateway::TestGateway* first, uint32_t* handle) {
    first->setSilence(true);
    startEngine();
    *handle = open();
    if (!eventually([&] { return stateOf(*handle) == kHvxStateSyncSent; })) return nullptr;
    return hvxLookupConnection(*handle, 0);
  }
  // Link selection synchronising with `list` as the peer state's server list.
  static void applyServerList(HvxConnection* c, const std::string& list) {
    hvxAlsSynchronize(c->pLinkSelection, 1);
    hvxApplyLinkSelectionSetting(c, 0x1201, reinterpret_cast<const uint8_t*>(list.data()),
                                 static_cast<uint32_t>(list.size()), false);
  }
  // The connection now runs with the second gateway and carries RPC there.
  void expectCarriedBySecond(krv::gateway::TestGateway* second, HvxConnection* c, uint32_t handle,
                             uint8_t sequence) {
    EXPECT_TRUE(eventually([&] { return second->clients().size() == 1; })) << "the second gateway hears the Sync";
    EXPECT_TRUE(eventually([&] { return stateOf(handle) == kHvxStateEstablished; }));
    char peer[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &c->sPeerAddress.m_address.ipv4.addr, peer, sizeof peer);
    EXPECT_STREQ(peer, kSecondService);
    const std::vector<uint8_t> message = rpcMessage(42, sequence, 32);
    send(handle, message);
    EXPECT_TRUE(eventually([&] { return receivedCopy() == message; })) << "RPC echoed by the second gateway";
  }
  // Runs fn on the engine thread and waits.
  void onEngine(const std::function<void()>& fn) {
    struct Call {
      std::function<void()> fn;
      std::atomic<bool> done{false};
    } call{fn};
    auto* r = static_cast<HvxCallRequest*>(heapAlloc(fastHeap(), sizeof(HvxCallRequest), 0));
    std::memset(r, 0, sizeof *r);
    r->head.requestCode = kHvxWorkCallRoutine;
    r->argument1 = reinterpret_cast<uint64_t>(&call);
    r->routine = [](uint64_t a, uint64_t) {
      auto* c = reinterpret_cast<Call*>(a);
      c->fn();
      c->done.store(true);
    };
    ASSERT_GE(pktQueueInsertTail(hvxWorkQueue(), &r->head), 0);
    hvxKick(hvxWorkQueue());
    ASSERT_TRUE(eventually([&] { return call.done.load(); }));
  }
  size_t count(uint32_t code) {
    std::lock_guard<std::mutex> g(codesMu_);
    return static_cast<size_t>(std::count(codes_.begin(), codes_.end(), code));
  }
  static SilSockAddress service(const char* address) {
    SilSockAddress a{};
    a.m_address.ipv4.addr_family = kSilFamilyIpv4;
    a.m_address.ipv4.port = htons(5008);
    inet_pton(AF_INET, address, &a.m_address.ipv4.addr);
    return a;
  }

  std::mutex codesMu_;
  std::vector<uint32_t> codes_;
  HvxFailoverIndication failover_{};
};

TEST_F(HvxFailoverBedTest, ASilentGatewayIsConfirmedSilentAndTheSessionCoreAskedToFailOver) {
  krv::gateway::TestGateway* first = gateway(krv::testing::kBedServiceAddress);
  krv::gateway::TestGateway* second = gateway(kSecondService);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  startEngine();
  const uint32_t handle = open();
  ASSERT_TRUE(eventually([&] { return stateOf(handle) == kHvxStateEstablished; }));
  HvxConnection* c = hvxLookupConnection(handle, 0);
  ASSERT_NE(c, nullptr);
  const std::string list = "<S FO=1><IPL>10.201.0.1:5008</IPL></S><S FO=1><IPL>10.201.0.2:5008</IPL></S>";
  onEngine([&] {
    HvxAls* als = c->pLinkSelection;
    hvxAlsSynchronize(als, 1);
    const SilSockAddress base = service(krv::testing::kBedServiceAddress);
    hvxAlsSetBaseAddress(als, &base, kAlsReasonConnect);
    hvxApplyLinkSelectionSetting(c, 0x1201, reinterpret_cast<const uint8_t*>(list.data()),
                                 static_cast<uint32_t>(list.size()), false);
    const uint8_t one[4] = {0, 0, 0, 1};
    hvxApplyLinkSelectionSetting(c, 0x101a, one, 4, false);  // pings wait 1 s
    hvxApplyLinkSelectionSetting(c, 0x1019, one, 4, false);  // connected failover after 1 s
    hvxApplyLinkSelectionSetting(c, 0x1025, reinterpret_cast<const uint8_t*>("\0\0\0\0"), 4, false);  // no gateway search
  });
  ASSERT_EQ(hvxServerRingCount(c->pLinkSelection->ring), 2u);
  first->setSilence(true);
  onEngine([&] {
    hvxSetUnreachable(c, "the first gateway went silent");
    HvxAls* als = c->pLinkSelection;
    als->lastReceivedMs = als->failoverClockStartMs = als->lastReceivedMs - 5000;
    hvxAlsEvaluate(als, 0, c, "Heartbeat");
  });
  EXPECT_TRUE(eventually([&] { return count(HVX_IND_FAILOVER) == 1; }));
  EXPECT_EQ(failover_.handle, handle);
  char target[INET_ADDRSTRLEN] = {}, source[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &failover_.target.m_address.ipv4.addr, target, sizeof target);
  inet_ntop(AF_INET, &failover_.targetSource.m_address.ipv4.addr, source, sizeof source);
  EXPECT_STREQ(target, kSecondService);
  EXPECT_STREQ(source, krv::testing::kBedDevAddressA);
  EXPECT_GE(second->stats().transport.echoRequestsIn, 1u) << "the failover test reached the second gateway";
  // Read on the engine's thread: the indication is delivered on another
  // thread, possibly before the engine's step that posted it has ended.
  bool pending = false;
  onEngine([&] { pending = c->pLinkSelection->failoverPending != 0; });
  EXPECT_TRUE(pending);

  // The first gateway is heard again: the failover is called off, once.
  first->setSilence(false);
  onEngine([&] { hvxAlsResetTimers(c->pLinkSelection, "Rx ACK w/no outstanding frames"); });
  EXPECT_TRUE(eventually([&] { return count(HVX_IND_FAILOVER_CANCELLED) == 1; }));
  onEngine([&] { pending = c->pLinkSelection->failoverPending != 0; });
  EXPECT_FALSE(pending);
}


TEST_F(HvxFailoverBedTest, ARedirectToTheSecondGatewayReconnectsAndCarriesRpcAgain) {
  krv::gateway::TestGateway* first = gateway(krv::testing::kBedServiceAddress);
  krv::gateway::TestGateway* second = gateway(kSecondService);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  startEngine();
  const uint32_t handle = open();
  ASSERT_TRUE(eventually([&] { return stateOf(handle) == kHvxStateEstablished; }));
  HvxConnection* c = hvxLookupConnection(handle, 0);
  ASSERT_NE(c, nullptr);
  // The first gateway's redirect message (item 0x8007, first byte 1): its
  // pool, the target's identity (none: the test gateways have no
  // identifier) and the second address.
  std::vector<uint8_t> m(68 + 10, 0);
  m[0] = 1;
  m[3] = 1;
  std::memcpy(m.data() + 4, "0123456789abcdef0123456789abcde", 31);
  storeBe16(m.data() + 68, 10);
  storeBe16(m.data() + 70, kSilFamilyIpv4);
  inet_pton(AF_INET, kSecondService, m.data() + 72);
  storeBe16(m.data() + 76, 5008);
  // The binding allows redirects and the redirect check waits: the message
  // comes in a Data frame of the first gateway.
  onEngine([&] {
    hvxAlsSynchronize(c->pLinkSelection, 1);
    c->ulFlags |= kHvxFlagRedirectPending;
    c->ulFlags2 |= kHvxFlag2FromBinding;
  });
  ASSERT_EQ(first->sendControlRecord(first->clients().at(0), 0x8007, m), kStatusSuccess);
  EXPECT_TRUE(eventually([&] { return second->clients().size() == 1; })) << "the second gateway hears a Sync";
  EXPECT_TRUE(eventually([&] { return stateOf(handle) == kHvxStateEstablished; }));
  EXPECT_GE(first->stats().transport.abortsIn, 1u) << "the first gateway was told (reason 73)";
  char peer[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &c->sPeerAddress.m_address.ipv4.addr, peer, sizeof peer);
  EXPECT_STREQ(peer, kSecondService);
  EXPECT_EQ(hvxServerRingCount(c->pLinkSelection->ring), 2u) << "the ring holds the target and the redirector";
  const std::vector<uint8_t> message = rpcMessage(42, 7, 32);
  send(handle, message);
  EXPECT_TRUE(eventually([&] { return receivedCopy() == message; })) << "RPC echoed by the second gateway";
}

TEST_F(HvxFailoverBedTest, ASyncNobodyAnswersGoesToTheNextServerOfTheListWithoutAnIndication) {
  krv::gateway::TestGateway* first = gateway(krv::testing::kBedServiceAddress);
  krv::gateway::TestGateway* second = gateway(kSecondService);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  uint32_t handle = 0;
  HvxConnection* c = openTowardSilentFirst(first, &handle);
  ASSERT_NE(c, nullptr);
  // Only the send path may fail over (the link-selection timeouts are off),
  // after 1.5 s of a Sync without answer.
  onEngine([&] {
    applyServerList(c, kBothServers);
    hvxAlsSetInitFailoverTimeout(c->pLinkSelection, 0);
    hvxAlsSetGatewayTimeout(c->pLinkSelection, 0);
    c->ulMaxTotalRetxTimeout = 1500;
    c->usMinRetransmitCount = 0;
  });
  ASSERT_EQ(hvxServerRingCount(c->pLinkSelection->ring), 2u);
  expectCarriedBySecond(second, c, handle, 3);
  EXPECT_EQ(c->pLinkSelection->failoverAttempts, 1u);
  EXPECT_EQ(count(HVX_IND_FAILOVER), 0u) << "a synchronising connection switches by itself";
  EXPECT_TRUE(disconnectsCopy().empty());
}

TEST_F(HvxFailoverBedTest, ASilentServerWhileSynchronisingIsLeftForTheOneTheFailoverTestFinds) {
  krv::gateway::TestGateway* first = gateway(krv::testing::kBedServiceAddress);
  krv::gateway::TestGateway* second = gateway(kSecondService);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  uint32_t handle = 0;
  HvxConnection* c = openTowardSilentFirst(first, &handle);
  ASSERT_NE(c, nullptr);
  // Link selection's own path: the Init Failover test after 1 s of silence
  // finds the second server, the first is confirmed silent, the connection
  // switches while still synchronising.
  onEngine([&] {
    applyServerList(c, kBothServers);
    hvxAlsSetInitFailoverTimeout(c->pLinkSelection, 1);
    hvxAlsSetPingTimeout(c->pLinkSelection, 1);
    hvxAlsSetGatewayTimeout(c->pLinkSelection, 0);
    c->ulUnreachableTime = 1000;
    c->usMinRetransmitCount = 0;
  });
  expectCarriedBySecond(second, c, handle, 4);
  EXPECT_GE(second->stats().transport.echoRequestsIn, 1u) << "found by the failover test";
  EXPECT_EQ(count(HVX_IND_FAILOVER), 0u);
}

TEST_F(HvxFailoverBedTest, ASyncNobodyAnswersEndsTheConnectionWhenTheListOffersNoOtherServer) {
  krv::gateway::TestGateway* first = gateway(krv::testing::kBedServiceAddress);
  ASSERT_NE(first, nullptr);
  uint32_t handle = 0;
  HvxConnection* c = openTowardSilentFirst(first, &handle);
  ASSERT_NE(c, nullptr);
  onEngine([&] {
    applyServerList(c, "<S FO=1><IPL>10.201.0.1:5008</IPL></S>");  // only the current server
    hvxAlsSetInitFailoverTimeout(c->pLinkSelection, 0);
    hvxAlsSetGatewayTimeout(c->pLinkSelection, 0);
    c->ulMaxTotalRetxTimeout = 1500;
    c->usMinRetransmitCount = 0;
  });
  ASSERT_TRUE(eventually([&] { return !disconnectsCopy().empty(); }));
  EXPECT_EQ(disconnectsCopy(), std::vector<uint32_t>{6u}) << "no progress";
}

}  // namespace hvx_failover_bed_test
