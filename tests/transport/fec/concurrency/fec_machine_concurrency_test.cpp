// One flow's send side and receive side on two threads at once, as the
// sender's thread and the engine thread drive them: the machine's lock and
// the statistics lock keep both sides whole.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "transport/fec/fec_counters.h"
#include "transport/fec/fec_machine.h"
#include "tests/transport/fec/fec_test_support.h"
#include "tests/fixtures/engine_test.h"

namespace {

using krv::testing::Bytes;
using krv::testing::fecField;
using krv::testing::fecRequest;
using krv::testing::kFecTestHeadroom;

class FecMachineConcurrencyTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(fecStatisticsLockInit(), kStatusSuccess);
  }
  void TearDown() override {
    fecStatisticsLockDeinit();
    EngineTest::TearDown();
  }
};

TEST_F(FecMachineConcurrencyTest, SendAndReceiveSidesRunTogether) {
  constexpr uint32_t kBlocks = 200;
  constexpr uint8_t kN = 6;
  constexpr uint8_t kK = 4;
  RtaStatistics client{}, device{}, third{};
  FecCounters counters(&client, &device, &third);
  auto machine = std::make_unique<FecMachine>(kN, kK, &fecField(), kFecTestHeadroom, &counters, 0, 1, 1);
  ASSERT_EQ(machine->status(), kStatusSuccess);

  uint32_t parityTaken = 0;
  std::thread sender([&] {
    for (uint32_t i = 0; i < kBlocks * kK; ++i) {
      const Bytes bytes(10 + i % 90, static_cast<uint8_t>(i));
      RequestBlock* r = fecRequest(bytes.data(), bytes.size(), 0);
      FecHeader h;
      ASSERT_EQ(machine->addSource(r, static_cast<uint16_t>(bytes.size()), static_cast<uint16_t>(bytes.size()),
                                   r->data, &h),
                kStatusSuccess);
      for (;;) {
        FecRepair p;
        ASSERT_EQ(machine->takeRepair(nullptr, &p), kStatusSuccess);
        if (!p.data) break;
        heapFree(p.buffer);
        ++parityTaken;
      }
    }
  });

  // The receiver gets every source of its peer's blocks, in order.
  uint32_t delivered = 0;
  bool inOrder = true;
  std::thread receiver([&] {
    uint64_t sequence = 0;
    for (uint32_t b = 1; b <= kBlocks; ++b) {
      for (uint8_t i = 0; i < kK; ++i) {
        const Bytes bytes(20, static_cast<uint8_t>(b * kK + i));
        RequestBlock* r = fecRequest(bytes.data(), bytes.size(), 12);
        ASSERT_EQ(machine->receiveSymbol(r, 20, r->data + 12, FecHeader{++sequence, b, kN, kK, i}, kFecSymbolData),
                  kStatusSuccess);
        for (;;) {
          FecDelivery d;
          ASSERT_EQ(machine->takeOutput(&d), kStatusSuccess);
          if (!d.request) break;
          inOrder = inOrder && d.data[kFecTestHeadroom] == static_cast<uint8_t>(kK + delivered);
          ++delivered;
          fecReleaseRequest(d.request);
        }
      }
    }
  });
  sender.join();
  receiver.join();
  EXPECT_EQ(parityTaken, kBlocks * (kN - kK));
  EXPECT_EQ(delivered, kBlocks * kK);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(third.FECEncodedBlocks, kBlocks);
  machine.reset();
}

}  // namespace
