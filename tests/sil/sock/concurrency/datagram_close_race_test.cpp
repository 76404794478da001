// Datagram sockets under concurrent use: closes racing sends from several
// threads and a stream of receives, deregistrations racing callbacks, and
// option changes racing sends. Every send completes exactly once, every
// close completes, and no callback runs after a deregistration returned.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sil/sock/datagram_socket.h"
#include "tests/support/sil_datagram_test.h"
#include "tests/support/sil_sock_test.h"

namespace {

using namespace SILSock;
using krv::testing::CompletionLog;
using krv::testing::loopback;

constexpr int kSenders = 4;
constexpr int kSendsPerThread = 150;

class SilDatagramRaces : public krv::testing::SilSockTest {
 protected:
  CUnixDatagramSocket* open(uint16_t family, uint64_t userContext = 0) {
    CSocket* s = nullptr;
    EXPECT_EQ(provider()->socket(family, kSocketTypeDatagram, 0, userContext, &s, 0), kStatusSuccess);
    return static_cast<CUnixDatagramSocket*>(s);
  }
  SilSockAddress bindLoopback(CUnixDatagramSocket* s) {
    const SilSockAddress any = loopback(static_cast<uint16_t>(s->family()));
    EXPECT_EQ(s->bind(&any, nullptr), kStatusSuccess);
    SilSockAddress bound{};
    s->getLocalAddress(&bound, sizeof bound, nullptr);
    return bound;
  }
};

// Counts callbacks and whether one is running.
struct CallbackProbe {
  std::atomic<int> inside{0};
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> bytes{0};

  static void callback(CDatagramSocket* socket, int32_t, CSGBuffer* datagram, uint32_t, const SilSockAddress*) {
    auto* self = reinterpret_cast<CallbackProbe*>(socket->getContext());
    self->inside.fetch_add(1);
    uint64_t length = 0;
    datagram->getLength(&length);
    self->bytes.fetch_add(length);
    self->calls.fetch_add(1);
    self->inside.fetch_sub(1);
  }
};

TEST_F(SilDatagramRaces, ACloseRacingSendsFromSeveralThreadsCompletesEverySendOnce) {
  for (uint16_t family : {kSilFamilyIpv4, kSilFamilyIpv6}) {
    CallbackProbe probe;
    CUnixDatagramSocket* receiver = open(family, reinterpret_cast<uintptr_t>(&probe));
    const SilSockAddress to = bindLoopback(receiver);
    ASSERT_EQ(receiver->registerEventCallbacks(&CallbackProbe::callback), kStatusSuccess);
    CUnixDatagramSocket* sender = open(family);
    std::vector<uint8_t> bytes(200, 0x42);
    CSGBuffer* b = nullptr;
    ASSERT_EQ(provider()->createSGBuffer(bytes.data(), bytes.size(), &b), kStatusSuccess);

    CompletionLog log(factory());
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kSenders; ++t) {
      ASSERT_EQ(sender->addRef(), kStatusSuccess);  // each thread holds the socket while it sends
      threads.emplace_back([&, t] {
        for (int i = 0; i < kSendsPerThread; ++i) {
          const Status s = sender->sendTo(b, nullptr, &to, 0, nullptr, log.context(t * 1000 + i));
          EXPECT_TRUE(s == kStatusSilPending || s == kStatusSilCancelled) << s;
          started.fetch_add(1);
        }
        sender->release();
      });
    }
    while (started.load() < kSenders * kSendsPerThread / 3) std::this_thread::yield();
    EXPECT_EQ(sender->close(log.context(-1)), kStatusSilPending);
    sender->release();
    for (auto& t : threads) t.join();
    ASSERT_TRUE(log.waitFor(kSenders * kSendsPerThread + 1));
    int succeeded = 0;
    for (int t = 0; t < kSenders; ++t) {
      for (int i = 0; i < kSendsPerThread; ++i) {
        const int id = t * 1000 + i;
        ASSERT_EQ(log.timesCompleted(id), 1) << id;
        const auto e = log.of(id);
        EXPECT_TRUE(e.status == kStatusSuccess || e.status == kStatusSilCancelled) << e.status;
        if (e.status == kStatusSuccess) {
          EXPECT_EQ(e.bytes, 200u);
          ++succeeded;
        }
      }
    }
    EXPECT_GT(succeeded, 0);
    EXPECT_EQ(log.timesCompleted(-1), 1);
    EXPECT_EQ(log.of(-1).status, kStatusSuccess);
    release(b);
    EXPECT_EQ(receiver->close(nullptr), kStatusSuccess);
    receiver->release();
  }
}

