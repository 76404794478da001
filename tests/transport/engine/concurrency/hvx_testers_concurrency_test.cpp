// Diagnostic pings from several threads at once, answered, lost or refused
// by a scripted path while the timer thread expires them, and connection
// tests cancelled while their pings and delays are in flight: every ping
// completes once, every test reports once and nothing is left on the heaps.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <thread>
#include <vector>

#include "transport/engine/hvx_conn_test.h"
#include "transport/engine/hvx_echo.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/hvx_engine_fixture.h"

namespace hvx_testers_concurrency_test {

using namespace krv::hvx;

SilSockAddress address4(const char* text, uint16_t port) {
  SilSockAddress a{};
  a.m_address.ipv4.addr_family = kSilFamilyIpv4;
  a.m_address.ipv4.port = htons(port);
  inet_pton(AF_INET, text, &a.m_address.ipv4.addr);
  return a;
}

std::atomic<uint32_t> g_sends{0};

// Odd pings are answered (from the engine thread, later), every third is
// refused at once, the rest are lost.
Status racingPath(const HvxPingRequest* r, const SilSockAddress*, const SilSockAddress*) {
  const uint32_t n = g_sends.fetch_add(1);
  if (n % 3 == 0) return kStatusHvxNoRoute;
  if (n % 2 == 1) {
    auto* call = static_cast<HvxCallRequest*>(heapAlloc(fastHeap(), sizeof(HvxCallRequest), 0));
    std::memset(call, 0, sizeof *call);
    call->head.requestCode = kHvxWorkCallRoutine;
    call->argument1 = r->identifier;
    call->routine = [](uint64_t id, uint64_t) { hvxCompleteEcho(static_cast<uint32_t>(id), kStatusSuccess); };
    pktQueueInsertTail(hvxWorkQueue(), &call->head);
    hvxKick(hvxWorkQueue());
  }
  return kStatusSuccess;
}

class HvxTestersConcurrencyTest : public krv::testing::HvxEngineTest {
 protected:
  void SetUp() override {
    HvxEngineTest::SetUp();
    hvxSetEchoSender(racingPath);
  }
  void TearDown() override {
    HvxEngineTest::TearDown();
    hvxSetEchoSender(nullptr);
  }
};

TEST_F(HvxTestersConcurrencyTest, DiagnosticPingsFromManyThreadsEachEndOnce) {
  std::atomic<bool> go{false};
  std::atomic<uint32_t> answered{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      const SilSockAddress source = address4("192.0.2.5", 0);
      for (int i = 0; i < 12; ++i) {
        const SilSockAddress destination = address4(i % 2 ? "198.51.100.1" : "198.51.100.2", 5008);
        const Status s = hvxDiagnosticPing(&source, &destination, 40, static_cast<uint32_t>((i + t) % 2));
        (s >= 0 ? answered : failed).fetch_add(1);
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(answered + failed, 48u);
  EXPECT_GT(answered.load(), 0u);
  settleEngine();
  EXPECT_EQ(hvxPendingEchoCount(), 0u);
}

void countReport(Status, uint64_t context, uint32_t, const SilSockAddress*, const SilSockAddress*) {
  reinterpret_cast<std::atomic<uint32_t>*>(context)->fetch_add(1);
}

TEST_F(HvxTestersConcurrencyTest, TestsCancelledWhileTheirPingsAndDelaysRunReportOnce) {
  std::atomic<uint32_t> reports{0};
  std::vector<HvxConnTest*> tests;
  for (int i = 0; i < 24; ++i) {
    auto* p = static_cast<HvxConnTestParams*>(heapAlloc(utilityHeap(), sizeof(HvxConnTestParams), 0));
    hvxConnTestInitParams(p);
    const SilSockAddress d = address4("198.51.100.9", 5008);
    hvxConnTestAddDestination(p, &d);
    p->mode = FixedSource;
    p->source = address4("192.0.2.5", 0);
    p->pingTimeoutMs = 20;
    p->retries = kHvxUnlimitedRetries;
    p->delayMs = 10 + i;
    p->context = reinterpret_cast<uint64_t>(&reports);
    p->completion = countReport;
    HvxConnTest* t = hvxConnTestCreate(p);
    ASSERT_NE(t, nullptr);
    tests.push_back(t);
    hvxConnTestStart(t);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  onEngine([&] {
    for (HvxConnTest* t : tests) hvxConnTestCancel(t);
  });
  onEngine([&] {
    for (HvxConnTest* t : tests) hvxConnTestRelease(t);
  });
  // Pings still in flight end on their own (their timeouts run out).
  krv::testing::pollUntil([] { return hvxPendingEchoCount() == 0; });
  EXPECT_EQ(hvxPendingEchoCount(), 0u);
  settleEngine();
  EXPECT_EQ(reports.load(), 24u);
}

}  // namespace hvx_testers_concurrency_test
