#include "testing/journey/journey_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace krv::testing {
namespace {

const std::vector<JourneyActionWeight> kActions = {{"start", 5}, {"stop", 3}, {"never", 0}, {"kill", 1}};

bool holds(const std::vector<JourneyStep>& steps, const std::string& action) {
  return std::any_of(steps.begin(), steps.end(), [&](const JourneyStep& s) { return s.action == action; });
}

TEST(JourneyWalkTest, ASeedGivesTheSameWalkEveryTimeAndNeverAnActionOfNoWeight) {
  const std::vector<JourneyStep> walk = journeyWalk(42, 200, kActions);
  ASSERT_EQ(walk.size(), 200u);
  EXPECT_EQ(journeyText(journeyWalk(42, 200, kActions)), journeyText(walk));
  EXPECT_NE(journeyText(journeyWalk(43, 200, kActions)), journeyText(walk));
  EXPECT_FALSE(holds(walk, "never"));
  EXPECT_TRUE(holds(walk, "start") && holds(walk, "stop") && holds(walk, "kill"));
  // A longer walk from the same seed begins as the shorter one.
  const std::vector<JourneyStep> longer = journeyWalk(42, 300, kActions);
  EXPECT_EQ(journeyText(std::vector<JourneyStep>(longer.begin(), longer.begin() + 200)), journeyText(walk));
}

TEST(JourneyWalkTest, AWalkWrittenOutReplaysExactly) {
  const std::vector<JourneyStep> walk = journeyWalk(7, 25, kActions);
  std::vector<JourneyStep> parsed;
  ASSERT_TRUE(parseJourneyText(journeyText(walk), &parsed));
  EXPECT_EQ(journeyText(parsed), journeyText(walk));
  ASSERT_TRUE(parseJourneyText("switch-profile:18446744073709551615", &parsed));
  EXPECT_EQ(parsed[0].seed, UINT64_MAX);
}

TEST(JourneyWalkTest, TextThatIsNoWalkIsRefused) {
  for (const char* text : {"", "start", "start:", ":12", "start:1,", "start:1x", "start:-1",
                           "start:18446744073709551616", "start:1,,stop:2"}) {
    std::vector<JourneyStep> parsed;
    EXPECT_FALSE(parseJourneyText(text, &parsed)) << text;
  }
}

// A fault that needs two steps in order, with others around them.
bool needsStartThenKill(const std::vector<JourneyStep>& steps) {
  bool started = false;
  for (const JourneyStep& s : steps) {
    if (s.action == "start") started = true;
    if (s.action == "kill" && started) return true;
  }
  return false;
}

TEST(JourneyWalkTest, AFailingWalkIsShortenedToTheStepsThatMakeItFail) {
  std::vector<JourneyStep> walk;
  for (const char* a : {"stop", "lookups", "start", "stop", "transfer", "lookups", "kill", "stop", "transfer"}) {
    walk.push_back({a, walk.size()});
  }
  ASSERT_TRUE(needsStartThenKill(walk));
  size_t runs = 0;
  const std::vector<JourneyStep> shortest = shortenJourney(walk, needsStartThenKill, 100, &runs);
  EXPECT_EQ(journeyNames(shortest), "start kill");
  // Each walk is played once: a walk played before passed, and a play of
  // the real programs costs minutes. (Shrinking chunks meet a walk again:
  // from "start lookups kill", both halves and then each single step.)
  const std::vector<JourneyStep> three = {{"start", 1}, {"lookups", 2}, {"kill", 3}};
  for (const std::vector<JourneyStep>& failing : {walk, three}) {
    std::set<std::string> played;
    size_t plays = 0;
    size_t counted = 0;
    const std::vector<JourneyStep> shorter = shortenJourney(
        failing,
        [&](const std::vector<JourneyStep>& candidate) {
          ++plays;
          EXPECT_TRUE(played.insert(journeyText(candidate)).second) << "played again: " << journeyNames(candidate);
          return needsStartThenKill(candidate);
        },
        100, &counted);
    EXPECT_EQ(journeyNames(shorter), "start kill");
    EXPECT_EQ(plays, counted);
  }
  // The steps keep their own seeds.
  EXPECT_EQ(shortest[0].seed, 2u);
  EXPECT_EQ(shortest[1].seed, 6u);
  EXPECT_GT(runs, 0u);
  EXPECT_LE(runs, 100u);
}

TEST(JourneyWalkTest, ShorteningStopsAtItsBoundWithAWalkThatStillFails) {
  const std::vector<JourneyStep> walk = journeyWalk(3, 60, kActions);
  ASSERT_TRUE(needsStartThenKill(walk));
  for (const size_t bound : {0u, 1u, 3u, 7u}) {
    size_t runs = 0;
    size_t calls = 0;
    const std::vector<JourneyStep> shorter = shortenJourney(
        walk,
        [&](const std::vector<JourneyStep>& candidate) {
          ++calls;
          return needsStartThenKill(candidate);
        },
        bound, &runs);
    EXPECT_EQ(calls, runs);
    EXPECT_LE(runs, bound);
    EXPECT_TRUE(needsStartThenKill(shorter)) << journeyNames(shorter);
    EXPECT_LE(shorter.size(), walk.size());
  }
  // A walk that fails only whole stays whole.
  const auto whole = [&](const std::vector<JourneyStep>& candidate) { return candidate.size() == walk.size(); };
  EXPECT_EQ(shortenJourney(walk, whole, 1000).size(), walk.size());
}

}  // namespace
}  // namespace krv::testing
