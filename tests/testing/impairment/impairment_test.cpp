// The seeded impairment model: decisions repeat with the seed, rates hold
// over many datagrams, and each impairment does exactly what it says.
#include "testing/impairment/impairment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

namespace krv::impairment {
namespace {

using Bytes = std::vector<uint8_t>;

// A 40-byte datagram that names its number.
Bytes numbered(uint32_t n) {
  Bytes b(40, 0xA5);
  std::memcpy(b.data(), &n, sizeof n);
  return b;
}
uint32_t numberOf(const Bytes& b) {
  uint32_t n = 0;
  std::memcpy(&n, b.data(), std::min(sizeof n, b.size()));
  return n;
}

// Offers `count` datagrams one per millisecond and collects everything
// released, up to a second after the last.
std::vector<ImpairedDatagram> run(ImpairedLink& link, uint32_t count) {
  std::vector<ImpairedDatagram> out;
  for (uint32_t i = 0; i < count; ++i) {
    link.offer(numbered(i), i, i);
    link.takeDue(i, &out);
  }
  link.takeDue(count + 1000, &out);
  return out;
}

TEST(ImpairmentTest, TheSameSeedGivesTheSameDecisionsAndAnotherSeedOthers) {
  ImpairmentSettings s;
  s.lossPpm = 100000;
  s.reorderPpm = 100000;
  s.duplicatePpm = 50000;
  s.truncatePpm = 50000;
  s.corruptPpm = 50000;
  s.delayMs = 5;
  s.jitterMs = 2;
  ImpairedLink a(s, 7, 0);
  ImpairedLink b(s, 7, 0);
  ImpairedLink c(s, 8, 0);
  const auto ra = run(a, 5000);
  const auto rb = run(b, 5000);
  const auto rc = run(c, 5000);
  ASSERT_EQ(ra.size(), rb.size());
  for (size_t i = 0; i < ra.size(); ++i) {
    ASSERT_EQ(ra[i].bytes, rb[i].bytes) << i;
    ASSERT_EQ(ra[i].dueMs, rb[i].dueMs) << i;
    ASSERT_EQ(ra[i].context, rb[i].context) << i;
  }
  EXPECT_EQ(a.counters().lost, b.counters().lost);
  bool differs = ra.size() != rc.size();
  for (size_t i = 0; !differs && i < ra.size(); ++i) differs = ra[i].bytes != rc[i].bytes;
  EXPECT_TRUE(differs);
}

TEST(ImpairmentTest, RatesHoldWithinHalfAPointOver100000Datagrams) {
  using Counter = uint64_t ImpairmentCounters::*;
  struct Case {
    const char* what;
    ImpairmentSettings settings;
    std::vector<std::pair<Counter, double>> rates;
  };
  const auto only = [](uint32_t ImpairmentSettings::*knob, uint32_t ppm) {
    ImpairmentSettings s;
    s.*knob = ppm;
    return s;
  };
  ImpairmentSettings all;
  all.lossPpm = 20000;
  all.reorderPpm = 20000;
  all.duplicatePpm = 5000;
  all.truncatePpm = 10000;
  all.corruptPpm = 10000;
  const Case cases[] = {
      {"loss 5%", only(&ImpairmentSettings::lossPpm, 50000), {{&ImpairmentCounters::lost, 0.05}}},
      {"loss 30%", only(&ImpairmentSettings::lossPpm, 300000), {{&ImpairmentCounters::lost, 0.30}}},
      {"reorder 5%", only(&ImpairmentSettings::reorderPpm, 50000), {{&ImpairmentCounters::reordered, 0.05}}},
      {"dup 5%", only(&ImpairmentSettings::duplicatePpm, 50000), {{&ImpairmentCounters::duplicated, 0.05}}},
      {"trunc 5%", only(&ImpairmentSettings::truncatePpm, 50000), {{&ImpairmentCounters::truncated, 0.05}}},
      {"corrupt 5%", only(&ImpairmentSettings::corruptPpm, 50000), {{&ImpairmentCounters::corrupted, 0.05}}},
      // Together, each keeps its own rate of the datagrams that reach it.
      {"all",
       all,
       {{&ImpairmentCounters::lost, 0.02},
        {&ImpairmentCounters::truncated, 0.98 * 0.01},
        {&ImpairmentCounters::corrupted, 0.98 * 0.01},
        {&ImpairmentCounters::duplicated, 0.98 * 0.005},
        {&ImpairmentCounters::reordered, 0.98 * 1.005 * 0.02}}},
  };
  constexpr uint32_t kCount = 100000;
  const Bytes datagram(40, 0x5A);
  std::vector<ImpairedDatagram> out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImpairedLink link(c.settings, 42, 0);
    uint64_t released = 0;
    for (uint32_t i = 0; i < kCount; ++i) {
      link.offer(datagram, 0, i);
      out.clear();
      link.takeDue(i, &out);
      released += out.size();
    }
    out.clear();
    link.takeDue(kCount + 1000, &out);
    released += out.size();
    for (const auto& [counter, rate] : c.rates) {
      EXPECT_NEAR(static_cast<double>(link.counters().*counter) / kCount, rate, 0.005);
    }
    EXPECT_EQ(link.counters().offered, kCount);
    EXPECT_EQ(released, kCount - link.counters().lost + link.counters().duplicated);  // nothing else goes missing
  }
}

TEST(ImpairmentTest, TheMtuDropsExactlyTheLongerDatagrams) {
  ImpairmentSettings s;
  s.mtu = 1400;
  ImpairedLink link(s, 1, 0);
  std::vector<ImpairedDatagram> out;
  for (size_t size = 1; size <= 2000; ++size) link.offer(Bytes(size, 1), size, 0);
  link.takeDue(0, &out);
  ASSERT_EQ(out.size(), 1400u);
  EXPECT_EQ(link.counters().droppedMtu, 600u);
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].bytes.size(), i + 1);
}

