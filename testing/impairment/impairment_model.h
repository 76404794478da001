// The seeded impairment model of the test bed: what a lossy, reordering
// network does to packets, deterministically for a given seed.
//
// Each direction has its own profile and its own std::mt19937_64 stream
// (derived from the seed and the direction), so what happens to one
// direction's packets depends only on the seed and that direction's packet
// sequence. Every decision compares one raw 64-bit output of the generator
// with an integer threshold (a probability in parts per million scaled to
// 2^64), so no floating point enters. Per direction: loss; reordering (the
// packet is held back behind the next 1 to 3 packets of its direction, or
// until it has waited `holdLimitMs`); duplication; delay with jitter; a drop
// of packets above an MTU; truncation to a random shorter length; one
// flipped byte; and silence (everything dropped while it is on).
//
// Used by the TUN harness of the TCP endpoint tests and by the test
// gateway. Test-only: never linked into a shipped program. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <vector>

namespace krv::testing {

struct ImpairmentProfile {
  uint32_t lossPpm = 0;
  uint32_t reorderPpm = 0;
  uint32_t duplicatePpm = 0;
  uint32_t truncatePpm = 0;
  uint32_t corruptPpm = 0;
  uint32_t delayMs = 0;       // every packet waits this long...
  uint32_t jitterMs = 0;      // ...plus 0 to jitterMs - 1 more
  uint32_t mtu = 0;           // packets longer than this are dropped (0: no limit)
  uint32_t holdLimitMs = 20;  // a reordered packet waits at most this long
  bool silent = false;
};

struct ImpairmentCounters {
  uint64_t submitted = 0;
  uint64_t delivered = 0;
  uint64_t lost = 0;
  uint64_t reordered = 0;
  uint64_t duplicated = 0;
  uint64_t truncated = 0;
  uint64_t corrupted = 0;
  uint64_t tooLarge = 0;
  uint64_t silenced = 0;
};

class ImpairmentModel {
 public:
  enum Direction { Up = 0, Down = 1 };
  using Packet = std::vector<uint8_t>;
  // Receives the packets that leave the model, in order.
  using Sink = std::function<void(Packet&& packet)>;

  ImpairmentModel(uint64_t seed, const ImpairmentProfile& up, const ImpairmentProfile& down);

  uint64_t seed() const { return seed_; }
  void setProfile(Direction d, const ImpairmentProfile& profile);
  void setSilent(Direction d, bool silent);

  // One packet enters the direction at `nowMs`; what is due leaves through `sink`.
  void submit(Direction d, Packet packet, uint64_t nowMs, const Sink& sink);
  // Releases what has become due by `nowMs` (delayed and held packets).
  void poll(Direction d, uint64_t nowMs, const Sink& sink);
  // Releases everything still held, whatever its time.
  void flush(Direction d, const Sink& sink);

  ImpairmentCounters counters(Direction d);

  // Whether a raw output falls under a probability in parts per million.
  static bool below(uint64_t raw, uint32_t ppm);
  // The seed of one direction's stream (0 up, 1 down), mixed from the seed.
  static uint64_t laneSeed(uint64_t seed, int direction);

 private:
  struct Held {
    Packet packet;
    uint64_t dueMs;       // delayed: when it may leave
    uint32_t behind;      // reordered: packets still to let pass first (0: none)
    uint64_t holdUntilMs; // reordered: leaves at the latest then
  };
  struct Lane {
    ImpairmentProfile profile;
    std::mt19937_64 rng;
    std::vector<Held> held;  // in arrival order
    ImpairmentCounters counters;
  };

  void release(Lane& lane, uint64_t nowMs, bool all, std::vector<Packet>& out);

  const uint64_t seed_;
  std::mutex mu_;
  Lane lanes_[2];
};

}  // namespace krv::testing
