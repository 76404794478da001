// Echo requests, the connection tester, the path-MTU tester and link
// selection on the running engine with a virtual clock. Echo frames go to a scripted path
// (the echo facility's sender hook) that records each ping and answers,
// drops or refuses it as the case needs; the interface ranking comes from a
// table the case builds. The timer service runs in 20 ms cycles and arms
// from the tick of its last cycle, so a boundary is checked 100 ms or more
// either side.
#include <arpa/inet.h>

#include <mutex>
#include <vector>

#include "transport/engine/hvx_conn_test.h"
#include "transport/engine/hvx_echo.h"
#include "transport/engine/hvx_link_selection.h"
#include "transport/engine/hvx_server_list.h"
#include "transport/engine/hvx_mtu_test.h"
#include "transport/engine/hvx_peer_address.h"
#include "transport/engine/hvx_query.h"
#include "transport/engine/hvx_tester_events.h"
#include "net/roam/roam_table.h"
#include "core/timer.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/hvx_engine_fixture.h"
#include "tests/fixtures/virtual_clock.h"

namespace hvx_testers_test {

using namespace krv::hvx;

SilSockAddress v4(const char* text, uint16_t port = 5008) {
  SilSockAddress a{};
  a.m_address.ipv4.addr_family = kSilFamilyIpv4;
  a.m_address.ipv4.port = htons(port);
  inet_pton(AF_INET, text, &a.m_address.ipv4.addr);
  return a;
}

SilSockAddress v6(const char* text, uint16_t port = 5008) {
  SilSockAddress a{};
  a.m_address.ipv6.addr_family = kSilFamilyIpv6;
  a.m_address.ipv6.port = htons(port);
  inet_pton(AF_INET6, text, a.m_address.ipv6.addr);
  return a;
}

std::string text(const SilSockAddress& a) {
  char out[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.m_address.ipv4.addr, out, sizeof out);
  return out;
}

// What the scripted path saw and how it answers.
struct Path {
  enum class Answer { kNone, kAnswer, kCollision, kNoRoute };
  std::mutex mu;
  struct Sent {
    uint32_t identifier;
    SilSockAddress source, destination;
    uint32_t frameBytes;
  };
  std::vector<Sent> sent;
  Answer answer = Answer::kNone;
  uint32_t answerFrom = 1;      // answer from the n-th ping on
  uint32_t passesUpTo = 0;      // when nonzero: frames above this many bytes are lost
  std::vector<uint32_t> answerOnlyDestinations;  // IPv4 addresses that answer (empty: all)
};
Path* g_path = nullptr;

void answerLater(uint32_t identifier) {
  auto* r = static_cast<HvxCallRequest*>(heapAlloc(fastHeap(), sizeof(HvxCallRequest), 0));
  std::memset(r, 0, sizeof *r);
  r->head.requestCode = kHvxWorkCallRoutine;
  r->argument1 = identifier;
  r->routine = [](uint64_t id, uint64_t) { hvxCompleteEcho(static_cast<uint32_t>(id), kStatusSuccess); };
  pktQueueInsertTail(hvxWorkQueue(), &r->head);
  hvxKick(hvxWorkQueue());
}

Status scriptedSend(const HvxPingRequest* r, const SilSockAddress* source, const SilSockAddress* destination) {
  Path& p = *g_path;
  std::lock_guard<std::mutex> g(p.mu);
  p.sent.push_back({r->identifier, *source, *destination, 64 + r->paddingLength});
  switch (p.answer) {
    case Path::Answer::kCollision: return kStatusHvxRouteCollision;
    case Path::Answer::kNoRoute: return kStatusHvxNoRoute;
    case Path::Answer::kNone: return kStatusSuccess;
    case Path::Answer::kAnswer: break;
  }
  if (p.sent.size() < p.answerFrom) return kStatusSuccess;
  if (p.passesUpTo && 64 + r->paddingLength > p.passesUpTo) return kStatusSuccess;
  if (!p.answerOnlyDestinations.empty()) {
    bool listed = false;
    for (uint32_t a : p.answerOnlyDestinations) listed |= destination->m_address.ipv4.addr == a;
    if (!listed) return kStatusSuccess;
  }
  answerLater(r->identifier);
  return kStatusSuccess;
}

// One interface table: records of (rank, IPv4 addresses); each address's
// priority key is its rank in the top 8 bits.
std::vector<std::pair<uint32_t, std::vector<SilSockAddress>>> g_interfaces;

Status scriptedInterfaces(RoamTableBlock** out) {
  const uint64_t size = roamTableSize(g_interfaces.size());
  auto* block = static_cast<RoamTableBlock*>(heapAlloc(utilityHeap(), size, 0));
  std::memset(block, 0, size);
  block->count = static_cast<uint32_t>(g_interfaces.size());
  for (size_t i = 0; i < g_interfaces.size(); ++i) {
    RoamInterface& r = block->records[i];
    r.rank = g_interfaces[i].first;
    r.adapter.addressCount = static_cast<uint32_t>(g_interfaces[i].second.size());
    for (size_t k = 0; k < g_interfaces[i].second.size(); ++k) {
      std::memcpy(&r.adapter.addresses[k].address.sock, &g_interfaces[i].second[k], sizeof(SilSockAddress));
      r.addressKeys[k] = g_interfaces[i].first << 24 | static_cast<uint32_t>(k + 1);
      r.adapter.ifIndex = static_cast<uint32_t>(i + 1);
      r.adapter.linkMtu = 1500;
    }
  }
  *out = block;
  return kStatusSuccess;
}

class HvxEchoTest : public krv::testing::HvxEngineTest {
 protected:
  void SetUp() override {
    startEngine_ = false;
    HvxEngineTest::SetUp();
    clock_ = &useVirtualClock();
    ASSERT_EQ(conductor_->start(), kStatusSuccess);
    g_path = &path_;
    hvxSetEchoSender(scriptedSend);
    g_interfaces = {{1, {v4("10.0.0.2", 0)}}};
    hvxSetInterfaceQuery(scriptedInterfaces);
    hvxSetRouteMtuQuery([](const SilSockAddress*, const SilSockAddress*) { return uint32_t{1500}; });
    // The timer service counts the delays of timers armed before its first
    // pass from that pass: let one pass run so delays count from arming.
    static TimerHandle warmUp = 0;
    tmrSchedule(&warmUp, [](void*, void*, uint64_t) { return uint32_t{0}; }, nullptr, nullptr, 1, kTimerReschedule);
    advance(40);
  }
  void TearDown() override {
    roamSetHvxStateOverrides(nullptr);  // the roaming table's copy lives in the test's heaps
    HvxEngineTest::TearDown();
    hvxSetEchoSender(nullptr);
    hvxSetInterfaceQuery(nullptr);
    hvxSetRouteMtuQuery(nullptr);
    g_path = nullptr;
  }

