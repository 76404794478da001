#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "diagnostics/probes/icmp/ping_engine.h"
#include "diagnostics/probes/icmp/probe_events.h"
#include "diagnostics/probes/icmp/traceroute_engine.h"
#include "base/ip/address_text.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_icmp_session.h"
#include "tests/fixtures/packet_builder.h"
#include "core/timer.h"
#include "tests/fixtures/timer_service_test.h"

namespace probe_engines_test {

using diags::icmp::EchoResponse;
using diags::icmp::PingTest;
using diags::icmp::TracerouteTest;
using krv::testing::EventCapture;
using krv::testing::FakeIcmpSessions;
using krv::testing::TimerServiceTest;
namespace ev = diags::icmp::probeev;

TEST(ProbeEventTable, WellFormedAndInTheCatalogue) {
  EXPECT_TRUE(krv::testing::eventTableWellFormed(ev::kProbeEvents));
  EXPECT_TRUE(krv::testing::eventTableInCatalogue(ev::kProbeEvents));
}

TEST(EchoPayload, PrintableCharactersWrappingAt95) {
  const std::vector<uint8_t> p56 = diags::icmp::echoPayload(56);
  for (size_t i = 0; i < p56.size(); ++i) EXPECT_EQ(p56[i], 0x20 + i) << i;
  const std::vector<uint8_t> p100 = diags::icmp::echoPayload(100);
  EXPECT_EQ(p100[94], '~');
  EXPECT_EQ(p100[95], 0x20);
  EXPECT_EQ(p100[99], 0x24);
}

class ProbeEngineTest : public TimerServiceTest {
 protected:
  PingTest::TestParameters pingParameters(uint32_t attempts) {
    PingTest::TestParameters p;
    p.m_remoteHostAddress = far_;
    p.m_remoteHostName = "far.corp.test";
    p.m_numAttempts = attempts;
    p.m_echoTimeout = 2000;
    p.m_intraEchoDelay = 500;
    return p;
  }
  std::shared_ptr<krv::testing::FakeIcmpSession::Request> request(size_t i) { return sessions_.last()->request(i); }