TEST_F(SilDatagramRaces, ACloseRacingAStreamOfReceivesCompletesAndStopsTheCallbacks) {
  CallbackProbe probe;
  CUnixDatagramSocket* receiver = open(kSilFamilyIpv4, reinterpret_cast<uintptr_t>(&probe));
  const SilSockAddress to = bindLoopback(receiver);
  ASSERT_EQ(receiver->registerEventCallbacks(&CallbackProbe::callback), kStatusSuccess);
  CUnixDatagramSocket* sender = open(kSilFamilyIpv4);
  std::vector<uint8_t> bytes(64, 1);
  CSGBuffer* b = nullptr;
  ASSERT_EQ(provider()->createSGBuffer(bytes.data(), bytes.size(), &b), kStatusSuccess);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    while (!stop.load()) sender->sendTo(b, nullptr, &to, 0, nullptr, nullptr);
  });
  while (probe.calls.load() < 200) std::this_thread::yield();
  CompletionLog log(factory());
  EXPECT_EQ(receiver->close(log.context(1)), kStatusSilPending);
  receiver->release();
  ASSERT_TRUE(log.waitFor(1));
  EXPECT_EQ(log.of(1).status, kStatusSuccess);
  EXPECT_EQ(probe.inside.load(), 0);
  const uint64_t calls = probe.calls.load();
  stop = true;
  flood.join();
  EXPECT_EQ(probe.calls.load(), calls) << "no callback after the close completed";
  EXPECT_EQ(probe.bytes.load(), calls * 64);
  release(b);
  EXPECT_EQ(sender->close(nullptr), kStatusSuccess);
  sender->release();
}

TEST_F(SilDatagramRaces, DeregistrationsRacingCallbacksNeverReturnWithOneRunning) {
  CallbackProbe probe;
  CUnixDatagramSocket* receiver = open(kSilFamilyIpv6, reinterpret_cast<uintptr_t>(&probe));
  const SilSockAddress to = bindLoopback(receiver);
  CUnixDatagramSocket* sender = open(kSilFamilyIpv6);
  std::vector<uint8_t> bytes(32, 2);
  CSGBuffer* b = nullptr;
  ASSERT_EQ(provider()->createSGBuffer(bytes.data(), bytes.size(), &b), kStatusSuccess);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    while (!stop.load()) sender->sendTo(b, nullptr, &to, 0, nullptr, nullptr);
  });
  for (int round = 0; round < 100; ++round) {
    ASSERT_EQ(receiver->registerEventCallbacks(&CallbackProbe::callback), kStatusSuccess);
    const uint64_t before = probe.calls.load();
    while (probe.calls.load() == before && round % 10 == 0) std::this_thread::yield();
    ASSERT_EQ(receiver->deregisterEventCallback(kDatagramEventReceive, nullptr), kStatusSuccess);
    EXPECT_EQ(probe.inside.load(), 0) << "round " << round;
  }
  stop = true;
  flood.join();
  EXPECT_GT(probe.calls.load(), 0u);
  release(b);
  EXPECT_EQ(sender->close(nullptr), kStatusSuccess);
  sender->release();
  EXPECT_EQ(receiver->close(nullptr), kStatusSuccess);
  receiver->release();
}

TEST_F(SilDatagramRaces, OptionChangesRacingSendsAndASynchronousClose) {
  CallbackProbe probe;
  CUnixDatagramSocket* receiver = open(kSilFamilyIpv4, reinterpret_cast<uintptr_t>(&probe));
  const SilSockAddress to = bindLoopback(receiver);
  ASSERT_EQ(receiver->registerEventCallbacks(&CallbackProbe::callback), kStatusSuccess);
  CUnixDatagramSocket* sender = open(kSilFamilyIpv4);
  std::vector<uint8_t> bytes(16, 3);
  CSGBuffer* b = nullptr;
  ASSERT_EQ(provider()->createSGBuffer(bytes.data(), bytes.size(), &b), kStatusSuccess);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    ASSERT_EQ(sender->addRef(), kStatusSuccess);
    threads.emplace_back([&] {
      while (!stop.load()) {
        const Status s = sender->sendTo(b, nullptr, &to, 0, nullptr, nullptr);
        if (s == kStatusSilCancelled) break;
        EXPECT_EQ(s, kStatusSuccess);
      }
      sender->release();
    });
  }
  ASSERT_EQ(sender->addRef(), kStatusSuccess);
  threads.emplace_back([&] {
    uint8_t ttl = 1;
    while (!stop.load()) {
      const Status s = sender->setSockOpt(kLevelIpv4, 2, &ttl, 1, nullptr);
      if (s == kStatusSilCancelled) break;
      EXPECT_EQ(s, kStatusSuccess);
      ttl = static_cast<uint8_t>(ttl % 200 + 1);
      uint8_t read = 0;
      sender->getSockOpt(kLevelIpv4, 2, &read, 1, nullptr, nullptr);
    }
    sender->release();
  });
  while (probe.calls.load() < 100) std::this_thread::yield();
  EXPECT_EQ(sender->close(nullptr), kStatusSuccess);
  EXPECT_EQ(sender->descriptor(), -1);
  stop = true;
  for (auto& t : threads) t.join();
  sender->release();
  release(b);
  EXPECT_EQ(receiver->close(nullptr), kStatusSuccess);
  receiver->release();
}

}  // namespace
