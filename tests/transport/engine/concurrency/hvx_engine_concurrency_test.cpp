// The engine under concurrent callers: dispatch and kicks racing the
// engine's stop, connection lookups racing release, and address-pair registrations racing
// the purge.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "transport/engine/hvx_query.h"
#include "transport/engine/hvx_socket_manager.h"
#include "tests/fixtures/hvx_engine_fixture.h"

namespace hvx_engine_concurrency_test {

using namespace krv::hvx;
using krv::testing::HvxEngineTest;

class HvxConcurrencyTest : public HvxEngineTest {};

TEST_F(HvxConcurrencyTest, DispatchRacingStopCompletesEveryAcceptedRequestOnce) {
  const uint32_t handle = newConnection();
  std::atomic<bool> go{false};
  std::atomic<uint32_t> accepted{0};
  std::atomic<uint32_t> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 400; ++i) {
        const uint32_t codes[] = {HVX_REQ_WAKE, HVX_REQ_RECEIVE_ON, HVX_REQ_REOPEN_SOCKETS};
        const uint32_t code = codes[(i + t) % 3];
        RequestBlock* r = recorder_.newBlock(code, 4);
        std::memcpy(r->data, &handle, 4);
        const Status s = ::hvxDispatchRequest(r);
        if (s < 0 && recorder_.timesCompleted(r) == 0) {
          ++refused;
          pktFreeChain(r);  // refused: still the caller's
        } else {
          ++accepted;
        }
      }
    });
  }
  go.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(conductor_->stop(), kStatusSuccess);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(accepted.load() + refused.load(), 1600u);
  EXPECT_EQ(recorder_.calls(), accepted.load()) << "each accepted request completed once, refused ones never";
}

// Protection runs on the socket layer's callers' threads and reads the
// engine's socket manager; the engine's stop destroys that manager. A
// protection racing the stop reads the manager whole or finds none (under
// TSan: no race on the manager or its pointer).
TEST_F(HvxConcurrencyTest, ProtectionRacingStopNeverReadsAManagerBeingDestroyed) {
  const int descriptor = ::socket(AF_INET, SOCK_DGRAM, 0);  // no address of its own: asks the manager
  ASSERT_GE(descriptor, 0);
  std::atomic<bool> go{false};
  std::atomic<bool> stopped{false};
  std::atomic<uint32_t> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      // On until well after the stop returned.
      for (uint32_t after = 0; after < 200; after += stopped.load() ? 1 : 0) {
        EXPECT_EQ(hvxSocketProtect(descriptor), kStatusFail) << "no engine socket is open";
        calls.fetch_add(1);
      }
    });
  }
  go.store(true);
  while (calls.load() < 100) std::this_thread::yield();
  ASSERT_EQ(conductor_->stop(), kStatusSuccess);
  stopped.store(true);
  for (std::thread& t : threads) t.join();
  ::close(descriptor);
  EXPECT_GE(calls.load(), 900u);
}

// The socket layer's thread kicks the engine for every datagram it hands
// over, also while the engine ends: a kick racing the engine's end sets its
// event list whole or finds none, never one being destroyed.
TEST_F(HvxConcurrencyTest, KicksRacingTheEnginesEndNeverSetAFreedEventList) {
  std::atomic<bool> go{false};
  std::atomic<bool> stopped{false};
  std::atomic<uint32_t> kicks{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (uint32_t after = 0; after < 2000; after += stopped.load() ? 1 : 0) {
        hvxKick(hvxWorkQueue());
        kicks.fetch_add(1);
      }
    });
  }
  go.store(true);
  while (kicks.load() < 1000) std::this_thread::yield();
  ASSERT_EQ(conductor_->stop(), kStatusSuccess);
  stopped.store(true);
  for (std::thread& t : threads) t.join();
  EXPECT_GE(kicks.load(), 9000u);
}

TEST_F(HvxConcurrencyTest, LookupsRacingReleaseNeverFindAFreedRecord) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  std::atomic<bool> go{false};
  std::atomic<uint32_t> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 2000; ++i) {
        HvxConnection* r = hvxLookupConnection(handle, kHvxLookupOutsideRef | kHvxLookupHeapRef);
        if (!r) continue;
        ++found;
        EXPECT_EQ(r->ulSignature, kHvxSignature);
        hvxReleaseConnection(r, kHvxReleaseOutsideRef | kHvxReleaseHeapRef);
      }
    });
  }
  go.store(true);
  releaseConnection(handle);
  for (std::thread& t : threads) t.join();
  // A deferred release runs again on the next passes once nobody holds it.
  for (int i = 0; i < 4 && hvxLookupConnection(handle, 0); ++i) {
    hvxKick(hvxWorkQueue());
    settleEngine();
  }
  EXPECT_EQ(hvxLookupConnection(handle, 0), nullptr);
  EXPECT_EQ(hvxHandlesInUse(), 0u);
}

TEST_F(HvxConcurrencyTest, PairRegistrationsRacingPurge) {
  std::atomic<bool> stop{false};
  std::thread purger([&] {
    while (!stop.load()) krv::hvx::hvxPairPurge();
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([t] {
      SilSockAddress local{};
      local.m_address.ipv4.addr_family = kSilFamilyIpv4;
      local.m_address.ipv4.addr = htonl(0x0A000001 + t);
      SilSockAddress remote = local;
      remote.m_address.ipv4.addr = htonl(0xC0000201);
      std::vector<HvxPairSend> nodes(16);
      for (int round = 0; round < 200; ++round) {
        for (HvxPairSend& n : nodes) EXPECT_EQ(hvxPairRegister(&n, &local, &remote), kStatusSuccess);
        for (HvxPairSend& n : nodes) EXPECT_EQ(hvxPairUnregister(&n), kStatusSuccess);
      }
    });
  }
  for (std::thread& t : senders) t.join();
  stop.store(true);
  purger.join();
  krv::hvx::hvxPairPurge();
  EXPECT_EQ(hvxPairCount(), 0u);
}

}  // namespace hvx_engine_concurrency_test