TEST(ImpairmentTest, ReorderingLosesNothingAndHoldsADatagramBehindOneToThreeOthers) {
  ImpairmentSettings s;
  s.reorderPpm = 300000;
  ImpairedLink link(s, 3, 0);
  const auto out = run(link, 20000);
  ASSERT_EQ(out.size(), 20000u);
  std::set<uint32_t> seen;
  size_t inversions = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_TRUE(seen.insert(numberOf(out[i].bytes)).second);
    if (i && numberOf(out[i].bytes) < numberOf(out[i - 1].bytes)) ++inversions;
  }
  EXPECT_GT(inversions, 1000u);
  EXPECT_NEAR(static_cast<double>(link.counters().reordered) / 20000, 0.3, 0.005);

  // One datagram held, then three passing ones: it follows the first, second or third.
  ImpairmentSettings always;
  always.reorderPpm = kImpairmentPpmScale;
  for (uint64_t seed = 1; seed <= 30; ++seed) {
    ImpairedLink one(always, seed, 0);
    one.offer(numbered(100), 0, 0);
    one.configure(ImpairmentSettings{}, seed, 0);
    for (uint32_t n = 1; n <= 3; ++n) one.offer(numbered(n), 0, 0);
    std::vector<ImpairedDatagram> got;
    one.takeDue(0, &got);
    ASSERT_EQ(got.size(), 4u);
    const auto held = std::find_if(got.begin(), got.end(), [](const ImpairedDatagram& d) { return numberOf(d.bytes) == 100; });
    const auto position = held - got.begin();
    EXPECT_GE(position, 1);
    EXPECT_LE(position, 3);
  }
  // With nothing behind it, it goes on its own after the hold limit.
  ImpairedLink alone(always, 5, 0);
  alone.offer(numbered(7), 0, 0);
  std::vector<ImpairedDatagram> got;
  alone.takeDue(ImpairedLink::kReorderHoldMaxMs - 1, &got);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(alone.nextDueMs(), ImpairedLink::kReorderHoldMaxMs);
  alone.takeDue(ImpairedLink::kReorderHoldMaxMs, &got);
  EXPECT_EQ(got.size(), 1u);
}

