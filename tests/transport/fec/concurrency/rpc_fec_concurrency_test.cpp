// Real-time flows used from their three threads at once: the datagram
// policy's thread sends, the engine thread "rpc" (the session core's double
// in thread mode) receives the flows' own frames back, and a third thread
// destroys a flow in the middle. Every datagram request is completed once,
// every plain indication once, and nothing is left in the heaps.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "transport/fec/fec_counters.h"
#include "transport/fec/fec_platform.h"
#include "transport/fec/rpc_fec.h"
#include "tests/transport/fec/rpc_fec_test_support.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/fake_session_core.h"

namespace rpc_fec_concurrency_test {

using krv::testing::FakeSessionCore;
using krv::testing::FakeTunnelProtocol;
using krv::testing::RecordingCompletion;
using krv::testing::rpcfec::DeliveryLog;
using krv::testing::rpcfec::FecTunnel;
using krv::testing::rpcfec::fecParameters;
using krv::testing::rpcfec::makeDatagram;
using krv::testing::rpcfec::makeIndication;
using krv::testing::rpcfec::numberedDatagram;
using krv::testing::rpcfec::WireFrame;

constexpr uint32_t kConnection = 11;
constexpr uint16_t kProtected = 5;
constexpr uint16_t kPlain = 6;
constexpr uint32_t kCarrier = 0x1003;

class RpcFecConcurrencyTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    tunnel_ = std::make_unique<FakeTunnelProtocol>();
    wire_ = std::make_unique<FecTunnel>(*tunnel_);
    core_ = std::make_unique<FakeSessionCore>(FakeSessionCore::Rpc::Thread);
    // The engine thread hands each carried indication to the flows.
    core_->answer = [](RequestBlock* carrier) {
      if (carrier->requestCode != kCarrier) return;
      RequestBlock* indication = nullptr;
      std::memcpy(&indication, carrier->data, sizeof indication);
      rpcFecReceive(indication);
      carrier->status = kStatusSuccess;
    };
    addService("fec", [] { return succeeded(rpcFecInit()); }, [] { rpcFecShutdown(); });
  }
  void TearDown() override {
    EngineTest::TearDown();
    core_.reset();
    wire_.reset();
    tunnel_.reset();
  }

  // The frames sent so far come back to their own flows on "rpc".
  void bounce(RecordingCompletion& plainIndications) {
    for (const WireFrame& f : wire_->takeFrames()) {
      const bool plain = f.bytes[0] == 0xEE;
      RequestBlock* ind = makeIndication(plain ? &plainIndications : nullptr, kConnection, &log_, f.sequence,
                                         f.bytes);
      RequestBlock* carrier = fecPlatformAllocRequest(kCarrier, sizeof ind);
      std::memcpy(carrier->data, &ind, sizeof ind);
      ASSERT_EQ(rpcQueueRequest(carrier, 0), kStatusSuccess);
    }
  }

  std::unique_ptr<FakeTunnelProtocol> tunnel_;
  std::unique_ptr<FecTunnel> wire_;
  std::unique_ptr<FakeSessionCore> core_;
  RtaStatistics client_{};
  RtaStatistics device_{};
  RtaStatistics third_{};
  DeliveryLog log_;
};

TEST_F(RpcFecConcurrencyTest, SendsRaceReceiveAndDestruction) {
  constexpr uint32_t kDatagrams = 600;
  ServiceParameters protectedFlow = fecParameters(kProtected, 6, 4);
  protectedFlow.fecDynamicEncodingRate = 1;
  protectedFlow.fecParityCoalesceTimeOut = 20;  // no timer service: the timer only traces
  const ServiceParameters plainFlow = fecParameters(kPlain, 0, 0);
  ASSERT_EQ(rpcFecCreateFlow(0, kConnection, 1, &protectedFlow, &DeliveryLog::deliver, &client_, &device_, &third_),
            kStatusSuccess);
  ASSERT_EQ(rpcFecCreateFlow(0, kConnection, 2, &plainFlow, &DeliveryLog::deliver, &client_, &device_, &third_),
            kStatusSuccess);

  RecordingCompletion sends;
  RecordingCompletion plainIndications;
  std::atomic<uint32_t> sent{0};
  std::atomic<bool> done{false};
  std::thread policy([&] {
    for (uint32_t i = 0; i < kDatagrams; ++i) {
      const uint16_t token = i % 2 ? kPlain : kProtected;
      rpcFecSend(makeDatagram(sends, kConnection, token, numberedDatagram(i, 64 + i % 700)));
      if (i == 20) rpcFecReleasePending(kConnection, kProtected);
      if (i == 30) rpcFecReleasePending(kConnection, kPlain);
      sent = i + 1;
    }
    done = true;
  });
  std::thread destroyer([&] {
    while (sent.load() < kDatagrams / 2) std::this_thread::yield();
    EXPECT_EQ(rpcFecDestroyFlow(kConnection, kProtected), kStatusSuccess);
  });
  while (!done.load()) bounce(plainIndications);
  policy.join();
  destroyer.join();
  bounce(plainIndications);
  ASSERT_TRUE(core_->settle());
  ASSERT_EQ(rpcFecDestroyFlow(kConnection, kPlain), kStatusSuccess);
  ASSERT_TRUE(core_->settle());

  EXPECT_EQ(sends.calls(), kDatagrams);
  EXPECT_TRUE(sends.eachCompletedOnce());
  EXPECT_TRUE(plainIndications.eachCompletedOnce());
  EXPECT_TRUE(log_.wellFormed());
  EXPECT_GE(log_.datagrams().size(), kDatagrams / 2 - 20);  // the plain flow's at least
  EXPECT_EQ(rpcFecLiveMachines(), 0u);
}

}  // namespace rpc_fec_concurrency_test
