// The machinery of a seeded journey walk, apart from the bed it drives: the
// weighted choice of actions from a seed, the steps of a walk, and the
// shortening of a failing walk (steps dropped while it still fails). The
// end-to-end journey tester plays the walks on the real programs; this
// part knows nothing of them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace krv::e2e {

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
inline std::vector<JourneyStep> journeyWalk(uint64_t seed, size_t count,
                                            const std::vector<JourneyActionWeight>& actions) {
  std::mt19937_64 generator(seed);
  std::vector<unsigned> weights;
  for (const JourneyActionWeight& a : actions) weights.push_back(a.weight);
  std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
  std::vector<JourneyStep> steps;
  for (size_t i = 0; i < count && !actions.empty(); ++i) {
    const size_t chosen = pick(generator);
    steps.push_back({actions[chosen].name, generator()});
  }
  return steps;
}

// The actions' names in order, separated by `separator`.
inline std::string journeyNames(const std::vector<JourneyStep>& steps, const char* separator = " ") {
  std::string out;
  for (const JourneyStep& step : steps) out += (out.empty() ? "" : separator) + step.action;
  return out;
}

// A walk written out so that it replays exactly: "name:seed,name:seed,...".
inline std::string journeyText(const std::vector<JourneyStep>& steps) {
  std::string out;
  for (const JourneyStep& step : steps) out += (out.empty() ? "" : ",") + step.action + ":" + std::to_string(step.seed);
  return out;
}

// The walk of journeyText; false when the text is not of that form.
inline bool parseJourneyText(const std::string& text, std::vector<JourneyStep>* steps) {
  steps->clear();
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    const size_t colon = item.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == item.size()) return false;
    JourneyStep step{item.substr(0, colon), 0};
    for (size_t i = colon + 1; i < item.size(); ++i) {
      if (item[i] < '0' || item[i] > '9') return false;
      step.seed = step.seed * 10 + static_cast<uint64_t>(item[i] - '0');
    }
    steps->push_back(step);
  }
  return !steps->empty();
}

// Shortens a failing walk by delta debugging: removes ever smaller runs of
// steps, keeping each removal after which `stillFails` holds (the walk
// played again from the start still fails the same way), and gives up
// after `maxRuns` plays. The walk it returns still fails (the input, when
// nothing could be dropped); *runs: the plays made.
inline std::vector<JourneyStep> shortenJourney(std::vector<JourneyStep> failing,
                                               const std::function<bool(const std::vector<JourneyStep>&)>& stillFails,
                                               size_t maxRuns, size_t* runs = nullptr) {
  size_t played = 0;
  size_t parts = 2;
  while (failing.size() > 1 && played < maxRuns) {
    const size_t chunk = (failing.size() + parts - 1) / parts;
    bool dropped = false;
    // From the end first: the steps after the one that failed matter least.
    for (size_t part = (failing.size() + chunk - 1) / chunk; part-- > 0 && played < maxRuns;) {
      const size_t begin = part * chunk;
      std::vector<JourneyStep> candidate;
      for (size_t i = 0; i < failing.size(); ++i) {
        if (i < begin || i >= begin + chunk) candidate.push_back(failing[i]);
      }
      if (candidate.empty()) continue;
      ++played;
      if (stillFails(candidate)) {
        failing = std::move(candidate);
        dropped = true;
        break;
      }
    }
    if (dropped) {
      parts = parts > 2 ? parts - 1 : 2;
    } else if (chunk == 1) {
      break;  // no single step can go
    } else {
      parts = std::min(failing.size(), parts * 2);
    }
  }
  if (runs) *runs = played;
  return failing;
}

}  // namespace krv::e2e
