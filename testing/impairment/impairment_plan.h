// The text form of an impairment (the test gateway's --impair option and
// its control socket's "impair" command), and the one impairment the model
// of impairment_model.h leaves to its users: a flipped byte of a tunnel
// frame's check, which a receiver must always catch (a flipped byte
// elsewhere can pass a Fletcher check: 0x00 and 0xFF weigh the same).
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "testing/impairment/impairment_model.h"

namespace krv::testing {

constexpr uint32_t kImpairmentPpmScale = 1'000'000;  // a rate of 100 %

// Which directions a plan impairs: up is toward the server (what the test
// gateway receives), down toward the device (what it sends).
enum class ImpairmentSides : uint8_t { kUp, kDown, kBoth };

struct ImpairmentPlan {
  ImpairmentSides sides = ImpairmentSides::kBoth;
  ImpairmentProfile profile;    // for each impaired side
  uint32_t checkFlipPpm = 0;    // frames whose check gets a flipped byte
  int64_t silenceAfterMs = -1;  // everything down is dropped from this long after the plan applies; -1: never
  uint64_t seed = 1;

  bool impairs() const;  // anything at all
};

// Parses comma-separated key=value pairs in any order:
//   dir=up|in|down|out|both  loss=2%  reorder=2%  dup=0.5%  trunc=1%  corrupt=1%  flipcheck=1%
//   delay=5ms  jitter=2ms  hold=20ms  mtu=1400  silence=500ms  seed=7
// Rates are percentages with up to four decimals (the % sign may be left
// out), at most 100; times are milliseconds ("5", "5ms") or seconds ("2s").
// "corrupt" flips one byte anywhere, "flipcheck" one byte of the frame check.
// An empty text impairs nothing. False with a message for an unknown key, a
// key given twice or a bad value; *out is then unchanged.
bool parseImpairmentPlan(std::string_view text, ImpairmentPlan* out, std::string* error);
// The text form again (parseImpairmentPlan reads it back to the same plan).
std::string formatImpairmentPlan(const ImpairmentPlan& plan);

// Flips byte 18 or 19 (the check) of a datagram of 20 bytes or more at a
// rate, deterministically for a seed: two raw generator outputs per
// datagram, whatever happens to it.
class CheckByteFlipper {
 public:
  CheckByteFlipper(uint32_t ppm = 0, uint64_t seed = 1) : ppm_(ppm), rng_(seed) {}
  // True when it flipped a byte.
  bool apply(std::vector<uint8_t>& datagram);
  uint64_t flipped() const { return flipped_; }

 private:
  uint32_t ppm_;
  std::mt19937_64 rng_;
  uint64_t flipped_ = 0;
};

}  // namespace krv::testing
