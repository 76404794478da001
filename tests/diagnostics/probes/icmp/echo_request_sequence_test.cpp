#include "diagnostics/probes/icmp/echo_request_sequence.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/ip/address_text.h"
#include "tests/fixtures/fake_icmp_session.h"
#include "tests/fixtures/packet_builder.h"
#include "tests/fixtures/timer_service_test.h"

namespace echo_request_sequence_test {

using diags::icmp::EchoRequestSequence;
using krv::testing::FakeIcmpSession;
using krv::testing::TimerServiceTest;

struct Outcome {
  uint32_t number;
  Status status;
  uint8_t type;
  int64_t rtt;
  bool operator==(const Outcome&) const = default;
};

class EchoRequestSequenceTest : public TimerServiceTest {
 protected:
  void SetUp() override {
    TimerServiceTest::SetUp();
    session_ = std::make_shared<FakeIcmpSession>(kSilFamilyIpv4, 0);
    parameters_.ownerMutex = &mutex_;
    parameters_.icmpSession = session_;
    parameters_.remoteAddress = krv::testing::silV4("10.201.5.2");
    parameters_.icmpPayload = payload_;
    parameters_.icmpPayloadSize = sizeof payload_;
    parameters_.numEchoRequests = 3;
    parameters_.echoTimeout = 1000;
  }

  EchoRequestSequence::Logger logger() {
    return EchoRequestSequence::Logger([this](const std::string& t) { createErrors_.push_back(t); },
                                       [this](const std::string& t) { startErrors_.push_back(t); },
                                       [this](uint32_t n, const std::string& t) {
                                         requestErrors_.push_back(std::to_string(n) + ": " + t);
                                       });
  }
  std::shared_ptr<EchoRequestSequence> make() { return EchoRequestSequence::create(parameters_, logger()); }
  void start(const std::shared_ptr<EchoRequestSequence>& s) {
    s->start([this](Status st) { completions_.push_back(st); },
             [this](uint32_t n, Status st, const SilAddress&, uint8_t type, uint8_t, const void*, uint16_t,
                    int64_t rtt) { outcomes_.push_back({n, st, type, rtt}); },
             [this](uint32_t n, Status st) { sent_.push_back({n, st, 0, 0}); });
  }
  std::shared_ptr<FakeIcmpSession::Request> request(size_t i) { return session_->request(i); }

