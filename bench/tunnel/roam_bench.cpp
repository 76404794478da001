// The roam path of a connection, measured in the namespace bed: the engine
// runs in dev against the test gateway in gw (RPC echo) while a sender keeps
// a fixed number of messages in flight. In one run the device stays on
// uplink A; in the other it moves to uplink B one second in. Printed: the
// time from the move to the first frame the gateway acknowledges on the new
// path, and the goodput per 100 ms around the move beside the run without a
// move. Informational (no ratio, no bound). Needs root (namespaces).
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "common/hvx/engine/hvx_conn_test.h"
#include "common/hvx/engine/hvx_peer_address.h"
#include "common/hvx/engine/hvx_roaming.h"
#include "net/roam/roam_table.h"
#include "tests/common/hvx/engine/privileged/hvx_bed_fixture.h"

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

}  // namespace roam_bench
