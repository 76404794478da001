// The machinery of a seeded journey walk, apart from the bed it drives: the
// weighted choice of actions from a seed, the steps of a walk as text that
// replays them, and the shortening of a failing walk (steps dropped while
// it still fails). The end-to-end journey tester plays the walks on the
// real programs; this part knows nothing of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace krv::testing {

// One step of a walk: the action's name and the seed of its own choices
// (sizes, which side), so that a step does the same when it is replayed in
// a shorter walk.
struct JourneyStep {
  std::string action;
  uint64_t seed = 0;
};

// An action the walk may take, with its weight among all of them.
struct JourneyActionWeight {
  std::string name;
  unsigned weight = 1;
};

// `count` steps chosen from the seed by weight: the same seed always gives
// the same walk.
std::vector<JourneyStep> journeyWalk(uint64_t seed, size_t count, const std::vector<JourneyActionWeight>& actions);

// The actions' names in order, separated by spaces.
std::string journeyNames(const std::vector<JourneyStep>& steps);

// A walk written out so that it replays exactly: "name:seed,name:seed,...".
std::string journeyText(const std::vector<JourneyStep>& steps);
// The walk of journeyText; false when the text is not of that form.
bool parseJourneyText(const std::string& text, std::vector<JourneyStep>* steps);

// Shortens a failing walk by delta debugging: removes ever smaller runs of
// steps, keeping each removal after which `stillFails` holds (the walk
// played again from the start still fails the same way), never plays one
// walk twice, and gives up after `maxRuns` plays. The walk it returns still fails (the input, when
// nothing could be dropped); *runs: the plays made.
std::vector<JourneyStep> shortenJourney(std::vector<JourneyStep> failing,
                                        const std::function<bool(const std::vector<JourneyStep>&)>& stillFails,
                                        size_t maxRuns, size_t* runs = nullptr);

}  // namespace krv::testing