  // Engine passes: each runs what the previous one queued (pings, answers).
  void settle(int passes = 8) {
    for (int i = 0; i < passes; ++i) settleEngine();
  }
  void advance(uint64_t ms) {
    clock_->advanceMs(ms);
    EXPECT_EQ(tmrSettle(), kStatusSuccess);
    settle();
  }

  size_t sentCount() {
    std::lock_guard<std::mutex> g(path_.mu);
    return path_.sent.size();
  }

  // An echo with a recorded completion.
  struct Outcome {
    int calls = 0;
    Status status = 0;
  };
  static void recordEcho(uint64_t first, uint64_t, Status status) {
    auto* o = reinterpret_cast<Outcome*>(first);
    ++o->calls;
    o->status = status;
  }
  void echo(Outcome* o, SilSockAddress source, SilSockAddress destination, uint32_t timeoutMs = 0,
            uint32_t handle = 0, uint32_t flags = 0) {
    onEngine([&] {
      HvxPingRequest* r = hvxNewPingRequest();
      r->source = source;
      r->destination = destination;
      r->timeoutMs = timeoutMs;
      r->handle = handle;
      r->flags = flags;
      r->firstArgument = reinterpret_cast<uint64_t>(o);
      r->completion = recordEcho;
      hvxProcessEcho(r);
    });
  }

  krv::testing::VirtualClock* clock_ = nullptr;
  Path path_;
};

// --- echo requests ------------------------------------------------------------------------------

TEST_F(HvxEchoTest, AnEchoOfNoConnectionWithIntervalZeroWaitsOneSecond) {
  Outcome o;
  echo(&o, v4("10.0.0.2", 0), v4("10.1.0.1"));
  EXPECT_EQ(sentCount(), 1u);
  advance(900);
  EXPECT_EQ(o.calls, 0);
  advance(200);
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.status, kStatusHvxTimedOut);
  EXPECT_EQ(hvxPendingEchoCount(), 0u);
}

TEST_F(HvxEchoTest, AnAnswerCompletesTheEchoOnceAndItsTimerDoesNothingLater) {
  path_.answer = Path::Answer::kAnswer;
  Outcome o;
  echo(&o, v4("10.0.0.2", 0), v4("10.1.0.1"), 500);
  settleEngine();
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.status, kStatusSuccess);
  advance(2000);
  EXPECT_EQ(o.calls, 1);
}

TEST_F(HvxEchoTest, AddressCountRetriesTryEveryListedAddressOnceMore) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  ASSERT_NE(handle, 0u);
  onEngine([&] {
    const SilSockAddress list[3] = {v4("10.1.0.1"), v4("10.1.0.2"), v4("10.1.0.3")};
    hvxSetAddressList(c, list, 3, false);
    c->sSourceAddress = v4("10.0.0.2", 0);
    c->sPeerAddress = list[0];
    c->ulEchoExpiryTimeout = 400;
  });
  Outcome o;
  echo(&o, SilSockAddress{}, SilSockAddress{}, 0, handle, kHvxEchoUseAddressCount);
  for (int i = 0; i < 10 && o.calls == 0; ++i) advance(400);
  EXPECT_EQ(sentCount(), 4u);
  EXPECT_EQ(o.status, kStatusHvxTimedOut);
  releaseConnection(handle);
}

TEST_F(HvxEchoTest, TheThirtySecondPendingEchoIsRefusedAtOnce) {
  std::vector<Outcome> outcomes(32);
  for (auto& o : outcomes) echo(&o, v4("10.0.0.2", 0), v4("10.1.0.1"), 60000);
  for (int i = 0; i < 31; ++i) EXPECT_EQ(outcomes[i].calls, 0) << i;
  EXPECT_EQ(outcomes[31].calls, 1);
  EXPECT_EQ(outcomes[31].status, kStatusHvxQueueFull);
  EXPECT_EQ(hvxPendingEchoCount(), 31u);
  advance(60000);
  EXPECT_EQ(hvxPendingEchoCount(), 0u);
}

TEST_F(HvxEchoTest, FiveRouteCollisionsInARowEndTheEcho) {
  path_.answer = Path::Answer::kCollision;
  Outcome o;
  echo(&o, v4("10.0.0.2", 0), v4("10.1.0.1"));
  for (int i = 0; i < 10 && o.calls == 0; ++i) advance(2000);
  EXPECT_EQ(sentCount(), 5u);
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.status, kStatusHvxRouteCollision);
}

