#include "bench/tunnel/wan/wan_path.h"

#include <algorithm>

#include "testing/impairment/impairment_model.h"

namespace krv::bench {

using krv::testing::ImpairmentModel;

WanPathLane::WanPathLane(const WanPathProfile& profile, uint64_t seed, WanDirection direction)
    : profile_(profile), rng_(ImpairmentModel::laneSeed(seed, static_cast<int>(direction))) {}

bool WanPathLane::admit(uint64_t arrivalUs, uint64_t* dueUs) {
  const uint64_t rLoss = rng_(), rJitter = rng_();
  if (ImpairmentModel::below(rLoss, profile_.lossPpm)) {
    ++lost_;
    return false;
  }
  ++admitted_;
  *dueUs = arrivalUs + profile_.delayUs + (profile_.jitterUs ? rJitter % profile_.jitterUs : 0);
  return true;
}

namespace {
// The heap's order: the earliest departure on top, then the earliest arrival.
bool later(const WanDepartures::Entry& a, const WanDepartures::Entry& b) {
  return a.dueUs != b.dueUs ? a.dueUs > b.dueUs : a.order > b.order;
}
}  // namespace

void WanDepartures::push(uint64_t dueUs, uint32_t slot, uint32_t length, void* peer) {
  heap_.push_back({dueUs, nextOrder_++, slot, length, peer});
  std::push_heap(heap_.begin(), heap_.end(), later);
}

bool WanDepartures::popDue(uint64_t nowUs, Entry* out) {
  if (heap_.empty() || heap_.front().dueUs > nowUs) return false;
  std::pop_heap(heap_.begin(), heap_.end(), later);
  *out = heap_.back();
  heap_.pop_back();
  return true;
}

}  // namespace krv::bench
