#include "testing/journey/journey_walk.h"

#include <algorithm>
#include <random>
#include <set>
#include <sstream>

namespace krv::testing {

std::vector<JourneyStep> journeyWalk(uint64_t seed, size_t count, const std::vector<JourneyActionWeight>& actions) {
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

std::string journeyNames(const std::vector<JourneyStep>& steps) {
  std::string out;
  for (const JourneyStep& step : steps) out += (out.empty() ? "" : " ") + step.action;
  return out;
}

std::string journeyText(const std::vector<JourneyStep>& steps) {
  std::string out;
  for (const JourneyStep& step : steps) out += (out.empty() ? "" : ",") + step.action + ":" + std::to_string(step.seed);
  return out;
}

bool parseJourneyText(const std::string& text, std::vector<JourneyStep>* steps) {
  steps->clear();
  if (text.empty() || text.back() == ',') return false;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    const size_t colon = item.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == item.size() || colon + 21 < item.size()) return false;
    JourneyStep step{item.substr(0, colon), 0};
    for (size_t i = colon + 1; i < item.size(); ++i) {
      const uint64_t digit = static_cast<uint64_t>(item[i] - '0');
      if (item[i] < '0' || item[i] > '9' || step.seed > (UINT64_MAX - digit) / 10) return false;
      step.seed = step.seed * 10 + digit;
    }
    steps->push_back(step);
  }
  return !steps->empty();
}

std::vector<JourneyStep> shortenJourney(std::vector<JourneyStep> failing,
                                        const std::function<bool(const std::vector<JourneyStep>&)>& stillFails,
                                        size_t maxRuns, size_t* runs) {
  size_t played = 0;
  size_t parts = 2;
  std::set<std::string> tried;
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
      // A walk already played passed (it would have been kept): the
      // shrinking chunks meet some walks again, and a play costs minutes.
      if (candidate.empty() || !tried.insert(journeyText(candidate)).second) continue;
      ++played;
      if (stillFails(candidate)) {
        failing = std::move(candidate);
        dropped = true;
        break;
      }
    }
    if (dropped) {
      parts = std::max<size_t>(2, parts - 1);
    } else if (chunk == 1) {
      break;  // no single step can go
    } else {
      parts = std::min(failing.size(), parts * 2);
    }
  }
  if (runs) *runs = played;
  return failing;
}

}  // namespace krv::testing