TEST_F(HvxEchoTest, UnusableSourcesAndMissingRoutesFailWithoutWaiting) {
  struct Case {
    const char* name;
    SilSockAddress source;
    Path::Answer answer;
    size_t sends;
  } cases[] = {
      {"loopback v4", v4("127.0.0.5", 0), Path::Answer::kNone, 0},
      {"link-local v4", v4("169.254.1.1", 0), Path::Answer::kNone, 0},
      {"loopback v6", v6("::1", 0), Path::Answer::kNone, 0},
      {"link-local v6", v6("fe80::1", 0), Path::Answer::kNone, 0},
      {"no route", v4("10.0.0.2", 0), Path::Answer::kNoRoute, 1},
  };
  for (const Case& k : cases) {
    path_.sent.clear();
    path_.answer = k.answer;
    Outcome o;
    echo(&o, k.source, v4("10.1.0.1"));
    EXPECT_EQ(o.calls, 1) << k.name;
    EXPECT_EQ(o.status, kStatusHvxNoRoute) << k.name;
    EXPECT_EQ(sentCount(), k.sends) << k.name;
  }
}

TEST_F(HvxEchoTest, ReleasingAConnectionEndsItsPendingEchoesOnly) {
  const uint32_t handle = newConnection();
  ASSERT_NE(handle, 0u);
  Outcome mine, other;
  echo(&mine, v4("10.0.0.2", 0), v4("10.1.0.1"), 60000, handle);
  echo(&other, v4("10.0.0.2", 0), v4("10.1.0.1"), 60000);
  releaseConnection(handle);
  ASSERT_TRUE(settleRelease(handle));
  EXPECT_EQ(mine.calls, 1);
  EXPECT_EQ(mine.status, kStatusHvxTimedOut);
  EXPECT_EQ(other.calls, 0);
  advance(60000);
  EXPECT_EQ(other.calls, 1);
}

// An echo request still on the work queue when the engine ends is completed
// there as cancelled: its owner hears of it once (a connection test holds a
// reference for each ping it sent), and the block goes.
TEST_F(HvxEchoTest, AnEchoLeftOnTheWorkQueueAtTheEnginesEndCompletesAsCancelled) {
  Outcome o;
  HvxPingRequest* r = hvxNewPingRequest();
  ASSERT_NE(r, nullptr);
  r->destination = v4("10.1.0.1");
  r->firstArgument = reinterpret_cast<uint64_t>(&o);
  r->completion = recordEcho;
  pktComplete(&r->head, kStatusCancelled);  // as the engine's end does with what is still queued
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.status, kStatusCancelled);
}

TEST_F(HvxEchoTest, TheEventTableIsWellFormed) {
  EXPECT_TRUE(krv::testing::eventTableWellFormed(kHvxTesterEvents));
  EXPECT_TRUE(krv::testing::eventTableInCatalogue(kHvxTesterEvents));
}

// --- connection tester ------------------------------------------------------------------------

struct TestResult {
  int calls = 0;
  Status status = 0;
  SilSockAddress destination{}, source{};
};

void recordTest(Status status, uint64_t context, uint32_t, const SilSockAddress* d, const SilSockAddress* s) {
  auto* r = reinterpret_cast<TestResult*>(context);
  ++r->calls;
  r->status = status;
  r->destination = *d;
  r->source = *s;
}

class HvxConnTestTest : public HvxEchoTest {
 protected:
  HvxConnTestParams* params(std::initializer_list<SilSockAddress> destinations, uint32_t mode = AnySource) {
    auto* p = static_cast<HvxConnTestParams*>(heapAlloc(utilityHeap(), sizeof(HvxConnTestParams), 0));
    hvxConnTestInitParams(p);
    for (const auto& d : destinations) EXPECT_EQ(hvxConnTestAddDestination(p, &d), kStatusSuccess);
    p->mode = mode;
    p->pingTimeoutMs = 100;
    p->context = reinterpret_cast<uint64_t>(&result_);
    p->completion = recordTest;
    hvxConnTestSetName(p, "case");
    return p;
  }
  HvxConnTest* start(HvxConnTestParams* p) {
    HvxConnTest* t = hvxConnTestCreate(p);
    EXPECT_NE(t, nullptr);
    hvxConnTestStart(t);
    settle();
    return t;
  }
  void finish(HvxConnTest* t) {
    onEngine([&] { hvxConnTestRelease(t); });
  }
  // A test of unlimited retries whose one ping timed out: it waits out its
  // 5 s delay (the timer armed).
  void startWaitingOutADelay(HvxConnTest** out) {
    HvxConnTestParams* p = params({v4("10.1.0.1")});
    p->retries = kHvxUnlimitedRetries;
    p->delayMs = 5000;
    *out = start(p);
    advance(100);
    ASSERT_STREQ(hvxConnTestStateName(*out), "WaitTimer");
  }
  TestResult result_;
};

TEST_F(HvxConnTestTest, IpvSixDestinationsFromAnIpvFourSourceFailTheRoundAtOnce) {
  HvxConnTestParams* p = params({v6("2001:db8::1"), v6("2001:db8::2")}, FixedSource);
  p->source = v4("10.0.0.2", 0);
  HvxConnTest* t = start(p);
  EXPECT_EQ(result_.calls, 1);
  EXPECT_EQ(result_.status, kStatusHvxNoTarget);
  EXPECT_EQ(sentCount(), 0u);
  finish(t);
}