TEST(ImpairmentTest, SilenceDropsEverythingFromItsTime) {
  ImpairmentSettings s;
  s.silenceAfterMs = 500;
  ImpairedLink link(s, 1, 1000);  // counted from when the settings are applied
  std::vector<ImpairedDatagram> out;
  for (uint32_t t = 1000; t < 2000; ++t) {
    link.offer(numbered(t), 0, t);
    link.takeDue(t, &out);
  }
  ASSERT_EQ(out.size(), 500u);
  EXPECT_EQ(numberOf(out.back().bytes), 1499u);
  EXPECT_EQ(link.counters().droppedSilence, 500u);
  link.setSilenceFrom(kImpairmentNever);
  link.offer(numbered(1), 0, 3000);
  link.takeDue(3000, &out);
  EXPECT_EQ(out.size(), 501u);
}

TEST(ImpairmentTest, DelayWithJitterStaysInItsRangeAndKeepsTheOrder) {
  ImpairmentSettings s;
  s.delayMs = 20;
  s.jitterMs = 5;
  ImpairedLink link(s, 11, 0);
  std::vector<ImpairedDatagram> out;
  uint64_t lastDue = 0;
  std::set<uint64_t> delays;
  for (uint32_t t = 0; t < 2000; t += 10) {  // far enough apart that order never forces a delay
    link.offer(numbered(t), 0, t);
    std::vector<ImpairedDatagram> early;
    link.takeDue(t + 14, &early);
    EXPECT_TRUE(early.empty());
    link.takeDue(t + 25, &out);
    ASSERT_FALSE(out.empty());
    EXPECT_GE(out.back().dueMs, lastDue);
    lastDue = out.back().dueMs;
    delays.insert(out.back().dueMs - t);
  }
  EXPECT_EQ(*delays.begin(), 15u);
  EXPECT_EQ(*delays.rbegin(), 25u);
}

TEST(ImpairmentTest, CorruptionFlipsACheckByteAndTruncationKeepsAtLeastOneByte) {
  ImpairmentSettings corrupt;
  corrupt.corruptPpm = kImpairmentPpmScale;
  ImpairedLink link(corrupt, 2, 0);
  const Bytes frame(36, 0x11);
  link.offer(frame, 0, 0);
  link.offer(Bytes(10, 0x22), 0, 0);
  std::vector<ImpairedDatagram> out;
  link.takeDue(0, &out);
  ASSERT_EQ(out.size(), 2u);
  std::vector<size_t> changed;
  for (size_t i = 0; i < frame.size(); ++i) {
    if (out[0].bytes[i] != frame[i]) changed.push_back(i);
  }
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_TRUE(changed[0] == 18 || changed[0] == 19);
  EXPECT_EQ(out[1].bytes[9], 0x22 ^ 0xFF);

  ImpairmentSettings truncate;
  truncate.truncatePpm = kImpairmentPpmScale;
  ImpairedLink cut(truncate, 2, 0);
  for (size_t size : {1, 2, 3, 100}) cut.offer(Bytes(size, 0x33), 0, 0);
  out.clear();
  cut.takeDue(0, &out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].bytes.size(), 1u);  // nothing to cut
  EXPECT_EQ(out[1].bytes.size(), 1u);
  EXPECT_GE(out[2].bytes.size(), 1u);
  EXPECT_LE(out[2].bytes.size(), 2u);
  EXPECT_LT(out[3].bytes.size(), 100u);
  EXPECT_EQ(cut.counters().truncated, 3u);
}

