// Echo requests and the path-MTU tester against the test gateway in the
// namespace bed: a diagnostic ping from the device's uplink answered by the
// gateway, a silent gateway, and a path-MTU search against the gateway's
// datagram-size drop.
#include <arpa/inet.h>

#include <thread>

#include "transport/engine/hvx_conn_test.h"
#include "transport/engine/hvx_echo.h"
#include "transport/engine/hvx_peer_address.h"
#include "tests/transport/engine/privileged/hvx_bed_fixture.h"

namespace hvx_echo_bed_test {

using namespace krv::hvx;
using namespace krv::testing::hvxbed;

SilSockAddress bedAddress(const char* text, uint16_t port) {
  SilSockAddress a{};
  a.m_address.ipv4.addr_family = kSilFamilyIpv4;
  a.m_address.ipv4.port = htons(port);
  inet_pton(AF_INET, text, &a.m_address.ipv4.addr);
  return a;
}

class HvxEchoBedTest : public HvxBedTest {
 protected:
  krv::gateway::TestGateway* startGateway() {
    krv::gateway::GatewayConfig config;
    config.listen = {std::string(krv::testing::kBedServiceAddress) + ":5008"};
    return bed_->startGateway(config, {});
  }
  // A diagnostic ping from the device's uplink to the service address, from
  // a thread of the dev namespace's engine user.
  Status ping(uint32_t timeoutMs, uint32_t retries) {
    const SilSockAddress source = bedAddress(krv::testing::kBedDevAddressA, 0);
    const SilSockAddress destination = bedAddress(krv::testing::kBedServiceAddress, 5008);
    Status status = kStatusFail;
    bed_->runInDev([&] { status = hvxDiagnosticPing(&source, &destination, timeoutMs, retries); });
    return status;
  }
};

TEST_F(HvxEchoBedTest, TheGatewayAnswersADiagnosticPingFromTheUplink) {
  krv::gateway::TestGateway* gateway = startGateway();
  ASSERT_NE(gateway, nullptr);
  startEngine();
  EXPECT_EQ(ping(1000, 2), kStatusSuccess);
  EXPECT_GE(gateway->stats().transport.echoRequestsIn, 1u);
  EXPECT_GE(hvxGlobalStatistics().ulInEchoResponses, 1u);
}

TEST_F(HvxEchoBedTest, ASilentGatewayEndsThePingWithATimeoutAfterEveryRetry) {
  krv::gateway::TestGateway* gateway = startGateway();
  ASSERT_NE(gateway, nullptr);
  gateway->setSilence(true);
  startEngine();
  EXPECT_EQ(ping(200, 1), kStatusHvxTimedOut);
  EXPECT_EQ(gateway->stats().transport.echoRequestsIn, 2u) << "one round and one retry";
}

TEST_F(HvxEchoBedTest, TheConnectionsPathMtuIsFoundAgainstTheGatewaysDrop) {
  krv::gateway::TestGateway* gateway = startGateway();
  ASSERT_NE(gateway, nullptr);
  gateway->setDropDatagramsAbove(1372);  // a path of 1400-byte packets
  startEngine();
  const uint32_t handle = open();
  ASSERT_TRUE(eventually([&] { return stateOf(handle) == kHvxStateEstablished; }));
  HvxConnection* c = hvxLookupConnection(handle, 0);
  ASSERT_NE(c, nullptr);
  std::atomic<bool> started{false};
  auto* call = static_cast<HvxCallRequest*>(heapAlloc(fastHeap(), sizeof(HvxCallRequest), 0));
  std::memset(call, 0, sizeof *call);
  call->head.requestCode = kHvxWorkCallRoutine;
  call->argument1 = reinterpret_cast<uint64_t>(c);
  call->argument2 = reinterpret_cast<uint64_t>(&started);
  call->routine = [](uint64_t a, uint64_t b) {
    auto* record = reinterpret_cast<HvxConnection*>(a);
    record->ulMTUProbeEnable = 1;
    record->ulEchoExpiryTimeout = 300;
    record->ulMTUProbeFrequencyMs = 0;
    hvxStartMtuProbe(record);
    reinterpret_cast<std::atomic<bool>*>(b)->store(true);
  };
  ASSERT_GE(pktQueueInsertTail(hvxWorkQueue(), &call->head), 0);
  hvxKick(hvxWorkQueue());
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  EXPECT_TRUE(eventually([&] { return c->usPathMTU == 1372; })) << c->usPathMTU;
  EXPECT_GE(gateway->stats().transport.droppedAsTooLong, 3u) << "1472, 1464 and 1408 did not pass";
  EXPECT_EQ(gateway->stats().transport.largestEchoIn, 1372u);

  // The path shrinks below the MTU found: a large message gets through only
  // in the small pieces of its sixth transmission, and that acknowledgement
  // kicks the waiting tester into a new search.
  gateway->setDropDatagramsAbove(600);
  call = static_cast<HvxCallRequest*>(heapAlloc(fastHeap(), sizeof(HvxCallRequest), 0));
  std::memset(call, 0, sizeof *call);
  call->head.requestCode = kHvxWorkCallRoutine;
  call->argument1 = reinterpret_cast<uint64_t>(c);
  call->routine = [](uint64_t a, uint64_t) {
    auto* record = reinterpret_cast<HvxConnection*>(a);
    record->MinRetransmitTimeout = 200;  // six transmissions in about two seconds
    record->MaxRetransmitTimeout = 400;
    record->RetransmitTimeout = 200;
  };
  ASSERT_GE(pktQueueInsertTail(hvxWorkQueue(), &call->head), 0);
  hvxKick(hvxWorkQueue());
  const uint32_t delivered = gateway->stats().transport.delivered;
  send(handle, rpcMessage(42, 1, 1188));
  EXPECT_TRUE(eventually([&] { return gateway->stats().transport.delivered > delivered; }))
      << "the pieces of the fallback size pass";
  EXPECT_TRUE(eventually([&] { return c->usHVXFragmentationCount >= 1; }));
  EXPECT_TRUE(eventually([&] { return c->usPathMTU != 0 && c->usPathMTU <= 600; }))
      << "searched again after the kick: " << c->usPathMTU;
}

}  // namespace hvx_echo_bed_test