  FakeIcmpSessions sessions_;
  const SilAddress far_ = krv::testing::silV4("10.201.5.2");
  const SilAddress r1_ = krv::testing::silV4("10.201.4.2");
};

TEST_F(ProbeEngineTest, PingStatistics) {
  EventCapture events;
  std::optional<PingTest::TestResults> results;
  auto p = pingParameters(4);
  p.m_intraEchoDelay = -1;  // each echo leaves when the previous one has its answer
  auto ping = PingTest::create(p);
  ping->start([&](const PingTest::TestResults& r) { results = r; });
  ASSERT_TRUE(sessions_.last());
  EXPECT_EQ(sessions_.last()->tunnelMode, 0);
  for (const uint64_t rtt : {10, 20, 25}) {
    advanceMs(rtt);
    request(sessions_.last()->requestCount() - 1)->echo(far_);
  }
  request(3)->answer(r1_, 3, 1);  // a router's host unreachable counts as an error and as lost
  ASSERT_TRUE(results);
  EXPECT_EQ(results->status, kStatusSuccess);
  EXPECT_EQ(results->numEchoReplies, 3u);
  EXPECT_EQ(results->numErrorResponses, 1u);
  EXPECT_EQ(results->minRtt, 10);
  EXPECT_EQ(results->maxRtt, 25);
  EXPECT_EQ(results->avgRtt, 18);  // 18.33
  EXPECT_FLOAT_EQ(results->packetLossPercent, 25.0f);
  ASSERT_EQ(results->echoResponses.size(), 4u);
  EXPECT_TRUE(results->echoResponses[0].payloadMatches);
  EXPECT_TRUE(sessions_.last()->closed());
  EXPECT_EQ(request(0)->data(), diags::icmp::echoPayload(56));
  EXPECT_EQ(request(0)->hopLimit, 64);
  // Traces with their argument kinds.
  const std::string host = "10.201.5.2 (far.corp.test)";
  EXPECT_TRUE(events.reported(ev::EV_DIAGS_PINGTEST_START, host, 4u, 56u, 64u, 2000, -1, "Inside")) << events.dump();
  EXPECT_TRUE(events.reported(ev::EV_DIAGS_PINGTEST_ECHO_REPLY, host, 0u, "10.201.5.2", 56u, "true"));
  EXPECT_TRUE(events.reported(ev::EV_DIAGS_PINGTEST_ERROR_RESPONSE, host, 3u, "10.201.4.2", 3u, 1u));
  EXPECT_EQ(events.count(ev::EV_DIAGS_PINGTEST_SEND_SUCCEEDED), 4u);
  ASSERT_EQ(events.withId(44032).size(), 1u);
  EXPECT_EQ(events.withId(44032)[0].level, kEvtLevelDebug);
  EXPECT_EQ(events.withId(44032)[0].category, 199u);
}

// Round-trip times are taken in microseconds and the figures rounded to
// whole ms from them only at the end, halves away from zero: 1.6, 1.6, 1.6
// and 2.2 ms average 2 ms, where truncated millisecond stamps made 1 ms.
TEST_F(ProbeEngineTest, PingFiguresFromMicroseconds) {
  std::optional<PingTest::TestResults> results;
  auto p = pingParameters(4);
  p.m_intraEchoDelay = -1;  // each echo leaves when the previous one has its answer
  auto ping = PingTest::create(p);
  ping->start([&](const PingTest::TestResults& r) { results = r; });
  ASSERT_TRUE(sessions_.last());
  for (const uint64_t rttUs : {1600, 1600, 1600, 2200}) {
    clock_->advanceNs(rttUs * 1000);
    ASSERT_EQ(tmrSettle(), kStatusSuccess);
    request(sessions_.last()->requestCount() - 1)->echo(far_);
  }
  ASSERT_TRUE(results);
  ASSERT_EQ(results->numEchoReplies, 4u);
  EXPECT_EQ(results->echoResponses[0].roundTripTimeUs, 1600);
  EXPECT_EQ(results->echoResponses[3].roundTripTimeUs, 2200);
  EXPECT_EQ(results->minRtt, 2);  // 1.6 ms
  EXPECT_EQ(results->maxRtt, 2);  // 2.2 ms
  EXPECT_EQ(results->avgRtt, 2);  // 1.75 ms
}

TEST_F(ProbeEngineTest, PingEndsAndRefusals) {
  struct Case {
    const char* name;
    bool cancelBeforeAnyOutcome;
    Status cancelWith;
    Status status;
  };
  const Case cases[] = {
      {"cancel(2) becomes 0x80000002", true, kStatusPending, kStatusCancelled},
      {"the caller's time-out", true, kStatusTimeout, kStatusTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PingTest::TestResults> results;
    auto ping = PingTest::create(pingParameters(3));
    ping->start([&](const PingTest::TestResults& r) { results.push_back(r); });
    ping->cancel(c.cancelWith);
    ping->cancel(kStatusFail);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, c.status);
    // The outstanding echo's cancel is not an outcome the engine keeps before it ends.
    EXPECT_LE(results[0].echoResponses.size(), 1u);
    EXPECT_TRUE(sessions_.last()->closed());
    // A second start: refused at once, the first test untouched.
    std::vector<PingTest::TestResults> second;
    ping->start([&](const PingTest::TestResults& r) { second.push_back(r); });
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].status, kStatusInvalidState);
    EXPECT_EQ(second[0].testDuration, -1);
    EXPECT_EQ(results.size(), 1u);
  }
  // Cancelled while starting, before any outcome: the prepared timer and
  // sequence refuse their starts, the session closes, and the result is
  // empty with a loss of -1.
  std::vector<PingTest::TestResults> results;
  auto p = pingParameters(3);
  p.m_testTimeout = 5000;
  auto ping = PingTest::create(p);
  sessions_.onCreate = [&] { ping->cancel(kStatusCancelled); };
  ping->start([&](const PingTest::TestResults& r) { results.push_back(r); });
  sessions_.onCreate = nullptr;
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, kStatusCancelled);
  EXPECT_TRUE(results[0].echoResponses.empty());
  EXPECT_EQ(results[0].numEchoReplies, 0u);
  EXPECT_EQ(results[0].packetLossPercent, -1.0f);
  EXPECT_EQ(sessions_.last()->requestCount(), 0u);
  EXPECT_TRUE(sessions_.last()->closed());
  advanceMs(5000);  // the refused timer reports nothing more
  EXPECT_EQ(results.size(), 1u);
  // Cancel before start: nothing to call; the start is refused.
  results.clear();
  ping = PingTest::create(pingParameters(3));
  ping->cancel(kStatusCancelled);
  ping->start([&](const PingTest::TestResults& r) { results.push_back(r); });
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, kStatusInvalidState);
}