  std::mutex mutex_;
  uint8_t payload_[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::shared_ptr<FakeIcmpSession> session_;
  EchoRequestSequence::Parameters parameters_;
  std::vector<std::string> createErrors_, startErrors_, requestErrors_;
  std::vector<Status> completions_;
  std::vector<Outcome> outcomes_, sent_;
  const SilAddress far_ = krv::testing::silV4("10.201.5.2");
};

TEST_F(EchoRequestSequenceTest, EveryInvalidParameterIsReported) {
  EchoRequestSequence::Parameters bad;
  bad.ownerMutex = &mutex_;
  bad.icmpPayloadSize = 56;
  bad.echoTimeout = -1;
  EXPECT_FALSE(EchoRequestSequence::create(bad, logger()));
  EXPECT_EQ(createErrors_, (std::vector<std::string>{"The ICMP session object is null.",
                                                     "The remote host's address must be IPv4 or IPv6.",
                                                     "Expected a non-null ICMP payload for a 56 byte payload.",
                                                     "The echo timeout must be non-negative."}));
}

TEST_F(EchoRequestSequenceTest, StartMisuse) {
  auto s = make();
  s->start(nullptr, nullptr, nullptr);
  EXPECT_EQ(startErrors_, (std::vector<std::string>{"The echo request sequence complete callback cannot be null."}));
  s->start([this](Status st) { completions_.push_back(st); }, nullptr, nullptr);
  EXPECT_EQ(completions_, (std::vector<Status>{kStatusInvalidArg}));
  start(s);
  start(s);  // twice
  EXPECT_EQ(completions_, (std::vector<Status>{kStatusInvalidArg, kStatusInvalidState}));
  EXPECT_EQ(startErrors_.back(), "Attempted to start echo request sequence in the incorrect state.");
  s->cancel(kStatusCancelled);
}

TEST_F(EchoRequestSequenceTest, ZeroRequestsCompleteAtOnceWithoutOutcomes) {
  parameters_.numEchoRequests = 0;
  start(make());
  EXPECT_EQ(completions_, (std::vector<Status>{0}));
  EXPECT_TRUE(outcomes_.empty());
  EXPECT_EQ(session_->requestCount(), 0u);
}

TEST_F(EchoRequestSequenceTest, RepliesTimingAndStopAfterLast) {
  parameters_.minInterEchoDelay = 500;
  parameters_.stopAfterLastEchoRequest = true;
  auto s = make();
  start(s);
  ASSERT_EQ(session_->requestCount(), 1u);
  EXPECT_EQ(request(0)->hopLimit, 64);
  EXPECT_EQ(request(0)->data(), std::vector<uint8_t>(payload_, payload_ + 8));
  advanceMs(40);
  request(0)->echo(far_);
  request(0)->echo(far_);  // a second reply is not reported
  EXPECT_EQ(outcomes_, (std::vector<Outcome>{{0, 0, 0, 40000}}));
  EXPECT_EQ(session_->requestCount(), 1u);  // the minimum delay holds the next one
  advanceMs(460);
  ASSERT_EQ(session_->requestCount(), 2u);
  advanceMs(1000);  // request 1 times out; the late reply is not reported
  EXPECT_FALSE(request(1)->echo(far_));
  ASSERT_EQ(session_->requestCount(), 3u);
  advanceMs(20);
  request(2)->echo(far_);
  // Ended right after the last request, not at the next release.
  EXPECT_EQ(outcomes_, (std::vector<Outcome>{{0, 0, 0, 40000}, {1, kStatusTimeout, 0, -1}, {2, 0, 0, 20000}}));
  EXPECT_EQ(completions_, (std::vector<Status>{0}));
  EXPECT_EQ(sent_.size(), 3u);
  advanceMs(2000);  // the timers of answered requests report nothing
  EXPECT_EQ(outcomes_.size(), 3u);
}

// The session times an answer from the send to the system's receive of it:
// that round trip is reported, not the time the answer then took to reach
// the sequence. Without one the sequence times the answer itself.
TEST_F(EchoRequestSequenceTest, TheSessionsRoundTripIsReportedOverTheSequencesOwn) {
  parameters_.numEchoRequests = 2;
  parameters_.minInterEchoDelay = 100;
  parameters_.stopAfterLastEchoRequest = true;
  start(make());
  advanceMs(40);
  request(0)->echo(far_, 180'499);  // reaches the sequence 40 ms after the start
  advanceMs(60);
  ASSERT_EQ(session_->requestCount(), 2u);
  advanceMs(20);
  request(1)->echo(far_);
  EXPECT_EQ(outcomes_, (std::vector<Outcome>{{0, 0, 0, 180}, {1, 0, 0, 20000}}));
  EXPECT_EQ(completions_, (std::vector<Status>{0}));
}

TEST_F(EchoRequestSequenceTest, WithoutStopAfterLastTheEndWaitsForTheNextRelease) {
  parameters_.minInterEchoDelay = 500;
  parameters_.numEchoRequests = 1;
  auto s = make();
  start(s);
  request(0)->echo(far_);
  EXPECT_TRUE(completions_.empty());
  advanceMs(500);
  EXPECT_EQ(completions_, (std::vector<Status>{0}));
  // The flag set later ends a run whose last request is done at once.
  completions_.clear();
  session_ = std::make_shared<FakeIcmpSession>(kSilFamilyIpv4, 0);
  parameters_.icmpSession = session_;
  s = make();
  start(s);
  request(0)->echo(far_);
  s->stopAfterLastEchoRequest();
  EXPECT_EQ(completions_, (std::vector<Status>{0}));
}

TEST_F(EchoRequestSequenceTest, TimeoutZeroTimesEveryRequestOut) {
  parameters_.echoTimeout = 0;
  parameters_.stopAfterLastEchoRequest = true;
  start(make());
  for (int i = 0; i < 10; ++i) advanceMs(20);
  EXPECT_EQ(outcomes_, (std::vector<Outcome>{{0, kStatusTimeout, 0, -1}, {1, kStatusTimeout, 0, -1},
                                             {2, kStatusTimeout, 0, -1}}));
  EXPECT_EQ(completions_, (std::vector<Status>{0}));
}

TEST_F(EchoRequestSequenceTest, OverlappingRequestsAreAllAwaited) {
  parameters_.maxInterEchoDelay = 200;  // shorter than the echo time-out
  parameters_.stopAfterLastEchoRequest = true;
  start(make());
  advanceMs(400);
  ASSERT_EQ(session_->requestCount(), 3u);
  request(2)->echo(far_);
  request(0)->echo(far_);
  EXPECT_TRUE(completions_.empty());  // request 1 is still out
  advanceMs(1000);
  EXPECT_EQ(outcomes_.back(), (Outcome{1, kStatusTimeout, 0, -1}));
  EXPECT_EQ(completions_, (std::vector<Status>{0}));
}

TEST_F(EchoRequestSequenceTest, CancelReportsEveryOutstandingRequestOnceThenTheStatus) {
  parameters_.maxInterEchoDelay = 100;
  auto s = make();
  start(s);
  advanceMs(200);
  ASSERT_EQ(session_->requestCount(), 3u);
  request(1)->echo(far_);
  s->cancel(kStatusTimeout);
  s->cancel(kStatusFail);  // the first cancel wins
  EXPECT_EQ(outcomes_,
            (std::vector<Outcome>{{1, 0, 0, 100000}, {0, kStatusCancelled, 0, -1}, {2, kStatusCancelled, 0, -1}}));
  EXPECT_EQ(completions_, (std::vector<Status>{kStatusTimeout}));
  s->cancel(kStatusFail);  // after completion
  EXPECT_EQ(completions_.size(), 1u);
}

TEST_F(EchoRequestSequenceTest, CancelBeforeStartAndDestructionOfAnUnstartedSequence) {
  auto s = make();
  s->cancel(kStatusCancelled);
  start(s);
  EXPECT_EQ(completions_, (std::vector<Status>{kStatusInvalidState}));
  make().reset();  // never started: cancels itself quietly
  EXPECT_EQ(session_->requestCount(), 0u);
}

TEST_F(EchoRequestSequenceTest, FailuresOfOneRequest) {
  struct Case {
    const char* name;
    int failCreateFrom;
    bool sendFails;
    std::vector<Outcome> outcomes;
    std::vector<Status> completions;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"the second request cannot be made", 1, false, {{0, 0, 0, 0}}, {kStatusNoMemory}, {"1: Unable to create the echo request."}},
      {"sends fail", -1, true, {{0, kStatusFail, 0, -1}, {1, kStatusFail, 0, -1}, {2, kStatusFail, 0, -1}}, {0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    outcomes_.clear(), completions_.clear(), requestErrors_.clear(), sent_.clear();
    session_ = std::make_shared<FakeIcmpSession>(kSilFamilyIpv4, 0);
    session_->failCreateFrom = c.failCreateFrom;
    session_->autoSent = !c.sendFails;
    parameters_.icmpSession = session_;
    parameters_.stopAfterLastEchoRequest = true;
    auto s = make();
    start(s);
    for (size_t i = 0; i < 3 && c.sendFails; ++i) {
      if (auto r = request(i)) r->sent(kStatusFail);
    }
    if (!c.sendFails) request(0)->echo(far_);
    EXPECT_EQ(outcomes_, c.outcomes);
    EXPECT_EQ(completions_, c.completions);
    EXPECT_EQ(requestErrors_, c.errors);
    if (c.sendFails) {
      EXPECT_EQ(sent_, (std::vector<Outcome>{{0, kStatusFail, 0, 0}, {1, kStatusFail, 0, 0}, {2, kStatusFail, 0, 0}}));
    }
  }
}

}  // namespace echo_request_sequence_test
