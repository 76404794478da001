#include "testing/impairment/impairment_model.h"

#include <utility>

namespace krv::testing {

// Seeds of the two directions' streams.
uint64_t ImpairmentModel::laneSeed(uint64_t seed, int direction) {
  uint64_t z = seed + 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(direction + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

bool ImpairmentModel::below(uint64_t raw, uint32_t ppm) {
  if (ppm == 0) return false;
  if (ppm >= 1000000) return true;
  // threshold = ppm / 10^6 of 2^64, in integers.
  const unsigned __int128 threshold = (static_cast<unsigned __int128>(ppm) << 64) / 1000000u;
  return raw < static_cast<uint64_t>(threshold);
}

ImpairmentModel::ImpairmentModel(uint64_t seed, const ImpairmentProfile& up, const ImpairmentProfile& down)
    : seed_(seed) {
  lanes_[Up].profile = up;
  lanes_[Down].profile = down;
  lanes_[Up].rng.seed(laneSeed(seed, Up));
  lanes_[Down].rng.seed(laneSeed(seed, Down));
}

void ImpairmentModel::setProfile(Direction d, const ImpairmentProfile& profile) {
  std::lock_guard<std::mutex> g(mu_);
  lanes_[d].profile = profile;
}

void ImpairmentModel::setSilent(Direction d, bool silent) {
  std::lock_guard<std::mutex> g(mu_);
  lanes_[d].profile.silent = silent;
}

ImpairmentCounters ImpairmentModel::counters(Direction d) {
  std::lock_guard<std::mutex> g(mu_);
  return lanes_[d].counters;
}

void ImpairmentModel::release(Lane& lane, uint64_t nowMs, bool all, std::vector<Packet>& out) {
  for (size_t i = 0; i < lane.held.size();) {
    Held& h = lane.held[i];
    const bool delayedDue = h.behind == 0 && h.dueMs <= nowMs;
    const bool holdDue = h.behind != 0 && h.holdUntilMs <= nowMs;
    if (all || delayedDue || holdDue) {
      out.push_back(std::move(h.packet));
      ++lane.counters.delivered;
      lane.held.erase(lane.held.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
}

void ImpairmentModel::submit(Direction d, Packet packet, uint64_t nowMs, const Sink& sink) {
  std::vector<Packet> out;
  {
    std::lock_guard<std::mutex> g(mu_);
    Lane& lane = lanes_[d];
    const ImpairmentProfile& p = lane.profile;
    ++lane.counters.submitted;
    // Every packet draws the same number of outputs, whatever happens to it,
    // so one decision never shifts the draws of the next packet.
    const uint64_t rLoss = lane.rng(), rReorder = lane.rng(), rBehind = lane.rng(), rDup = lane.rng(),
                   rTrunc = lane.rng(), rTruncLen = lane.rng(), rCorrupt = lane.rng(), rCorruptAt = lane.rng(),
                   rJitter = lane.rng();
    // A packet passing releases the reordered packets it was to overtake.
    for (Held& h : lane.held) {
      if (h.behind != 0) --h.behind;
    }
    bool keep = true;
    if (p.silent) {
      ++lane.counters.silenced;
      keep = false;
    } else if (p.mtu != 0 && packet.size() > p.mtu) {
      ++lane.counters.tooLarge;
      keep = false;
    } else if (below(rLoss, p.lossPpm)) {
      ++lane.counters.lost;
      keep = false;
    }
    if (keep) {
      if (below(rTrunc, p.truncatePpm) && packet.size() > 1) {
        packet.resize(1 + rTruncLen % (packet.size() - 1));
        ++lane.counters.truncated;
      }
      if (below(rCorrupt, p.corruptPpm) && !packet.empty()) {
        packet[rCorruptAt % packet.size()] ^= 0xFF;
        ++lane.counters.corrupted;
      }
      const uint64_t due = nowMs + p.delayMs + (p.jitterMs != 0 ? rJitter % p.jitterMs : 0);
      const bool dup = below(rDup, p.duplicatePpm);
      if (dup) ++lane.counters.duplicated;
      if (below(rReorder, p.reorderPpm)) {
        ++lane.counters.reordered;
        lane.held.push_back(Held{packet, due, static_cast<uint32_t>(1 + rBehind % 3), nowMs + p.holdLimitMs});
      } else if (due > nowMs) {
        lane.held.push_back(Held{packet, due, 0, 0});
      } else {
        out.push_back(packet);
        ++lane.counters.delivered;
      }
      if (dup) {
        if (due > nowMs) {
          lane.held.push_back(Held{std::move(packet), due, 0, 0});
        } else {
          out.push_back(std::move(packet));
          ++lane.counters.delivered;
        }
      }
    }
    release(lane, nowMs, false, out);
  }
  for (Packet& pk : out) sink(std::move(pk));
}

void ImpairmentModel::poll(Direction d, uint64_t nowMs, const Sink& sink) {
  std::vector<Packet> out;
  {
    std::lock_guard<std::mutex> g(mu_);
    release(lanes_[d], nowMs, false, out);
  }
  for (Packet& pk : out) sink(std::move(pk));
}

void ImpairmentModel::flush(Direction d, const Sink& sink) {
  std::vector<Packet> out;
  {
    std::lock_guard<std::mutex> g(mu_);
    release(lanes_[d], 0, true, out);
  }
  for (Packet& pk : out) sink(std::move(pk));
}

}  // namespace krv::testing