TEST_F(ProbeEngineTest, PingTimeoutAndPreparationFailure) {
  auto p = pingParameters(3);
  p.m_testTimeout = 1000;
  std::vector<PingTest::TestResults> results;
  auto ping = PingTest::create(p);
  ping->start([&](const PingTest::TestResults& r) { results.push_back(r); });
  advanceMs(1000);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, kStatusTimeout);
  EXPECT_GE(results[0].testDuration, 1000);

  sessions_.refuse = true;
  EventCapture events;
  results.clear();
  PingTest::create(pingParameters(3))->start([&](const PingTest::TestResults& r) { results.push_back(r); });
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, kStatusNoMemory);
  EXPECT_EQ(results[0].testDuration, -1);  // the echoes never started
  EXPECT_TRUE(events.reported(ev::EV_DIAGS_PINGTEST_START_ERROR, "10.201.5.2 (far.corp.test)",
                              "Unable to create the ICMP session."));
}

TEST_F(ProbeEngineTest, PingCreationChecks) {
  EventCapture events;
  PingTest::TestParameters bad;
  bad.m_echoTimeout = -1;
  EXPECT_FALSE(PingTest::create(bad));
  EXPECT_EQ(events.count(ev::EV_DIAGS_PINGTEST_CREATE_ERROR), 2u);
  EXPECT_TRUE(events.reported(ev::EV_DIAGS_PINGTEST_CREATE_ERROR, "", "The echo timeout must be non-negative."));
}

class TracerouteEngineTest : public ProbeEngineTest {
 protected:
  TracerouteTest::TestParameters traceParameters(uint8_t maxHop, uint32_t attempts) {
    TracerouteTest::TestParameters p;
    p.remoteHostAddress = far_;
    p.numAttempts = attempts;
    p.minHopLimit = 1;
    p.maxHopLimit = maxHop;
    p.echoTimeout = 2000;
    p.minInterEchoDelay = 100;
    p.maxInterEchoDelay = 100;
    p.minInterHopLimitDelay = 100;
    p.maxInterHopLimitDelay = -1;
    return p;
  }
  void startTrace(const TracerouteTest::TestParameters& p) {
    trace_ = TracerouteTest::create(p);
    trace_->start([this](const TracerouteTest::TestResults& r) { results_.push_back(r); },
                  [this](uint8_t hop, uint32_t n, Status s, const SilAddress&, uint8_t, uint8_t, const void*, uint16_t,
                         int64_t) { seen_.push_back({hop, n, s}); });
  }

  struct Seen {
    uint8_t hop;
    uint32_t number;
    Status status;
    bool operator==(const Seen&) const = default;
  };
  std::shared_ptr<TracerouteTest> trace_;
  std::vector<TracerouteTest::TestResults> results_;
  std::vector<Seen> seen_;
};

