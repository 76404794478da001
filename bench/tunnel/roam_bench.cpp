// The roam path of a connection, measured in the namespace bed: the engine
// runs in dev against the test gateway in gw (RPC echo) while a sender keeps
// a fixed number of messages in flight. In one run the device stays on
// uplink A; in the other it moves to uplink B one second in. Printed: the
// time from the move to the first frame the gateway acknowledges on the new
// path, and the goodput per 100 ms around the move beside the run without a
// move. A third run times the failover: the gateway goes silent, link
// selection confirms it silent and asks the session core to fail over to the
// second gateway of the server list (10.201.0.2); printed is the time from
// the silence being noticed to that request. Informational (no ratio, no
// bound). Needs root (namespaces).
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "transport/engine/hvx_conn_test.h"
#include "transport/engine/hvx_link_selection.h"
#include "transport/engine/hvx_reachability.h"
#include "transport/engine/hvx_server_list.h"
#include "transport/engine/hvx_peer_address.h"
#include "transport/engine/hvx_roaming.h"
#include "net/roam/roam_table.h"
#include "tests/transport/engine/privileged/hvx_bed_fixture.h"

namespace roam_bench {

using namespace krv::hvx;
using namespace krv::testing::hvxbed;
using krv::testing::Uplink;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kMessagePadding = 1000;  // bytes of each message after its counter
constexpr uint32_t kInFlight = 48;           // messages sent and not yet echoed
constexpr auto kRun = std::chrono::milliseconds(4000);
constexpr auto kMoveAt = std::chrono::milliseconds(1000);
constexpr auto kBucket = std::chrono::milliseconds(100);

// The device's interfaces as the roaming table reports them: the active
// uplink's address.
krv::testing::TunnelTestBed* g_bed = nullptr;

Status activeUplink(RoamTableBlock** out) {
  auto* block = static_cast<RoamTableBlock*>(heapAlloc(utilityHeap(), roamTableSize(1), 0));
  if (!block) return kStatusNoMemory;
  std::memset(block, 0, roamTableSize(1));
  const bool a = !g_bed || g_bed->activeUplink() == Uplink::kA;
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

struct RunResult {
  std::vector<double> mbitPerBucket;
  double moveToAckMs = -1;     // the move to the first acknowledgement on the new path
  double moveToEchoMs = -1;    // the move to the first echo after it
};

class RoamBench : public HvxBedTest {
 protected:
  void SetUp() override {
    HvxBedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    g_bed = bed_.get();
    hvxSetInterfaceQuery(activeUplink);
  }
  void TearDown() override {
    HvxBedTest::TearDown();
    hvxSetInterfaceQuery(nullptr);
    g_bed = nullptr;
  }

  size_t receivedBytes() {
    std::lock_guard<std::mutex> g(mu_);
    return received_.size();
  }

  // The gateway's address list for the connection (roaming needs one).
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
    heapFree(r);
  }

  RunResult run(bool move) {
    RunResult result;
    krv::gateway::GatewayConfig config;
    config.listen = {std::string(krv::testing::kBedServiceAddress) + ":5008"};
    config.echoRpc = true;
    krv::gateway::TestGateway* gateway = bed_->startGateway(config, {});
    if (!gateway) {
      ADD_FAILURE() << bed_->problem();
      return result;
    }
    startEngine();
    const uint32_t handle = open();
    if (!eventually([&] { return stateOf(handle) == kHvxStateEstablished; })) {
      ADD_FAILURE() << "not established";
      return result;
    }
    giveServerList(handle);
    HvxConnection* c = hvxLookupConnection(handle, 0);

    const size_t messageBytes = 8 + 4 + kMessagePadding;
    std::atomic<bool> stop{false};
    uint32_t sent = 0;
    std::thread sender([&] {
      while (!stop.load()) {
        const size_t echoed = receivedBytes() / messageBytes;
        while (sent < echoed + kInFlight) send(handle, rpcMessage(31, sent++, kMessagePadding));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    const auto start = Clock::now();
    auto nextBucket = start + kBucket;
    size_t bucketStart = 0;
    bool moved = false;
    Clock::time_point movedAt{};
    uint32_t ackedAtMove = 0;
    size_t echoedAtMove = 0;
    while (Clock::now() < start + kRun) {
      const auto now = Clock::now();
      const size_t bytes = receivedBytes();
      if (now >= nextBucket) {
        result.mbitPerBucket.push_back((bytes - bucketStart) * 8.0 / 1e6 / (kBucket.count() / 1000.0));
        bucketStart = bytes;
        nextBucket += kBucket;
      }
      if (move && !moved && now >= start + kMoveAt) {
        ackedAtMove = c->ulLastSeqNumAckedByPeer;
        echoedAtMove = bytes;
        movedAt = Clock::now();
        bed_->useUplink(Uplink::kB);
        hvxRoamChangeCallback(kRoamEventInterfacesChanged, reinterpret_cast<void*>(static_cast<uintptr_t>(handle)),
                              static_cast<RoamChangeCallback*>(c->pInterfaceRegistration));
        moved = true;
      }
      if (moved && result.moveToAckMs < 0 &&
          c->sSourceAddress.m_address.ipv4.addr == inet_addr(krv::testing::kBedDevAddressB) &&
          c->ulLastSeqNumAckedByPeer != ackedAtMove) {
        result.moveToAckMs = std::chrono::duration<double, std::milli>(Clock::now() - movedAt).count();
      }
      if (moved && result.moveToEchoMs < 0 && bytes > echoedAtMove) {
        result.moveToEchoMs = std::chrono::duration<double, std::milli>(Clock::now() - movedAt).count();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    stop = true;
    sender.join();
    return result;
  }
};

void print(const char* name, const RunResult& r) {
  double sum = 0, low = 1e18;
  for (double v : r.mbitPerBucket) {
    sum += v;
    low = std::min(low, v);
  }
  std::printf("%-8s mean %7.1f Mbit/s, lowest 100 ms %7.1f Mbit/s", name,
              r.mbitPerBucket.empty() ? 0.0 : sum / r.mbitPerBucket.size(), r.mbitPerBucket.empty() ? 0.0 : low);
  if (r.moveToAckMs >= 0) std::printf(", move to first acknowledgement on B %.1f ms", r.moveToAckMs);
  if (r.moveToEchoMs >= 0) std::printf(", to first echo %.1f ms", r.moveToEchoMs);
  std::printf("\n  per 100 ms:");
  for (double v : r.mbitPerBucket) std::printf(" %.0f", v);
  std::printf("\n");
}

TEST_F(RoamBench, NoMove) { print("no move", run(false)); }
TEST_F(RoamBench, MoveToUplinkB) { print("move", run(true)); }

// The failover to the second gateway once the first is silent.
class FailoverBench : public RoamBench {
 protected:
  void SetUp() override {
    RoamBench::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(bed_->exec(krv::testing::BedNamespace::kGw, "ip addr add 10.201.0.2/32 dev lo"), 0);
    ASSERT_EQ(bed_->exec(krv::testing::BedNamespace::kDev, std::string("ip route replace 10.201.0.2/32 via ") +
                                                               krv::testing::kBedGwAddressA + " dev upa"),
              0);
    session_->answer = [this](RequestBlock* block) {
      if (block->requestCode == HVX_IND_FAILOVER) failoverAt_.store(Clock::now().time_since_epoch().count());
      onIndication(block);
    };
  }
  krv::gateway::TestGateway* gateway(const char* address) {
    krv::gateway::GatewayConfig config;
    config.listen = {std::string(address) + ":5008"};
    config.echoRpc = true;
    return bed_->startGateway(config, {});
  }
  std::atomic<int64_t> failoverAt_{0};
};

TEST_F(FailoverBench, SilentGateway) {
  krv::gateway::TestGateway* first = gateway(krv::testing::kBedServiceAddress);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(gateway("10.201.0.2"), nullptr);
  startEngine();
  const uint32_t handle = open();
  ASSERT_TRUE(eventually([&] { return stateOf(handle) == kHvxStateEstablished; }));
  HvxConnection* c = hvxLookupConnection(handle, 0);
  const std::string list = "<S FO=1><IPL>10.201.0.1:5008</IPL></S><S FO=1><IPL>10.201.0.2:5008</IPL></S>";
  auto onEngine = [&](const std::function<void()>& fn) {
    struct Call {
      std::function<void()> fn;
      std::atomic<bool> done{false};
    } call{fn};
    auto* r = static_cast<HvxCallRequest*>(heapAlloc(fastHeap(), sizeof(HvxCallRequest), 0));
    std::memset(r, 0, sizeof *r);
    r->head.requestCode = kHvxWorkCallRoutine;
    r->argument1 = reinterpret_cast<uint64_t>(&call);
    r->routine = [](uint64_t a, uint64_t) {
      auto* k = reinterpret_cast<Call*>(a);
      k->fn();
      k->done.store(true);
    };
    ASSERT_GE(pktQueueInsertTail(hvxWorkQueue(), &r->head), 0);
    hvxKick(hvxWorkQueue());
    ASSERT_TRUE(eventually([&] { return call.done.load(); }));
  };
  onEngine([&] {
    HvxAls* als = c->pLinkSelection;
    hvxAlsSynchronize(als, 1);
    SilSockAddress base{};
    base.m_address.ipv4.addr_family = kSilFamilyIpv4;
    base.m_address.ipv4.port = htons(5008);
    inet_pton(AF_INET, krv::testing::kBedServiceAddress, &base.m_address.ipv4.addr);
    hvxAlsSetBaseAddress(als, &base, kAlsReasonConnect);
    hvxApplyLinkSelectionSetting(c, 0x1201, reinterpret_cast<const uint8_t*>(list.data()),
                                 static_cast<uint32_t>(list.size()), false);
    const uint8_t one[4] = {0, 0, 0, 1};
    hvxApplyLinkSelectionSetting(c, 0x101a, one, 4, false);  // pings wait 1 s
    hvxApplyLinkSelectionSetting(c, 0x1019, one, 4, false);  // connected failover after 1 s
    hvxApplyLinkSelectionSetting(c, 0x1025, reinterpret_cast<const uint8_t*>("\0\0\0\0"), 4, false);
  });
  first->setSilence(true);
  const auto silentAt = Clock::now();
  onEngine([&] {
    hvxSetUnreachable(c, "the first gateway went silent");
    HvxAls* als = c->pLinkSelection;
    als->lastReceivedMs = als->failoverClockStartMs = als->lastReceivedMs - 5000;
    hvxAlsEvaluate(als, 0, c, "Heartbeat");
  });
  ASSERT_TRUE(eventually([&] { return failoverAt_.load() != 0; }));
  const double ms =
      std::chrono::duration<double, std::milli>(Clock::time_point(Clock::duration(failoverAt_.load())) - silentAt).count();
  std::printf("failover from a silent gateway: %.1f ms from the silence noticed to the failover request "
              "(ping wait 1 s)\n",
              ms);
}

}  // namespace roam_bench
