// Statistics of real-time flows: every update lands in the three records,
// means and maxima per record, the peer's sequence, and disabling.
#include "transport/fec/fec_counters.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

class FecCountersTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(fecStatisticsLockInit(), kStatusSuccess); }
  void TearDown() override { fecStatisticsLockDeinit(); }
  RtaStatistics client_{}, device_{}, third_{};
};

TEST_F(FecCountersTest, UpdatesTouchAllThreeRecords) {
  client_.FECEncodedBlocks = 10;  // the client-wide record counts every flow
  FecCounters c(&client_, &device_, &third_);
  ASSERT_EQ(c.status(), kStatusSuccess);
  c.add(&RtaStatistics::FECEncodedBlocks);
  c.add(&RtaStatistics::FECRecoveredPackets, 3);
  EXPECT_EQ(client_.FECEncodedBlocks, 11u);
  EXPECT_EQ(device_.FECEncodedBlocks, 1u);
  EXPECT_EQ(third_.FECRecoveredPackets, 3u);
  EXPECT_EQ(c.read(&RtaStatistics::FECRecoveredPackets), 3u);

  c.maximum(&RtaStatistics::FECMaxEncodeTime, 50);
  c.maximum(&RtaStatistics::FECMaxEncodeTime, 20);
  EXPECT_EQ(device_.FECMaxEncodeTime, 50u);

  // Each record's mean over its own count (already counted for this event).
  client_.FECAverageEncodeTime = 100;
  c.mean(&RtaStatistics::FECAverageEncodeTime, &RtaStatistics::FECEncodedBlocks, 12);
  EXPECT_EQ(device_.FECAverageEncodeTime, 12u);                // count 1
  EXPECT_EQ(client_.FECAverageEncodeTime, (12 + 100 * 10) / 11u);  // count 11
  c.add(&RtaStatistics::FECEncodedBlocks);
  c.mean(&RtaStatistics::FECAverageEncodeTime, &RtaStatistics::FECEncodedBlocks, 4);
  EXPECT_EQ(third_.FECAverageEncodeTime, 8u);
}

TEST_F(FecCountersTest, PeerSequenceGrowsTheClientRecordByTheDifference) {
  client_.TotalPeerSendPackets = 1000;
  FecCounters c(&client_, &device_, &third_);
  c.updatePeerSendPackets(40);
  c.updatePeerSendPackets(45);
  EXPECT_EQ(client_.TotalPeerSendPackets, 1045u);
  EXPECT_EQ(device_.TotalPeerSendPackets, 45u);
  EXPECT_EQ(third_.TotalPeerSendPackets, 45u);
}

TEST_F(FecCountersTest, DisabledCountersNeitherCountNorRead) {
  FecCounters c(&client_, &device_, &third_);
  c.add(&RtaStatistics::FECRecoveredPackets);
  c.disable();
  c.add(&RtaStatistics::FECRecoveredPackets);
  c.updatePeerSendPackets(9);
  EXPECT_EQ(c.read(&RtaStatistics::FECRecoveredPackets), 0u);
  EXPECT_EQ(third_.FECRecoveredPackets, 1u);
  EXPECT_EQ(third_.TotalPeerSendPackets, 0u);
}

TEST_F(FecCountersTest, UnusableWithoutLockOrRecord) {
  EXPECT_EQ(fecStatisticsLockInit(), kStatusFail);  // already initialised
  EXPECT_EQ(FecCounters(&client_, nullptr, &third_).status(), kStatusFail);
  fecStatisticsLockDeinit();
  FecCounters c(&client_, &device_, &third_);
  EXPECT_EQ(c.status(), kStatusFail);
  c.add(&RtaStatistics::FECEncodedBlocks);
  EXPECT_EQ(client_.FECEncodedBlocks, 0u);
  ASSERT_EQ(fecStatisticsLockInit(), kStatusSuccess);
}

TEST(RtaStatistics, NamesFollowTheRecordOrder) {
  std::set<std::string> names;
  for (size_t i = 0; i < 30; ++i) {
    RtaStatistics r{};
    r.*kRtaStatisticsFields[i].counter = 1;
    EXPECT_EQ(reinterpret_cast<const uint64_t*>(&r)[i], 1u) << kRtaStatisticsFields[i].name;
    names.insert(kRtaStatisticsFields[i].name);
  }
  EXPECT_EQ(names.size(), 30u);
  EXPECT_STREQ(kRtaStatisticsFields[12].name, "FECCoalescesTimouts");
}

}  // namespace