TEST_F(HvxConnTestTest, AnAnswerEndsTheTestWithItsAddresses) {
  path_.answer = Path::Answer::kAnswer;
  path_.answerOnlyDestinations = {v4("10.1.0.2").m_address.ipv4.addr};
  HvxConnTest* t = start(params({v4("10.1.0.1"), v4("10.1.0.2")}));
  EXPECT_EQ(sentCount(), 2u) << "all at once";
  EXPECT_EQ(result_.calls, 1);
  EXPECT_EQ(result_.status, kStatusSuccess);
  EXPECT_EQ(result_.destination.m_address.ipv4.addr, v4("10.1.0.2").m_address.ipv4.addr);
  EXPECT_EQ(result_.source.m_address.ipv4.addr, v4("10.0.0.2").m_address.ipv4.addr);
  // The answered ping is the newest entry of the ping history.
  std::vector<uint8_t> history(kHvxPingHistorySize);
  uint32_t length = 0;
  ASSERT_EQ(hvxPingHistoryCopy(history.data(), kHvxPingHistorySize, &length), kStatusSuccess);
  HvxPingRecord newest{};
  std::memcpy(&newest, history.data(), sizeof newest);
  EXPECT_EQ(newest.status, 0u);
  advance(1000);
  EXPECT_EQ(result_.calls, 1) << "the other ping's timeout changes nothing";
  EXPECT_STREQ(hvxConnTestStateName(t), "Done");
  finish(t);
}

TEST_F(HvxConnTestTest, OneAtATimeMovesToTheNextDestinationAfterAFailure) {
  path_.answer = Path::Answer::kAnswer;
  path_.answerOnlyDestinations = {v4("10.1.0.3").m_address.ipv4.addr};
  HvxConnTestParams* p = params({v4("10.1.0.1"), v6("2001:db8::1"), v4("10.1.0.3")}, FixedSource);
  p->source = v4("10.0.0.2", 0);
  p->allAtOnce = 0;
  HvxConnTest* t = start(p);
  EXPECT_EQ(sentCount(), 1u) << "one destination at a time";
  for (int i = 0; i < 10 && result_.calls == 0; ++i) advance(100);
  ASSERT_EQ(sentCount(), 2u) << "the IPv6 destination is skipped for an IPv4 source";
  EXPECT_EQ(text(path_.sent[1].destination), "10.1.0.3");
  EXPECT_EQ(result_.status, kStatusSuccess);
  finish(t);
}

TEST_F(HvxConnTestTest, RetriesTwoGiveThreeRoundsAndReportTheLastStatus) {
  HvxConnTestParams* p = params({v4("10.1.0.1")});
  p->retries = 2;
  p->delayMs = 1000;
  HvxConnTest* t = start(p);
  for (int i = 0; i < 40 && result_.calls == 0; ++i) advance(100);
  EXPECT_EQ(sentCount(), 3u);
  EXPECT_EQ(result_.calls, 1);
  EXPECT_EQ(result_.status, kStatusHvxTimedOut);
  finish(t);
}

TEST_F(HvxConnTestTest, UnlimitedRetriesRepeatOneDelayApartUntilAnAnswer) {
  path_.answer = Path::Answer::kAnswer;
  path_.answerFrom = 4;
  HvxConnTestParams* p = params({v4("10.1.0.1")});
  p->retries = kHvxUnlimitedRetries;
  p->delayMs = 5000;
  HvxConnTest* t = start(p);
  advance(100);  // the first ping times out: a delay begins
  EXPECT_EQ(sentCount(), 1u);
  advance(4800);
  EXPECT_EQ(sentCount(), 1u);
  advance(200);
  EXPECT_EQ(sentCount(), 2u);
  for (int i = 0; i < 10 && result_.calls == 0; ++i) advance(5100);
  EXPECT_EQ(sentCount(), 4u);
  EXPECT_EQ(result_.status, kStatusSuccess);
  finish(t);
}

TEST_F(HvxConnTestTest, DelayOnlySucceedsAfterOneDelayWithoutAPing) {
  HvxConnTestParams* p = params({v4("10.1.0.1")}, DelayOnly);
  p->delayMs = 30000;
  HvxConnTest* t = start(p);
  advance(29900);
  EXPECT_EQ(result_.calls, 0);
  advance(200);
  EXPECT_EQ(result_.calls, 1);
  EXPECT_EQ(result_.status, kStatusSuccess);
  EXPECT_EQ(sentCount(), 0u);
  finish(t);
}

TEST_F(HvxConnTestTest, FasterSourceOnTheBestInterfaceFindsNoSource) {
  g_interfaces = {{2, {v4("10.0.1.2", 0)}}, {1, {v4("10.0.0.2", 0)}}};
  HvxConnTestParams* p = params({v4("10.1.0.1")}, FasterSource);
  p->source = v4("10.0.0.2", 0);
  HvxConnTest* t = start(p);
  EXPECT_EQ(result_.calls, 1);
  EXPECT_EQ(result_.status, kStatusHvxNoTarget);
  EXPECT_EQ(sentCount(), 0u);
  finish(t);
}

TEST_F(HvxConnTestTest, AnySourceFallsBackInRankOrderAndSkipsTheCurrentSource) {
  g_interfaces = {{2, {v4("10.0.1.2", 0)}}, {1, {v4("10.0.0.2", 0)}}, {3, {v4("10.0.2.2", 0)}}};
  HvxConnTestParams* p = params({v4("10.1.0.1")});
  p->source = v4("10.0.0.2", 0);  // the current source: not tried again
  HvxConnTest* t = start(p);
  for (int i = 0; i < 10 && result_.calls == 0; ++i) advance(100);
  ASSERT_EQ(sentCount(), 2u);
  EXPECT_EQ(path_.sent[0].source.m_address.ipv4.addr, v4("10.0.1.2").m_address.ipv4.addr);
  EXPECT_EQ(path_.sent[1].source.m_address.ipv4.addr, v4("10.0.2.2").m_address.ipv4.addr);
  EXPECT_EQ(result_.status, kStatusHvxTimedOut);
  finish(t);
}

