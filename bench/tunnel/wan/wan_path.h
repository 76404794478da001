// The path model of the WAN relay (wan_relay.h): what a long, lossy path
// does to the datagrams of one direction, deterministically for a seed.
// Each datagram is lost or not (one raw draw of the direction's generator
// against the loss rate, as the bed's impairment model decides) and, when
// kept, leaves at its arrival plus the delay plus 0 to jitter - 1 more (a
// second draw). Datagrams leave in the order of their departure times and
// in arrival order among equal ones: without jitter, in arrival order.
//
// Times are microseconds of the caller's clock, so the model runs as well on
// a test's made-up times as on the relay's monotonic clock. Bench-only: a
// test peer of the tunnel benchmark, never linked into a shipped program.
// Not thread-safe: each direction belongs to one thread.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace krv::bench {

struct WanPathProfile {
  uint64_t delayUs = 0;   // every datagram waits this long...
  uint64_t jitterUs = 0;  // ...plus 0 to jitterUs - 1 more
  uint32_t lossPpm = 0;   // parts per million lost
};

// The two directions of a path: up from the client to the server, down back.
enum class WanDirection : int { kUp = 0, kDown = 1 };

// One direction's fate of each datagram.
class WanPathLane {
 public:
  WanPathLane(const WanPathProfile& profile, uint64_t seed, WanDirection direction);

  // A datagram arriving at `arrivalUs`: false when the path loses it, else
  // true with its departure time in *dueUs. Two draws per datagram, whatever
  // its fate, so one datagram's fate never shifts the next one's draws.
  bool admit(uint64_t arrivalUs, uint64_t* dueUs);

  const WanPathProfile& profile() const { return profile_; }
  uint64_t admitted() const { return admitted_; }
  uint64_t lost() const { return lost_; }

 private:
  WanPathProfile profile_;
  std::mt19937_64 rng_;
  uint64_t admitted_ = 0;
  uint64_t lost_ = 0;
};

// The datagrams of one direction waiting for their departure time: a
// binary heap on (departure, arrival order). The relay keeps the bytes in
// slots of its own; an entry names its slot and the peer it belongs to.
class WanDepartures {
 public:
  struct Entry {
    uint64_t dueUs;
    uint64_t order;   // arrival order
    uint32_t slot;
    uint32_t length;
    void* peer;
  };

  void push(uint64_t dueUs, uint32_t slot, uint32_t length, void* peer);
  bool empty() const { return heap_.empty(); }
  size_t size() const { return heap_.size(); }
  // The earliest departure waiting; UINT64_MAX when none waits.
  uint64_t nextDueUs() const { return heap_.empty() ? UINT64_MAX : heap_.front().dueUs; }
  // Takes the next entry due by `nowUs`; false when none is due.
  bool popDue(uint64_t nowUs, Entry* out);

 private:
  std::vector<Entry> heap_;
  uint64_t nextOrder_ = 0;
};

}  // namespace krv::bench