TEST(ImpairmentSpecTest, TextFormsParseAndFormatBack) {
  ImpairmentSpec spec;
  std::string error;
  ASSERT_TRUE(parseImpairmentSpec("dir=both,loss=2%,reorder=2%,dup=0.5%,delay=5ms,jitter=2ms,mtu=1400,seed=7", &spec,
                                  &error))
      << error;
  EXPECT_EQ(spec.direction, ImpairmentDirection::kBoth);
  EXPECT_EQ(spec.settings.lossPpm, 20000u);
  EXPECT_EQ(spec.settings.reorderPpm, 20000u);
  EXPECT_EQ(spec.settings.duplicatePpm, 5000u);
  EXPECT_EQ(spec.settings.delayMs, 5u);
  EXPECT_EQ(spec.settings.jitterMs, 2u);
  EXPECT_EQ(spec.settings.mtu, 1400u);
  EXPECT_EQ(spec.seed, 7u);

  struct Good {
    const char* text;
    uint32_t ImpairmentSettings::*field;
    uint32_t value;
  };
  const Good goods[] = {
      {"loss=0.0001%", &ImpairmentSettings::lossPpm, 1},
      {"loss=100", &ImpairmentSettings::lossPpm, 1000000},
      {"trunc=12.5%", &ImpairmentSettings::truncatePpm, 125000},
      {"corrupt=0.25", &ImpairmentSettings::corruptPpm, 2500},
      {"delay=2s", &ImpairmentSettings::delayMs, 2000},
      {"jitter=7", &ImpairmentSettings::jitterMs, 7},
      {"dir=in,mtu=576", &ImpairmentSettings::mtu, 576},
  };
  for (const Good& g : goods) {
    ImpairmentSpec s;
    ASSERT_TRUE(parseImpairmentSpec(g.text, &s, &error)) << g.text << ": " << error;
    EXPECT_EQ(s.settings.*(g.field), g.value) << g.text;
    ImpairmentSpec back;
    ASSERT_TRUE(parseImpairmentSpec(formatImpairmentSpec(s), &back, &error)) << formatImpairmentSpec(s);
    EXPECT_EQ(formatImpairmentSpec(back), formatImpairmentSpec(s));
    EXPECT_EQ(back.settings.*(g.field), g.value);
  }
  ImpairmentSpec silent;
  ASSERT_TRUE(parseImpairmentSpec("silence=0", &silent, &error));
  EXPECT_EQ(silent.settings.silenceAfterMs, 0);
  ASSERT_TRUE(parseImpairmentSpec("", &silent, &error));
  EXPECT_FALSE(silent.settings.any());

  const char* bads[] = {"loss=101%", "loss=2.00001%", "loss=-1%", "loss=", "loss=.5%", "loss=1.%", "dir=sideways",
                        "delay=5min", "mtu=70000", "seed=x", "color=red", "loss", "loss=1%,loss=2%", "loss=1%,,dup=1%"};
  for (const char* bad : bads) {
    ImpairmentSpec s = spec;
    EXPECT_FALSE(parseImpairmentSpec(bad, &s, &error)) << bad;
    EXPECT_EQ(formatImpairmentSpec(s), formatImpairmentSpec(spec)) << bad << ": left unchanged";
  }
}

TEST(ImpairmentDrawTest, ThresholdsCoverExactlyTheirShareOfDraws) {
  EXPECT_FALSE(impairmentHit(0, 0));
  EXPECT_TRUE(impairmentHit(UINT64_MAX, kImpairmentPpmScale));
  // 50 %: the lower half of the outputs.
  EXPECT_TRUE(impairmentHit((uint64_t{1} << 63) - 1, 500000));
  EXPECT_FALSE(impairmentHit(uint64_t{1} << 63, 500000));
  EXPECT_EQ(impairmentPick(0, 3), 0u);
  EXPECT_EQ(impairmentPick(UINT64_MAX, 3), 2u);
}

}  // namespace
}  // namespace krv::impairment