// At the engine's end the timer service stops before the engine lets go of
// the connections it still holds: their tests are cancelled then, and a test
// waiting out its delay still gives back the block its timer would have
// posted and the timer's reference (the fixture finds the heaps empty).
TEST_F(HvxConnTestTest, ACancelAfterTheTimerServiceStoppedFreesTheArmedDelay) {
  HvxConnTest* t = nullptr;
  ASSERT_NO_FATAL_FAILURE(startWaitingOutADelay(&t));
  ASSERT_EQ(tmrShutdown(), kStatusSuccess);
  onEngine([&] { hvxConnTestCancel(t); });
  EXPECT_EQ(result_.calls, 1);
  EXPECT_EQ(result_.status, kStatusHvxTestCancelled);
  EXPECT_EQ(t->pendingTimerBlock, nullptr);
  EXPECT_EQ(t->references.load(), 1u);  // only ours: the timer's went with its block
  finish(t);
}

// The engine stops taking work before the timer service stops: a delay that
// ends in between posts its block to a work queue that only the engine's end
// empties. That block still gives back the test's reference, so the test and
// all it holds go (the fixture finds the heaps empty at the end).
TEST_F(HvxConnTestTest, ADelayEndingAfterTheEngineStoppedTakingWorkGivesBackTheTest) {
  HvxConnTest* t = nullptr;
  ASSERT_NO_FATAL_FAILURE(startWaitingOutADelay(&t));
  finish(t);  // it lives on by its run's reference and its delay's
  ASSERT_EQ(hvxShutdown(), kStatusSuccess);
  clock_->advanceMs(5000);
  ASSERT_EQ(tmrSettle(), kStatusSuccess);  // the delay's block waits on the work queue
  // The engine's end cancels the tests of the connections it held; nothing
  // else runs on the engine's thread any more.
  hvxConnTestCancel(t);
  EXPECT_EQ(result_.calls, 1);
  EXPECT_EQ(result_.status, kStatusHvxTestCancelled);
}

TEST_F(HvxConnTestTest, CancelInWaitPingReportsAtOnceAndLateAnswersChangeNothing) {
  HvxConnTest* t = start(params({v4("10.1.0.1")}));
  EXPECT_STREQ(hvxConnTestStateName(t), "WaitPing");
  onEngine([&] { hvxConnTestCancel(t); });
  EXPECT_EQ(result_.calls, 1);
  EXPECT_EQ(result_.status, kStatusHvxTestCancelled);
  onEngine([&] { hvxCompleteEcho(path_.sent[0].identifier, kStatusSuccess); });
  advance(1000);
  EXPECT_EQ(result_.calls, 1);
  EXPECT_STREQ(hvxConnTestStateName(t), "Cancel");
  finish(t);
}

TEST_F(HvxConnTestTest, NatSixtyFourSourcesPingSynthesisedAddresses) {
  HvxNat64Table table{};
  table.count = 1;
  const SilSockAddress local = v6("2001:db8:1::2", 0);
  const SilSockAddress prefix = v6("64:ff9b::", 0);
  std::memcpy(&table.entries[0].localAddress, &local, sizeof(SilAddress));
  std::memcpy(&table.entries[0].prefixAddress, &prefix, sizeof(SilAddress));
  table.entries[0].prefixLength = 96;
  const SilSockAddress converted = hvxNat64ConvertDestination(&table, &local, &static_cast<const SilSockAddress&>(v4("192.0.2.33")));
  EXPECT_EQ(converted.m_address.ipv6.addr_family, kSilFamilyIpv6);
  EXPECT_EQ(converted.m_address.ipv6.addr[12], 192);
  EXPECT_EQ(converted.m_address.ipv6.addr[15], 33);
  const SilSockAddress other = v6("2001:db8:9::2", 0);
  EXPECT_EQ(hvxNat64ConvertDestination(&table, &other, &static_cast<const SilSockAddress&>(v4("192.0.2.33")))
                .m_address.ipv4.addr_family,
            kSilFamilyIpv4);
  EXPECT_EQ(hvxNat64MappedPrefix(&table, &other).m_address.ipv4.addr_family, kSilFamilyIpv4);

  HvxConnTestParams* p = params({v4("192.0.2.33")}, FixedSource);
  p->source = local;
  ASSERT_EQ(hvxConnTestSetNat64(p, &table), kStatusSuccess);
  HvxConnTest* t = start(p);
  ASSERT_EQ(sentCount(), 1u);
  EXPECT_EQ(path_.sent[0].destination.m_address.ipv6.addr_family, kSilFamilyIpv6);
  finish(t);
}

// --- path-MTU tester ---------------------------------------------------------------------------

struct MtuReports {
  std::vector<uint16_t> sizes;
};
void recordMtu(uint64_t context, uint16_t size, const SilSockAddress*, const SilSockAddress*) {
  reinterpret_cast<MtuReports*>(context)->sizes.push_back(size);
}

class HvxMtuTestTest : public HvxEchoTest {
 protected:
  HvxMtuTest* start(uint32_t maximum = 1472, SilSockAddress source = v4("10.0.0.2", 0), uint32_t frequency = 60000) {
    HvxMtuTestParams p;
    hvxMtuTestInitParams(&p);
    p.maximumSize = maximum;
    p.source = source;
    p.destination = v4("10.1.0.1");
    p.echoTimeoutMs = 1000;
    p.probeFrequencyMs = frequency;
    p.context = reinterpret_cast<uint64_t>(&reports_);
    p.callback = recordMtu;
    HvxMtuTest* t = hvxMtuTestCreate(&p);
    EXPECT_NE(t, nullptr);
    hvxMtuTestStart(t);
    settle();
    return t;
  }
  // Sizes of the large pings sent so far.
  std::vector<uint32_t> probeSizes() {
    std::lock_guard<std::mutex> g(path_.mu);
    std::vector<uint32_t> out;
    for (const auto& s : path_.sent) {
      if (s.frameBytes > 64) out.push_back(s.frameBytes);
    }
    return out;
  }
  void finish(HvxMtuTest* t) {
    onEngine([&] {
      hvxMtuTestCancel(t);
      hvxMtuTestRelease(t);
    });
    advance(2000);  // the lost pings end
  }
  MtuReports reports_;
};

