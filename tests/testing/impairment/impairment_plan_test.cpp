// The text form of an impairment, the flipped check byte, and the model's
// rates and MTU held to the bed's bounds: the rates of the gateway's usual
// impairment within half a point over 100,000 datagrams, and exactly the
// longer datagrams dropped.
#include "testing/impairment/impairment_plan.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace krv::testing {
namespace {

using Packet = std::vector<uint8_t>;

TEST(ImpairmentPlanTest, TheGatewaysTextFormParsesAndFormatsBack) {
  ImpairmentPlan plan;
  std::string error;
  ASSERT_TRUE(parseImpairmentPlan("dir=both,loss=2%,reorder=2%,dup=0.5%,delay=5ms,jitter=2ms,mtu=1400,seed=7", &plan,
                                  &error))
      << error;
  EXPECT_EQ(plan.sides, ImpairmentSides::kBoth);
  EXPECT_EQ(plan.profile.lossPpm, 20000u);
  EXPECT_EQ(plan.profile.reorderPpm, 20000u);
  EXPECT_EQ(plan.profile.duplicatePpm, 5000u);
  EXPECT_EQ(plan.profile.delayMs, 5u);
  EXPECT_EQ(plan.profile.jitterMs, 2u);
  EXPECT_EQ(plan.profile.mtu, 1400u);
  EXPECT_EQ(plan.seed, 7u);
  EXPECT_TRUE(plan.impairs());

  struct Good {
    const char* text;
    uint32_t ImpairmentProfile::*field;
    uint32_t value;
  };
  const Good goods[] = {
      {"loss=0.0001%", &ImpairmentProfile::lossPpm, 1},
      {"loss=100", &ImpairmentProfile::lossPpm, 1000000},
      {"trunc=12.5%", &ImpairmentProfile::truncatePpm, 125000},
      {"corrupt=0.25", &ImpairmentProfile::corruptPpm, 2500},
      {"delay=2s", &ImpairmentProfile::delayMs, 2000},
      {"jitter=7", &ImpairmentProfile::jitterMs, 7},
      {"hold=35ms", &ImpairmentProfile::holdLimitMs, 35},
      {"dir=in,mtu=576", &ImpairmentProfile::mtu, 576},
  };
  for (const Good& g : goods) {
    ImpairmentPlan s;
    ASSERT_TRUE(parseImpairmentPlan(g.text, &s, &error)) << g.text << ": " << error;
    EXPECT_EQ(s.profile.*(g.field), g.value) << g.text;
    ImpairmentPlan back;
    ASSERT_TRUE(parseImpairmentPlan(formatImpairmentPlan(s), &back, &error)) << formatImpairmentPlan(s);
    EXPECT_EQ(formatImpairmentPlan(back), formatImpairmentPlan(s));
  }
  ImpairmentPlan other;
  ASSERT_TRUE(parseImpairmentPlan("dir=out,flipcheck=1.5%,silence=0", &other, &error));
  EXPECT_EQ(other.sides, ImpairmentSides::kDown);
  EXPECT_EQ(other.checkFlipPpm, 15000u);
  EXPECT_EQ(other.silenceAfterMs, 0);
  ASSERT_TRUE(parseImpairmentPlan("", &other, &error));
  EXPECT_FALSE(other.impairs());

  const char* bads[] = {"loss=101%", "loss=2.00001%", "loss=-1%",    "loss=",  "loss=.5%",
                        "loss=1.%",  "dir=sideways",  "delay=5min", "mtu=70000", "seed=x",
                        "color=red", "loss",          "loss=1%,loss=2%", "loss=1%,,dup=1%"};
  for (const char* bad : bads) {
    ImpairmentPlan s = plan;
    EXPECT_FALSE(parseImpairmentPlan(bad, &s, &error)) << bad;
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(formatImpairmentPlan(s), formatImpairmentPlan(plan)) << bad << ": left unchanged";
  }
}

TEST(ImpairmentPlanTest, AFlippedCheckByteIsOneOfTheTwoCheckBytesAtItsRate) {
  CheckByteFlipper always(kImpairmentPpmScale, 3);
  const Packet frame(36, 0x00);  // 0x00 and 0xFF weigh the same in the check: only the check itself shows it
  for (int i = 0; i < 20; ++i) {
    Packet p = frame;
    ASSERT_TRUE(always.apply(p));
    std::vector<size_t> changed;
    for (size_t at = 0; at < p.size(); ++at) {
      if (p[at] != frame[at]) changed.push_back(at);
    }
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_TRUE(changed[0] == 18 || changed[0] == 19);
  }
  Packet shortOne(19, 0);
  EXPECT_FALSE(always.apply(shortOne));

  CheckByteFlipper a(30000, 9);
  CheckByteFlipper b(30000, 9);
  constexpr int kCount = 100000;
  for (int i = 0; i < kCount; ++i) {
    Packet pa = frame;
    Packet pb = frame;
    ASSERT_EQ(a.apply(pa), b.apply(pb));
    ASSERT_EQ(pa, pb);
  }
  EXPECT_NEAR(static_cast<double>(a.flipped()) / kCount, 0.03, 0.005);
}

TEST(ImpairmentModelBounds, RatesHoldWithinHalfAPointOver100000Datagrams) {
  using Counter = uint64_t ImpairmentCounters::*;
  struct Case {
    const char* what;
    uint32_t ImpairmentProfile::*knob;
    uint32_t ppm;
    Counter counter;
  };
  const Case cases[] = {
      {"loss 2%", &ImpairmentProfile::lossPpm, 20000, &ImpairmentCounters::lost},
      {"loss 30%", &ImpairmentProfile::lossPpm, 300000, &ImpairmentCounters::lost},
      {"reorder 2%", &ImpairmentProfile::reorderPpm, 20000, &ImpairmentCounters::reordered},
      {"dup 0.5%", &ImpairmentProfile::duplicatePpm, 5000, &ImpairmentCounters::duplicated},
  };
  constexpr uint32_t kCount = 100000;
  const Packet packet(40, 0x5A);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImpairmentProfile profile;
    profile.*(c.knob) = c.ppm;
    ImpairmentModel model(42, profile, {});
    uint64_t out = 0;
    const auto sink = [&](Packet&&) { ++out; };
    for (uint32_t i = 0; i < kCount; ++i) model.submit(ImpairmentModel::Up, packet, i, sink);
    model.flush(ImpairmentModel::Up, sink);
    const ImpairmentCounters counters = model.counters(ImpairmentModel::Up);
    EXPECT_NEAR(static_cast<double>(counters.*(c.counter)) / kCount, c.ppm / 1e6, 0.005);
    EXPECT_EQ(out, kCount - counters.lost + counters.duplicated);  // nothing else goes missing
  }
}

TEST(ImpairmentModelBounds, TheMtuDropsExactlyTheLongerDatagrams) {
  ImpairmentProfile profile;
  profile.mtu = 1400;
  ImpairmentModel model(1, profile, {});
  std::vector<size_t> sizes;
  for (size_t size = 1; size <= 2000; ++size) {
    model.submit(ImpairmentModel::Up, Packet(size, 1), 0, [&](Packet&& p) { sizes.push_back(p.size()); });
  }
  ASSERT_EQ(sizes.size(), 1400u);
  for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(sizes[i], i + 1);
  EXPECT_EQ(model.counters(ImpairmentModel::Up).tooLarge, 600u);
}

}  // namespace
}  // namespace krv::testing