TEST_F(TracerouteEngineTest, DestinationAtNineThenSevenCutsTheTableAtSeven) {
  auto p = traceParameters(12, 1);
  p.maxInterHopLimitDelay = 100;  // hop limits overlap, answers arrive out of order
  startTrace(p);
  advanceMs(1200);
  auto session = sessions_.last();
  ASSERT_EQ(session->requestsAt(10).size(), 1u);
  session->requestsAt(9)[0]->echo(far_);
  EXPECT_TRUE(session->requestsAt(10)[0]->ended());  // above 9: ended
  session->requestsAt(7)[0]->echo(far_);
  EXPECT_TRUE(session->requestsAt(8)[0]->ended());
  for (uint8_t hop = 1; hop < 7; ++hop) session->requestsAt(hop)[0]->answer(r1_, 11, 0);
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].status, kStatusSuccess);
  ASSERT_EQ(results_[0].hops.size(), 7u);
  EXPECT_TRUE(results_[0].hops[6][0].isEchoReply());
  EXPECT_TRUE(results_[0].hops[0][0].isTimeExceeded());
  // Every outcome, failures included, reached the caller first.
  // (hops 10 to 12 when 9 answered, then hop 8)
  EXPECT_EQ(std::count_if(seen_.begin(), seen_.end(), [](const Seen& s) { return s.status == kStatusCancelled; }), 4);
}

TEST_F(TracerouteEngineTest, AHostUnreachableFromARouterEndsThePath) {
  startTrace(traceParameters(30, 2));
  auto session = sessions_.last();
  for (int step = 0; step < 40 && results_.empty(); ++step) {  // hops 1 and 2 time out in transit, r1 rejects hop 3
    for (const auto& r : session->requests()) {
      if (!r->ended()) r->hopLimit < 3 ? r->answer(r1_, 11, 0) : r->answer(r1_, 3, 1);
    }
    advanceMs(100);
  }
  ASSERT_EQ(results_.size(), 1u);
  ASSERT_EQ(results_[0].hops.size(), 3u);
  EXPECT_TRUE(results_[0].hops[2][1].isDestinationUnreachable());
  EXPECT_TRUE(session->requestsAt(4).empty());
}

TEST_F(TracerouteEngineTest, ALaterEchoFirstLeavesEmptyRecordsAndCancelEnds) {
  EventCapture events;
  auto p = traceParameters(5, 3);
  p.maxInterEchoDelay = 40;
  p.minInterEchoDelay = -1;
  startTrace(p);
  advanceMs(100);
  auto session = sessions_.last();
  ASSERT_EQ(session->requestsAt(1).size(), 3u);
  session->requestsAt(1)[2]->answer(r1_, 11, 0);
  trace_->cancel(kStatusPending);
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].status, kStatusCancelled);
  ASSERT_EQ(results_[0].hops.size(), 1u);
  ASSERT_EQ(results_[0].hops[0].size(), 3u);
  // Echoes 0 and 1 were cancelled after the answer of echo 2.
  EXPECT_EQ(results_[0].hops[0][0].status, kStatusCancelled);
  EXPECT_TRUE(results_[0].hops[0][2].isTimeExceeded());
  EXPECT_TRUE(events.reported(ev::EV_DIAGS_TRACEROUTETEST_START, "10.201.5.2", 3u, 56u, 1u, 5u, 2000, "disabled",
                              "40ms", "100ms", "disabled", "Inside"))
      << events.dump();
  EXPECT_TRUE(events.reported(ev::EV_DIAGS_TRACEROUTETEST_ERROR_RESPONSE, "10.201.5.2", 1u, 2u, "10.201.4.2", 11u, 0u));
  EXPECT_TRUE(events.reported(ev::EV_DIAGS_TRACEROUTETEST_COMPLETE, "10.201.5.2", kStatusCancelled, 100u));
}

TEST_F(TracerouteEngineTest, CreationChecks) {
  EventCapture events;
  auto p = traceParameters(3, 1);
  p.minHopLimit = 4;
  EXPECT_FALSE(TracerouteTest::create(p));
  EXPECT_TRUE(events.reported(ev::EV_DIAGS_TRACEROUTETEST_CREATE_ERROR, "10.201.5.2",
                              "The maximimum hop limit, 3, must greater than or equal to the minimum hop limit, 4."));
  p.minHopLimit = 3;  // min == max: one hop limit
  startTrace(p);
  sessions_.last()->request(0)->echo(far_);
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].hops.size(), 1u);
}

}  // namespace probe_engines_test