TEST_F(HvxMtuTestTest, APathThatCarriesTheMaximumReportsItAfterOneProbe) {
  path_.answer = Path::Answer::kAnswer;
  HvxMtuTest* t = start();
  EXPECT_EQ(probeSizes(), (std::vector<uint32_t>{1472}));
  EXPECT_EQ(reports_.sizes, (std::vector<uint16_t>{1472}));
  EXPECT_STREQ(hvxMtuTestStateName(t), "WaitTimer");
  finish(t);
}

TEST_F(HvxMtuTestTest, APathOfFourteenHundredBytesIsFoundDownThePlateaus) {
  path_.answer = Path::Answer::kAnswer;
  path_.passesUpTo = 1372;
  HvxMtuTest* t = start();
  for (int i = 0; i < 12 && reports_.sizes.empty(); ++i) advance(1000);
  EXPECT_EQ(probeSizes(), (std::vector<uint32_t>{1472, 1464, 1408, 1372, 1408}));
  EXPECT_EQ(reports_.sizes, (std::vector<uint16_t>{1372}));
  finish(t);
}

TEST_F(HvxMtuTestTest, NextSizesFollowThePlateauTableAndTheHeaderOfTheFamily) {
  HvxMtuTestParams p;
  hvxMtuTestInitParams(&p);
  p.source = v6("2001:db8::2", 0);
  p.maximumSize = 1452;
  HvxMtuTest* t6 = hvxMtuTestCreate(&p);
  p.source = v4("10.0.0.2", 0);
  p.maximumSize = 1472;
  HvxMtuTest* t4 = hvxMtuTestCreate(&p);
  struct Case {
    HvxMtuTest* test;
    uint16_t size;
    bool up;
    uint16_t want;
  } cases[] = {
      {t6, 1452, false, 1444},  // 1500 -> 1492, less 48
      {t4, 1472, false, 1464},
      {t4, 1464, false, 1408},
      {t4, 1408, false, 1372},
      {t4, 1372, true, 1408},
      {t4, 1472, true, 1472},   // 2002 lowered to the link's 1500, less 28
      {t4, 480, false, 268},    // 508 -> 296
      {t4, 200, true, 480},     // below the table: 508
  };
  for (const Case& k : cases) {
    EXPECT_EQ(hvxMtuTestNextSize(k.test, k.size, k.up), k.want) << k.size << (k.up ? " up" : " down");
  }
  hvxMtuTestRelease(t6);
  hvxMtuTestRelease(t4);
}

TEST_F(HvxMtuTestTest, TwoKicksWithinTheEchoTimeoutStartOneSearch) {
  path_.answer = Path::Answer::kAnswer;
  HvxMtuTest* t = start(1472, v4("10.0.0.2", 0), 0);
  ASSERT_EQ(probeSizes().size(), 1u);
  advance(100000);
  EXPECT_EQ(probeSizes().size(), 1u) << "a zero frequency waits for kicks";
  hvxMtuTestKick(t);
  settle();
  advance(500);
  hvxMtuTestKick(t);
  settle();
  EXPECT_EQ(probeSizes().size(), 2u);
  advance(600);
  hvxMtuTestKick(t);
  settle();
  EXPECT_EQ(probeSizes().size(), 3u);
  EXPECT_EQ(reports_.sizes, (std::vector<uint16_t>{1472})) << "the same size is reported once";
  finish(t);
}

TEST_F(HvxMtuTestTest, AProbeWithNoAnswerAtAllIsRepeatedAfterHalfASecond) {
  HvxMtuTest* t = start();
  ASSERT_EQ(probeSizes().size(), 1u);
  advance(1100);  // all three pings lost
  EXPECT_STREQ(hvxMtuTestStateName(t), "WaitTimer");
  advance(400);
  EXPECT_EQ(probeSizes().size(), 1u);
  advance(200);
  EXPECT_EQ(probeSizes(), (std::vector<uint32_t>{1472, 1472}));
  EXPECT_TRUE(reports_.sizes.empty());
  finish(t);
}

// As for the connection test: cancelled at the engine's end, after the timer
// service stopped, a search waiting out its delay gives back what its timer
// held (the fixture finds the heaps empty).
TEST_F(HvxMtuTestTest, ACancelAfterTheTimerServiceStoppedFreesTheArmedDelay) {
  HvxMtuTest* t = start();
  advance(1100);  // all three pings lost: the repeat is armed
  ASSERT_STREQ(hvxMtuTestStateName(t), "WaitTimer");
  ASSERT_EQ(tmrShutdown(), kStatusSuccess);
  onEngine([&] { hvxMtuTestCancel(t); });
  EXPECT_EQ(t->pendingTimerBlock, nullptr);
  EXPECT_EQ(t->references.load(), 1u);  // only ours: the timer's went with its block
  onEngine([&] { hvxMtuTestRelease(t); });
}


// --- link selection ------------------------------------------------------------------------------

