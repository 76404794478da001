// Datagram sockets under concurrent use: closes racing sends from several
// threads and a stream of receives, deregistrations racing callbacks, and
// option changes racing sends. Every send completes exactly once, every
// close completes, and no callback runs after a deregistration returned.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include "sil/sock/datagram_socket.h"
#include "tests/fixtures/sil_datagram_test.h"
#include "tests/fixtures/sil_sock_test.h"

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
  // A bound receiver whose callbacks the probe counts (registered when asked).
  template <class Probe>
  CUnixDatagramSocket* openReceiver(uint16_t family, Probe* probe, SilSockAddress* address, bool registered = true) {
    CUnixDatagramSocket* s = open(family, reinterpret_cast<uintptr_t>(probe));
    *address = bindLoopback(s);
    if (registered) {
      EXPECT_EQ(s->registerEventCallbacks(&Probe::callback), kStatusSuccess);
    }
    return s;
  }
  // A buffer over `size` bytes owned by the fixture.
  CSGBuffer* payload(size_t size) {
    bytes_.emplace_back(size, static_cast<uint8_t>(size));
    CSGBuffer* b = nullptr;
    EXPECT_EQ(provider()->createSGBuffer(bytes_.back().data(), size, &b), kStatusSuccess);
    buffers_.push_back(b);
    return b;
  }
  void TearDown() override {
    for (CSGBuffer* b : buffers_) release(b);
    krv::testing::SilSockTest::TearDown();
  }
  void closeAndRelease(CSocket* s) {
    EXPECT_EQ(s->close(nullptr), kStatusSuccess);
    s->release();
  }

 private:
  std::deque<std::vector<uint8_t>> bytes_;
  std::vector<CSGBuffer*> buffers_;
};

// A thread that sends the buffer to the address until stopped.
class Flood {
 public:
  Flood(CSocket* sender, CSGBuffer* buffer, const SilSockAddress& to)
      : thread_([this, sender, buffer, to] {
          while (!stop_.load()) SILSock::sendTo(sender, buffer, nullptr, &to, 0, nullptr, nullptr);
        }) {}
  ~Flood() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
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
    SilSockAddress to{};
    CUnixDatagramSocket* receiver = openReceiver(family, &probe, &to);
    CUnixDatagramSocket* sender = open(family);
    CSGBuffer* b = payload(200);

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
    closeAndRelease(receiver);
  }
}

TEST_F(SilDatagramRaces, ACloseRacingAStreamOfReceivesCompletesAndStopsTheCallbacks) {
  CallbackProbe probe;
  SilSockAddress to{};
  CUnixDatagramSocket* receiver = openReceiver(kSilFamilyIpv4, &probe, &to);
  CUnixDatagramSocket* sender = open(kSilFamilyIpv4);
  Flood flood(sender, payload(64), to);
  while (probe.calls.load() < 200) std::this_thread::yield();
  CompletionLog log(factory());
  EXPECT_EQ(receiver->close(log.context(1)), kStatusSilPending);
  receiver->release();
  ASSERT_TRUE(log.waitFor(1));
  EXPECT_EQ(log.of(1).status, kStatusSuccess);
  EXPECT_EQ(probe.inside.load(), 0);
  const uint64_t calls = probe.calls.load();
  flood.stop();
  EXPECT_EQ(probe.calls.load(), calls) << "no callback after the close completed";
  EXPECT_EQ(probe.bytes.load(), calls * 64);
  closeAndRelease(sender);
}

TEST_F(SilDatagramRaces, DeregistrationsRacingCallbacksNeverReturnWithOneRunning) {
  CallbackProbe probe;
  SilSockAddress to{};
  CUnixDatagramSocket* receiver = openReceiver(kSilFamilyIpv6, &probe, &to, false);
  CUnixDatagramSocket* sender = open(kSilFamilyIpv6);
  Flood flood(sender, payload(32), to);
  for (int round = 0; round < 100; ++round) {
    ASSERT_EQ(receiver->registerEventCallbacks(&CallbackProbe::callback), kStatusSuccess);
    const uint64_t before = probe.calls.load();
    while (probe.calls.load() == before && round % 10 == 0) std::this_thread::yield();
    ASSERT_EQ(receiver->deregisterEventCallback(kDatagramEventReceive, nullptr), kStatusSuccess);
    EXPECT_EQ(probe.inside.load(), 0) << "round " << round;
  }
  flood.stop();
  EXPECT_GT(probe.calls.load(), 0u);
  closeAndRelease(sender);
  closeAndRelease(receiver);
}

TEST_F(SilDatagramRaces, OptionChangesRacingSendsAndASynchronousClose) {
  CallbackProbe probe;
  SilSockAddress to{};
  CUnixDatagramSocket* receiver = openReceiver(kSilFamilyIpv4, &probe, &to);
  CUnixDatagramSocket* sender = open(kSilFamilyIpv4);
  CSGBuffer* b = payload(16);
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
      const Status s = sender->setSockOpt(kLevelIpv4, kOptionTimeToLive, &ttl, 1, nullptr);
      if (s == kStatusSilCancelled) break;
      EXPECT_EQ(s, kStatusSuccess);
      ttl = static_cast<uint8_t>(ttl % 200 + 1);
      uint8_t read = 0;
      sender->getSockOpt(kLevelIpv4, kOptionTimeToLive, &read, 1, nullptr, nullptr);
    }
    sender->release();
  });
  while (probe.calls.load() < 100) std::this_thread::yield();
  EXPECT_EQ(sender->close(nullptr), kStatusSuccess);
  EXPECT_EQ(sender->descriptor(), -1);
  stop = true;
  for (auto& t : threads) t.join();
  sender->release();
  closeAndRelease(receiver);
}

}  // namespace
