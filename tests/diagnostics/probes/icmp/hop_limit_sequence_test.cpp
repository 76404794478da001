#include "diagnostics/probes/icmp/hop_limit_sequence.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/ip/address_text.h"
#include "tests/fixtures/fake_icmp_session.h"
#include "tests/fixtures/packet_builder.h"
#include "tests/fixtures/timer_service_test.h"

namespace hop_limit_sequence_test {

using diags::icmp::HopLimitSequence;
using krv::testing::FakeIcmpSession;
using krv::testing::TimerServiceTest;

struct HopOutcome {
  uint8_t hop;
  uint32_t number;
  Status status;
  bool operator==(const HopOutcome&) const = default;
};

class HopLimitSequenceTest : public TimerServiceTest {
 protected:
  void SetUp() override {
    TimerServiceTest::SetUp();
    session_ = std::make_shared<FakeIcmpSession>(kSilFamilyIpv4, 0);
    parameters_.ownerMutex = &mutex_;
    parameters_.icmpSession = session_;
    parameters_.remoteAddress = krv::testing::silV4("10.201.5.2");
    parameters_.numEchoRequests = 2;
    parameters_.minHopLimit = 1;
    parameters_.maxHopLimit = 4;
    parameters_.echoTimeout = 1000;
    parameters_.stopEchoSequencesAfterLastEchoRequest = true;
    parameters_.stopAfterLastHopLimit = true;
  }
  HopLimitSequence::Logger logger() {
    return HopLimitSequence::Logger(
        [this](const std::string& t) { createErrors_.push_back(t); }, [](const std::string&) {},
        [this](uint8_t h, uint32_t n, const std::string& t) {
          hopErrors_.push_back(std::to_string(h) + "/" + std::to_string(n) + ": " + t);
        });
  }
  std::shared_ptr<HopLimitSequence> startNew() {
    auto s = HopLimitSequence::create(parameters_, logger());
    if (!s) return nullptr;
    s->start([this](Status st) { completions_.push_back(st); },
             [this](uint8_t h, uint32_t n, Status st, const SilAddress&, uint8_t, uint8_t, const void*, uint16_t,
                    int64_t) { outcomes_.push_back({h, n, st}); },
             nullptr);
    return s;
  }
  // Answers every started request of the hop that has not ended yet.
  void answerHop(uint8_t hop) {
    for (const auto& r : session_->requestsAt(hop)) r->answer(krv::testing::silV4("10.201.3.2"), 11, 0);
  }

  std::mutex mutex_;
  std::shared_ptr<FakeIcmpSession> session_;
  HopLimitSequence::Parameters parameters_;
  std::vector<std::string> createErrors_, hopErrors_;
  std::vector<Status> completions_;
  std::vector<HopOutcome> outcomes_;
};

TEST_F(HopLimitSequenceTest, MinimumAboveMaximumIsRejected) {
  parameters_.minHopLimit = 5;
  parameters_.maxHopLimit = 4;
  EXPECT_FALSE(HopLimitSequence::create(parameters_, logger()));
  EXPECT_EQ(createErrors_, (std::vector<std::string>{
                               "The maximimum hop limit, 4, must greater than or equal to the minimum hop limit, 5."}));
}

TEST_F(HopLimitSequenceTest, HopLimitsInTurnEachWithItsEchoes) {
  struct Case {
    uint8_t minHop, maxHop;
    std::vector<uint8_t> hops;  // the hop limits probed, in order
  };
  const Case cases[] = {{3, 3, {3}}, {254, 255, {254, 255}}, {1, 4, {1, 2, 3, 4}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.minHop));
    session_ = std::make_shared<FakeIcmpSession>(kSilFamilyIpv4, 0);
    parameters_.icmpSession = session_;
    parameters_.minHopLimit = c.minHop;
    parameters_.maxHopLimit = c.maxHop;
    completions_.clear(), outcomes_.clear();
    auto s = startNew();
    std::vector<uint8_t> probed;
    for (int guard = 0; guard < 600 && completions_.empty(); ++guard) {
      for (const auto& r : session_->requests()) {
        if (r->started() && !r->ended()) {
          if (probed.empty() || probed.back() != r->hopLimit) probed.push_back(r->hopLimit);
          r->answer(krv::testing::silV4("10.201.3.2"), 11, 0);
        }
      }
    }
    EXPECT_EQ(probed, c.hops);
    EXPECT_EQ(outcomes_.size(), c.hops.size() * 2);
    EXPECT_EQ(completions_, (std::vector<Status>{0}));
  }
}

TEST_F(HopLimitSequenceTest, ReduceMaxHopLimitEndsTheHopsAboveIt) {
  parameters_.maxInterHopLimitDelay = 100;  // hop limits overlap
  parameters_.numEchoRequests = 1;
  auto s = startNew();
  advanceMs(200);  // hops 1, 2 and 3 are out
  ASSERT_EQ(session_->requestCount(), 3u);
  s->reduceMaxHopLimit(3);  // lowers 4 to 3; no hop above 3 runs
  s->reduceMaxHopLimit(9);  // above: nothing
  s->reduceMaxHopLimit(2);  // hop 3 ends with 0, its echo reported cancelled
  EXPECT_EQ(outcomes_, (std::vector<HopOutcome>{{3, 0, kStatusCancelled}}));
  EXPECT_TRUE(completions_.empty());
  answerHop(2);
  EXPECT_TRUE(completions_.empty());  // hop 1 is still out
  answerHop(1);
  EXPECT_EQ(completions_, (std::vector<Status>{0}));
  advanceMs(1000);
  EXPECT_EQ(session_->requestCount(), 3u);  // hop 4 never started
}

TEST_F(HopLimitSequenceTest, AFailingHopEndsTheWholeSequence) {
  parameters_.maxInterHopLimitDelay = 100;
  parameters_.numEchoRequests = 1;
  session_->failCreateFrom = 2;  // hop 3's echo cannot be made
  auto s = startNew();
  advanceMs(200);
  EXPECT_EQ(hopErrors_, (std::vector<std::string>{"3/0: Unable to create the echo request."}));
  EXPECT_EQ(outcomes_, (std::vector<HopOutcome>{{1, 0, kStatusCancelled}, {2, 0, kStatusCancelled}}));
  EXPECT_EQ(completions_, (std::vector<Status>{kStatusNoMemory}));
}

TEST_F(HopLimitSequenceTest, CancelBeforeAndDuringTheRun) {
  auto s = HopLimitSequence::create(parameters_, logger());
  s->cancel(kStatusCancelled);
  s->start([this](Status st) { completions_.push_back(st); },
           [](uint8_t, uint32_t, Status, const SilAddress&, uint8_t, uint8_t, const void*, uint16_t, int64_t) {},
           nullptr);
  EXPECT_EQ(completions_, (std::vector<Status>{kStatusInvalidState}));
  completions_.clear();
  s = startNew();
  s->cancel(kStatusTimeout);
  EXPECT_EQ(outcomes_, (std::vector<HopOutcome>{{1, 0, kStatusCancelled}}));
  EXPECT_EQ(completions_, (std::vector<Status>{kStatusTimeout}));
}

}  // namespace hop_limit_sequence_test