class HvxLinkSelectionTest : public HvxEchoTest {
 protected:
  // A connection from 10.0.0.2 to server A (10.1.0.1) with servers A and B
  // (10.1.0.2) in its server list, the base address A, its interfaces
  // synchronised; in `state`, unreachable.
  uint32_t connection(uint16_t state, const std::string& list =
                                          "<S FO=1><IPL>10.1.0.1:5008</IPL></S><S FO=1><IPL>10.1.0.2:5008</IPL></S>") {
    const uint32_t handle = newConnection(&c_);
    EXPECT_NE(handle, 0u);
    als_ = c_->pLinkSelection;
    onEngine([&] {
      c_->sSourceAddress = v4("10.0.0.2", 0);
      c_->sPeerAddress = v4("10.1.0.1");
      c_->usNCState = state;
      c_->ulFlags |= kHvxFlagUnreachable;
      const SilSockAddress base = v4("10.1.0.1");
      hvxAlsSetBaseAddress(als_, &base, kAlsReasonConnect);
      hvxAlsParseServerList(als_, list.data(), list.size());
      hvxAlsSynchronize(als_, 1);
    });
    return handle;
  }
  uint32_t evaluate(uint32_t silenceMs) {
    uint32_t wait = 0;
    onEngine([&] {
      als_->lastReceivedMs = static_cast<uint32_t>(clock_->monotonicMs()) - silenceMs;
      als_->failoverClockStartMs = als_->lastReceivedMs;
      wait = hvxAlsEvaluate(als_, 0, c_, "Heartbeat");
    });
    settle();
    return wait;
  }
  size_t indications(uint32_t code) {
    size_t n = 0;
    for (const auto& i : session_->hvxIndications()) n += i.code == code;
    return n;
  }
  void finish(uint32_t handle) {
    onEngine([&] { hvxAlsRestartTesters(als_, "end"); });
    releaseConnection(handle);
    settleRelease(handle);
    advance(3000);
  }
  // Made before the engine starts and gone after it stopped.
  krv::testing::EventCapture events_;
  HvxConnection* c_ = nullptr;
  HvxAls* als_ = nullptr;
};

TEST_F(HvxLinkSelectionTest, SettingsFollowTheirRules) {
  const uint32_t handle = connection(kHvxStateEstablished);
  struct Case {
    const char* name;
    void (*set)(HvxAls*, uint32_t);
    uint32_t value;
    uint32_t HvxAls::*field;
    uint32_t want;
  } cases[] = {
      {"init timeout 0 disables", hvxAlsSetInitFailoverTimeout, 0, &HvxAls::initFailoverTimeoutMs, kHvxAlsDisabled},
      {"init timeout in seconds", hvxAlsSetInitFailoverTimeout, 7, &HvxAls::initFailoverTimeoutMs, 7000},
      {"connected timeout 0", hvxAlsSetConnectedFailoverTimeout, 0, &HvxAls::connectedFailoverTimeoutMs, kHvxAlsDisabled},
      {"gateway timeout 0", hvxAlsSetGatewayTimeout, 0, &HvxAls::gatewayTimeoutMs, kHvxAlsDisabled},
      {"gateway retry 0 counts as 1 s", hvxAlsSetGatewayRetry, 0, &HvxAls::gatewayRetryMs, 1000},
      {"unreachable 0 is 30 s", hvxAlsSetUnreachableTimeout, 0, &HvxAls::unreachableTimeMs, 30000},
      {"ping timeout in seconds", hvxAlsSetPingTimeout, 3, &HvxAls::pingTimeoutMs, 3000},
  };
  for (const Case& k : cases) {
    k.set(als_, k.value);
    EXPECT_EQ(als_->*k.field, k.want) << k.name;
  }
  finish(handle);
}

TEST_F(HvxLinkSelectionTest, GatewaySearchNeedsTwoLiveInterfacesAndAnEnabledTimeout) {
  const uint32_t handle = connection(kHvxStateEstablished);
  onEngine([&] { hvxAlsSetConnectedFailoverTimeout(als_, 0); });
  ASSERT_EQ(hvxAlsLiveCount(als_), 1u);
  evaluate(40000);
  EXPECT_FALSE(hvxAlsTestRunning(als_, kAlsSlotGateway)) << "one live interface";
  EXPECT_TRUE(events_.reported(EV_HVX_ALS_GATEWAY_IGNORE, 0u, 1u, 0u)) << events_.dump();

  g_interfaces = {{1, {v4("10.0.0.2", 0)}}, {2, {v4("10.0.1.2", 0)}}};
  onEngine([&] { hvxAlsSynchronize(als_, 1); });
  ASSERT_EQ(hvxAlsLiveCount(als_), 2u);
  onEngine([&] { hvxAlsSetGatewayTimeout(als_, 0); });
  evaluate(40000);
  EXPECT_FALSE(hvxAlsTestRunning(als_, kAlsSlotGateway)) << "gateway timeout disabled";

  onEngine([&] { hvxAlsSetGatewayTimeout(als_, 30); });
  evaluate(40000);
  EXPECT_TRUE(hvxAlsTestRunning(als_, kAlsSlotGateway));
  finish(handle);
}

TEST_F(HvxLinkSelectionTest, AConnectedFailoverIsAskedOfTheSessionCoreOnceTheServerIsConfirmedSilent) {
  path_.answer = Path::Answer::kAnswer;
  path_.answerOnlyDestinations = {v4("10.1.0.2").m_address.ipv4.addr};
  const uint32_t handle = connection(kHvxStateEstablished);
  onEngine([&] { hvxAlsSetGatewayTimeout(als_, 0); });
  evaluate(61000);
  for (int i = 0; i < 40 && !als_->failoverPending; ++i) advance(500);
  EXPECT_TRUE(als_->failoverPending);
  ASSERT_EQ(indications(HVX_IND_FAILOVER), 1u);
  HvxFailoverIndication d{};
  for (const auto& i : session_->hvxIndications()) {
    if (i.code == HVX_IND_FAILOVER) std::memcpy(&d, i.payload.data(), sizeof d);
  }
  EXPECT_EQ(d.handle, handle);
  EXPECT_EQ(text(d.target), "10.1.0.2");
  EXPECT_EQ(text(d.targetSource), "10.0.0.2");
  EXPECT_EQ(c_->sPeerAddress.m_address.ipv4.addr, v4("10.1.0.1").m_address.ipv4.addr) << "the session core switches";

  // Hearing from the server cancels it, with one 0x100D.
  onEngine([&] { hvxAlsResetTimers(als_, "Window advance"); });
  onEngine([&] { hvxAlsResetTimers(als_, "Window advance"); });
  EXPECT_EQ(indications(HVX_IND_FAILOVER_CANCELLED), 1u);
  EXPECT_FALSE(als_->failoverPending);
  finish(handle);
}

