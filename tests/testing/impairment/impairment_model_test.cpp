// The seeded impairment model: the same seed gives the same fate to the same
// packets, each impairment does what it says at about its rate, and the two
// directions are independent.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "testing/impairment/impairment_model.h"

namespace {

using krv::testing::ImpairmentModel;
using krv::testing::ImpairmentProfile;
using Packet = ImpairmentModel::Packet;

Packet numbered(uint32_t n, size_t size = 100) {
  Packet p(size, 0);
  p[0] = static_cast<uint8_t>(n >> 24);
  p[1] = static_cast<uint8_t>(n >> 16);
  p[2] = static_cast<uint8_t>(n >> 8);
  p[3] = static_cast<uint8_t>(n);
  return p;
}
uint32_t numberOf(const Packet& p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Runs n packets through one direction (1 ms apart) and returns what left, in order.
std::vector<Packet> run(ImpairmentModel& m, ImpairmentModel::Direction d, uint32_t n, size_t size = 100) {
  std::vector<Packet> out;
  auto sink = [&](Packet&& p) { out.push_back(std::move(p)); };
  for (uint32_t i = 0; i < n; ++i) m.submit(d, numbered(i, size), i, sink);
  m.flush(d, sink);
  return out;
}

TEST(ImpairmentModel, TheSameSeedGivesTheSameFate) {
  ImpairmentProfile p;
  p.lossPpm = 20000;
  p.reorderPpm = 30000;
  p.duplicatePpm = 10000;
  p.corruptPpm = 5000;
  ImpairmentModel a(42, p, p), b(42, p, p), c(43, p, p);
  const auto ra = run(a, ImpairmentModel::Up, 5000);
  EXPECT_EQ(ra, run(b, ImpairmentModel::Up, 5000));
  EXPECT_NE(ra, run(c, ImpairmentModel::Up, 5000));
  // The other direction draws from its own stream.
  EXPECT_NE(ra, run(a, ImpairmentModel::Down, 5000));
}

TEST(ImpairmentModel, RatesFollowTheProfile) {
  struct Case {
    const char* name;
    ImpairmentProfile profile;
    uint64_t krv::testing::ImpairmentCounters::*counter;
    double rate;
  };
  ImpairmentProfile loss, reorder, dup, trunc, corrupt;
  loss.lossPpm = 10000;
  reorder.reorderPpm = 50000;
  dup.duplicatePpm = 20000;
  trunc.truncatePpm = 30000;
  corrupt.corruptPpm = 40000;
  const Case cases[] = {
      {"loss", loss, &krv::testing::ImpairmentCounters::lost, 0.01},
      {"reorder", reorder, &krv::testing::ImpairmentCounters::reordered, 0.05},
      {"duplicate", dup, &krv::testing::ImpairmentCounters::duplicated, 0.02},
      {"truncate", trunc, &krv::testing::ImpairmentCounters::truncated, 0.03},
      {"corrupt", corrupt, &krv::testing::ImpairmentCounters::corrupted, 0.04},
  };
  constexpr uint32_t kPackets = 100000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImpairmentModel m(7, c.profile, {});
    const auto out = run(m, ImpairmentModel::Up, kPackets);
    const auto counters = m.counters(ImpairmentModel::Up);
    EXPECT_NEAR(static_cast<double>(counters.*c.counter) / kPackets, c.rate, c.rate * 0.15);
    EXPECT_EQ(counters.delivered, out.size());
  }
}

TEST(ImpairmentModel, ReorderedPacketsWaitBehindOneToThreeOthers) {
  ImpairmentProfile p;
  p.reorderPpm = 100000;
  ImpairmentModel m(3, p, {});
  const auto out = run(m, ImpairmentModel::Up, 2000);
  ASSERT_EQ(out.size(), 2000u) << "nothing lost, nothing doubled";
  std::vector<int> displacement(2000, 0);
  for (size_t at = 0; at < out.size(); ++at) displacement[numberOf(out[at])] = static_cast<int>(at) - static_cast<int>(numberOf(out[at]));
  int late = 0;
  for (uint32_t n = 0; n + 4 < 2000; ++n) {
    EXPECT_LE(displacement[n], 3) << "packet " << n;
    late += displacement[n] > 0 ? 1 : 0;
  }
  EXPECT_GT(late, 100);
}

TEST(ImpairmentModel, AHeldPacketLeavesAfterItsHoldLimitWhenTrafficStops) {
  ImpairmentProfile p;
  p.reorderPpm = 1000000;
  p.holdLimitMs = 20;
  ImpairmentModel m(1, p, {});
  std::vector<Packet> out;
  auto sink = [&](Packet&& pk) { out.push_back(std::move(pk)); };
  m.submit(ImpairmentModel::Up, numbered(1), 100, sink);
  m.poll(ImpairmentModel::Up, 119, sink);
  EXPECT_TRUE(out.empty());
  m.poll(ImpairmentModel::Up, 120, sink);
  ASSERT_EQ(out.size(), 1u);
}

TEST(ImpairmentModel, DelayJitterMtuTruncationAndSilence) {
  ImpairmentProfile p;
  p.delayMs = 50;
  p.jitterMs = 10;
  p.mtu = 1500;
  ImpairmentModel m(9, p, {});
  std::vector<Packet> out;
  auto sink = [&](Packet&& pk) { out.push_back(std::move(pk)); };
  m.submit(ImpairmentModel::Up, numbered(1), 1000, sink);
  m.submit(ImpairmentModel::Up, numbered(2, 1501), 1000, sink);
  m.poll(ImpairmentModel::Up, 1049, sink);
  EXPECT_TRUE(out.empty()) << "still in flight";
  m.poll(ImpairmentModel::Up, 1060, sink);
  ASSERT_EQ(out.size(), 1u) << "the oversized packet was dropped";
  EXPECT_EQ(m.counters(ImpairmentModel::Up).tooLarge, 1u);

  ImpairmentProfile t;
  t.truncatePpm = 1000000;
  ImpairmentModel cut(5, t, {});
  for (const Packet& pk : run(cut, ImpairmentModel::Up, 100)) EXPECT_LT(pk.size(), 100u);

  ImpairmentModel quiet(5, {}, {});
  quiet.setSilent(ImpairmentModel::Down, true);
  EXPECT_TRUE(run(quiet, ImpairmentModel::Down, 10).empty());
  EXPECT_EQ(run(quiet, ImpairmentModel::Up, 10).size(), 10u);
}

TEST(ImpairmentModel, ThresholdsAreExactAtTheEdges) {
  EXPECT_FALSE(ImpairmentModel::below(0, 0));
  EXPECT_TRUE(ImpairmentModel::below(UINT64_MAX, 1000000));
  EXPECT_TRUE(ImpairmentModel::below(0, 1));
  EXPECT_FALSE(ImpairmentModel::below(UINT64_MAX / 2, 500000 - 1));
  EXPECT_TRUE(ImpairmentModel::below(UINT64_MAX / 2 - 1, 500000));
}

}  // namespace
