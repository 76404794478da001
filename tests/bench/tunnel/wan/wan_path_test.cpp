// The WAN relay's path model: seeded loss at its rate over 100,000
// datagrams and the same fate for the same seed; departures in arrival
// order without jitter, and with jitter within the window it allows and in
// the order of their departure times.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bench/tunnel/wan/wan_path.h"

namespace {

using krv::bench::WanDepartures;
using krv::bench::WanDirection;
using krv::bench::WanPathLane;
using krv::bench::WanPathProfile;

constexpr uint32_t kDatagrams = 100000;

// Datagram i arrives at i * spacingUs; what leaves, in departure order, as
// (arrival index, departure time).
struct Departure {
  uint32_t index;
  uint64_t dueUs;
};
std::vector<Departure> runLane(WanPathLane& lane, uint64_t spacingUs, uint32_t count = kDatagrams) {
  WanDepartures q;
  std::vector<Departure> out;
  WanDepartures::Entry e{};
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t now = i * spacingUs;
    while (q.popDue(now, &e)) out.push_back({e.slot, e.dueUs});
    uint64_t due = 0;
    if (lane.admit(now, &due)) q.push(due, i, 1400, nullptr);
  }
  while (q.popDue(UINT64_MAX, &e)) out.push_back({e.slot, e.dueUs});
  return out;
}

TEST(WanPathLane, SeededLossFollowsItsRate) {
  struct Case {
    uint32_t ppm;
    uint32_t tolerance;  // datagrams either side of the expected count (over 5 standard deviations)
  };
  for (const Case c : {Case{0, 0}, Case{5000, 120}, Case{20000, 230}, Case{1000000, 0}}) {
    SCOPED_TRACE(c.ppm);
    WanPathProfile p;
    p.lossPpm = c.ppm;
    p.delayUs = 10000;
    WanPathLane lane(p, 27, WanDirection::kUp);
    const std::vector<Departure> out = runLane(lane, 10);
    const uint64_t expected = uint64_t{kDatagrams} * c.ppm / 1000000u;
    EXPECT_NEAR(static_cast<double>(lane.lost()), static_cast<double>(expected), c.tolerance);
    EXPECT_EQ(lane.lost() + lane.admitted(), kDatagrams);
    EXPECT_EQ(out.size(), lane.admitted());
  }
}

TEST(WanPathLane, TheSameSeedLosesTheSameDatagrams) {
  WanPathProfile p;
  p.lossPpm = 20000;
  auto lostOf = [&](uint64_t seed, WanDirection d) {
    WanPathLane lane(p, seed, d);
    std::vector<uint32_t> lost;
    uint64_t due = 0;
    for (uint32_t i = 0; i < 20000; ++i) {
      if (!lane.admit(i, &due)) lost.push_back(i);
    }
    return lost;
  };
  const std::vector<uint32_t> a = lostOf(7, WanDirection::kUp);
  EXPECT_EQ(a, lostOf(7, WanDirection::kUp));
  EXPECT_NE(a, lostOf(8, WanDirection::kUp));
  EXPECT_NE(a, lostOf(7, WanDirection::kDown)) << "each direction draws from its own stream";
}

TEST(WanPathLane, WithoutJitterDatagramsLeaveInArrivalOrderAfterTheDelay) {
  WanPathProfile p;
  p.delayUs = 25000;
  p.lossPpm = 5000;
  WanPathLane lane(p, 3, WanDirection::kDown);
  // Arrivals much closer together than the delay: many wait at once.
  const std::vector<Departure> out = runLane(lane, 3);
  ASSERT_EQ(out.size(), lane.admitted());
  for (size_t k = 0; k < out.size(); ++k) {
    ASSERT_EQ(out[k].dueUs, out[k].index * 3u + 25000u);
    if (k) {
      ASSERT_LT(out[k - 1].index, out[k].index) << "at " << k;
    }
  }
}

TEST(WanPathLane, JitterReordersWithinItsWindowAndDeparturesKeepTheirTimes) {
  WanPathProfile p;
  p.delayUs = 10000;
  p.jitterUs = 2000;
  WanPathLane lane(p, 11, WanDirection::kUp);
  const std::vector<Departure> out = runLane(lane, 10);
  ASSERT_EQ(out.size(), kDatagrams);
  uint32_t overtaken = 0;
  for (size_t k = 0; k < out.size(); ++k) {
    const uint64_t arrival = out[k].index * 10u;
    ASSERT_GE(out[k].dueUs, arrival + p.delayUs);
    ASSERT_LT(out[k].dueUs, arrival + p.delayUs + p.jitterUs);
    if (k) {
      ASSERT_LE(out[k - 1].dueUs, out[k].dueUs) << "departures in time order";
      if (out[k - 1].index > out[k].index) ++overtaken;
    }
  }
  // Arrivals 10 us apart with 2 ms of jitter: most datagrams change places.
  EXPECT_GT(overtaken, kDatagrams / 4);
}

TEST(WanDepartures, EqualTimesLeaveInArrivalOrder) {
  WanDepartures q;
  for (uint32_t i = 0; i < 100; ++i) q.push(500 + (i % 2), i, 1, nullptr);
  EXPECT_EQ(q.nextDueUs(), 500u);
  WanDepartures::Entry e{};
  EXPECT_FALSE(q.popDue(499, &e));
  std::vector<uint32_t> order;
  while (q.popDue(501, &e)) order.push_back(e.slot);
  ASSERT_EQ(order.size(), 100u);
  for (uint32_t k = 0; k < 50; ++k) {
    EXPECT_EQ(order[k], 2 * k);
    EXPECT_EQ(order[50 + k], 2 * k + 1);
  }
  EXPECT_EQ(q.nextDueUs(), UINT64_MAX);
}

}  // namespace