TEST_F(HvxLinkSelectionTest, AFailoverWhileSynchronisingSwitchesWithoutAnIndication) {
  path_.answer = Path::Answer::kAnswer;
  path_.answerOnlyDestinations = {v4("10.1.0.2").m_address.ipv4.addr};
  const uint32_t handle = connection(kHvxStateSyncSent);
  onEngine([&] {
    hvxAlsSetGatewayTimeout(als_, 0);
    als_->initialConfirmRounds = 0;
  });
  evaluate(31000);
  for (int i = 0; i < 40 && c_->sPeerAddress.m_address.ipv4.addr != v4("10.1.0.2").m_address.ipv4.addr; ++i) {
    advance(500);
  }
  EXPECT_EQ(text(c_->sPeerAddress), "10.1.0.2");
  EXPECT_EQ(indications(HVX_IND_FAILOVER), 0u);
  EXPECT_FALSE(als_->failoverPending);
  finish(handle);
}

TEST_F(HvxLinkSelectionTest, NoFailoverTestWhenTheOnlyFailoverServerIsTheCurrentOne) {
  const uint32_t handle = connection(kHvxStateEstablished, "<S FO=1><IPL>10.1.0.1:5008</IPL></S>");
  onEngine([&] { hvxAlsSetGatewayTimeout(als_, 0); });
  evaluate(61000);
  EXPECT_FALSE(hvxAlsTestRunning(als_, kAlsSlotFailover));
  finish(handle);
}

TEST_F(HvxLinkSelectionTest, ARedirectionKeepsTheServerListAndOtherReasonsResetIt) {
  const uint32_t handle = connection(kHvxStateEstablished);
  onEngine([&] {
    hvxAlsSetGatewayTimeout(als_, 0);
    const SilSockAddress b = v4("10.1.0.2");
    hvxAlsSetBaseAddress(als_, &b, kAlsReasonRedirection);
  });
  EXPECT_EQ(hvxServerRingCount(als_->ring), 2u);
  EXPECT_EQ(als_->gatewayTimeoutMs, kHvxAlsDisabled) << "settings kept";
  onEngine([&] {
    const SilSockAddress a = v4("10.1.0.1");
    hvxAlsSetBaseAddress(als_, &a, kAlsReasonFailover);
  });
  EXPECT_EQ(hvxServerRingCount(als_->ring), 0u);
  EXPECT_EQ(als_->gatewayTimeoutMs, 30000u) << "defaults restored";
  EXPECT_EQ(als_->failoverReason, 1);
  finish(handle);
}

TEST_F(HvxLinkSelectionTest, InterfacesAreListedByKeyAndTheBestLiveOneIsTheSource) {
  g_interfaces = {{2, {v4("10.0.1.2", 0)}},
                  {1, {v4("127.0.0.1", 0), v4("10.0.9.2", 0)}},  // loopback: the whole interface is skipped
                  {3, {v4("169.254.3.3", 0)}},                   // link-local: never used
                  {1, {v4("10.0.0.2", 0)}}};
  const uint32_t handle = connection(kHvxStateEstablished);
  ASSERT_EQ(hvxAlsLiveCount(als_), 2u);
  EXPECT_EQ(text(als_->live->address), "10.0.0.2");

  // A brand-new address starts as a dead gateway unless told otherwise; the
  // only one left is tried all the same.
  g_interfaces = {{1, {v4("10.0.5.2", 0)}}};
  Status selected = kStatusFail;
  onEngine([&] {
    hvxAlsSynchronize(als_, 0);
    selected = hvxAlsSelectBestInterface(als_, c_, 0);
  });
  EXPECT_EQ(selected, kStatusSuccess);
  ASSERT_EQ(hvxAlsLiveCount(als_), 1u);
  EXPECT_EQ(als_->live->deadGateway, 0) << "cleared: no live faster interface";
  EXPECT_EQ(text(c_->sSourceAddress), "10.0.5.2");
  EXPECT_EQ(indications(HVX_IND_NEW_SOURCE), 1u);
  EXPECT_EQ(c_->usLocalMTU, 1472u);
  finish(handle);
}

TEST_F(HvxLinkSelectionTest, ADeadBetterRankedInterfaceStartsAFasterInterfaceTest) {
  g_interfaces = {{1, {v4("10.0.0.2", 0)}}, {2, {v4("10.0.1.2", 0)}}};
  const uint32_t handle = connection(kHvxStateEstablished);
  onEngine([&] {
    als_->live->deadGateway = 1;  // rank 1 does not reach the server
    hvxAlsSelectBestInterface(als_, c_, 0);
  });
  EXPECT_EQ(text(c_->sSourceAddress), "10.0.1.2");
  EXPECT_TRUE(hvxAlsTestRunning(als_, kAlsSlotFaster));
  onEngine([&] {
    als_->live->next->priorityKey = 1u << 24 | 9;  // the same rank: nothing faster
    hvxAlsSelectBestInterface(als_, c_, 0);
  });
  EXPECT_FALSE(hvxAlsTestRunning(als_, kAlsSlotFaster));
  finish(handle);
}

}  // namespace hvx_testers_test
