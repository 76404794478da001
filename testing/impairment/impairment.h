// Seeded impairment of the datagrams that cross one direction of a test link:
// loss, reordering (a datagram held behind the next 1 to 3), duplication,
// delay with jitter, a drop above an MTU, truncation, a flipped check byte
// and silence (every datagram dropped from a moment on). Test harnesses put
// one ImpairedLink on each direction they impair (the test gateway does, and
// so can a TUN harness).
//
// The same seed, the same settings and the same datagrams offered at the same
// times give the same decisions. Every decision is a raw std::mt19937_64
// output compared against an integer threshold (a rate in parts per million),
// because the standard library's distributions may differ between library
// versions. Each offered datagram takes the same number of draws whatever
// the settings, so turning one impairment on does not change the decisions
// of another.
//
// Not thread-safe: the owner calls it from one thread. Test-only.
#pragma once

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace krv::impairment {

constexpr uint32_t kImpairmentPpmScale = 1'000'000;  // a rate of 100 %
constexpr uint64_t kImpairmentNever = UINT64_MAX;

// What one direction suffers. Rates in parts per million of the datagrams
// offered (2 % is 20000).
struct ImpairmentSettings {
  uint32_t lossPpm = 0;
  uint32_t reorderPpm = 0;    // the datagram is held behind the next 1 to 3
  uint32_t duplicatePpm = 0;  // a second copy follows the first
  uint32_t truncatePpm = 0;   // cut to a length from 1 to its length - 1
  uint32_t corruptPpm = 0;    // one byte of the frame check (offset 18 or 19) flipped;
                              // the last byte of a datagram shorter than 20
  uint32_t delayMs = 0;
  uint32_t jitterMs = 0;      // the delay varies by up to this much either way
  uint32_t mtu = 0;           // datagrams longer than this are dropped; 0: no limit
  int64_t silenceAfterMs = -1;  // from the moment the settings are applied; -1: none

  bool any() const;
};

enum class ImpairmentDirection : uint8_t { kInbound, kOutbound, kBoth };

struct ImpairmentSpec {
  ImpairmentDirection direction = ImpairmentDirection::kBoth;
  ImpairmentSettings settings;
  uint64_t seed = 1;
};

// Parses the text form, comma-separated key=value pairs in any order:
//   dir=in|out|both  loss=2%  reorder=2%  dup=0.5%  trunc=1%  corrupt=1%
//   delay=5ms  jitter=2ms  mtu=1400  silence=500ms  seed=7
// Rates are percentages with up to four decimals (the % sign may be left
// out) and at most 100; times are milliseconds ("5" or "5ms") or seconds
// ("2s"). An empty text is no impairment. False with a message for an
// unknown key, a key given twice or a bad value; *out is then unchanged.
bool parseImpairmentSpec(std::string_view text, ImpairmentSpec* out, std::string* error);
// The text form of a spec (what parseImpairmentSpec reads back).
std::string formatImpairmentSpec(const ImpairmentSpec& spec);

struct ImpairmentCounters {
  uint64_t offered = 0;
  uint64_t released = 0;  // datagrams handed back by takeDue, copies included
  uint64_t lost = 0;
  uint64_t droppedMtu = 0;
  uint64_t droppedSilence = 0;
  uint64_t reordered = 0;
  uint64_t duplicated = 0;
  uint64_t truncated = 0;
  uint64_t corrupted = 0;
};

// A datagram on its way through the link, with the owner's value that
// travels with it (which peer, which socket...).
struct ImpairedDatagram {
  std::vector<uint8_t> bytes;
  uint64_t context = 0;
  uint64_t dueMs = 0;
};

class ImpairedLink {
 public:
  // A reordered datagram waits at most this long for the datagrams it is
  // held behind; then it goes on its own, so reordering never loses one.
  static constexpr uint64_t kReorderHoldMaxMs = 50;

  ImpairedLink() = default;
  ImpairedLink(const ImpairmentSettings& settings, uint64_t seed, uint64_t nowMs);

  // New settings and a fresh generator from the seed; the datagrams already
  // on their way keep their release times. Silence counts from nowMs.
  void configure(const ImpairmentSettings& settings, uint64_t seed, uint64_t nowMs);
  // Every datagram offered at or after atMs is dropped; kImpairmentNever ends
  // the silence.
  void setSilenceFrom(uint64_t atMs) { silenceFromMs_ = atMs; }
  bool silentAt(uint64_t nowMs) const { return nowMs >= silenceFromMs_; }
  uint64_t silenceFromMs() const { return silenceFromMs_; }

  // Offers a datagram at nowMs. What survives waits in the link until its
  // release time.
  void offer(std::vector<uint8_t> bytes, uint64_t context, uint64_t nowMs);
  // Appends the datagrams due at nowMs to *out, in release order.
  void takeDue(uint64_t nowMs, std::vector<ImpairedDatagram>* out);
  // When the next datagram is due; kImpairmentNever when none waits.
  uint64_t nextDueMs() const;

  const ImpairmentSettings& settings() const { return settings_; }
  const ImpairmentCounters& counters() const { return counters_; }

 private:
  struct Held {
    ImpairedDatagram datagram;
    uint32_t behind;      // datagrams still to pass before it
    uint64_t latestMs;    // when it goes on its own
  };

  uint64_t releaseTime(uint64_t nowMs, uint64_t jitterDraw);
  void enqueue(ImpairedDatagram datagram);
  void releaseHeldAfterPassing();

  ImpairmentSettings settings_;
  std::mt19937_64 rng_;
  uint64_t silenceFromMs_ = kImpairmentNever;
  uint64_t lastDueMs_ = 0;
  std::deque<ImpairedDatagram> queue_;  // release times never decrease
  std::vector<Held> held_;
  ImpairmentCounters counters_;
};

// True for a raw 64-bit draw that falls under the rate (parts per million).
bool impairmentHit(uint64_t draw, uint32_t ppm);
// A draw mapped onto 0 .. n - 1 (n > 0).
uint64_t impairmentPick(uint64_t draw, uint64_t n);

}  // namespace krv::impairment
