#ifndef KRV_TESTING_ONLY
#error "the impairment model is test code: only testing/ and tests/ build it"
#endif

#include "testing/impairment/impairment.h"

#include <algorithm>
#include <charconv>

namespace krv::impairment {
namespace {

// The draws every offered datagram takes, in this order.
enum ImpairmentDraw : size_t {
  kDrawLoss,
  kDrawReorder,
  kDrawReorderDepth,
  kDrawDuplicate,
  kDrawTruncate,
  kDrawTruncateLength,
  kDrawCorrupt,
  kDrawCorruptByte,
  kDrawJitter,
  kDrawCount,
};

constexpr size_t kCheckOffset = 18;  // the frame check of a tunnel frame (two bytes)

// --- the text form -----------------------------------------------------------------

bool specFail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

bool specParseUnsigned(std::string_view text, uint64_t* out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// "2", "2%", "0.5%", "12.3456%": a percentage with up to four decimals, as ppm.
bool specParseRate(std::string_view text, uint32_t* ppm) {
  if (!text.empty() && text.back() == '%') text.remove_suffix(1);
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  uint64_t units = 0;
  if (!specParseUnsigned(whole, &units) || units > 100) return false;
  if (point != std::string_view::npos && (fraction.empty() || fraction.size() > 4)) return false;
  uint64_t fractionUnits = 0;
  if (!fraction.empty()) {
    if (!specParseUnsigned(fraction, &fractionUnits)) return false;
    for (size_t i = fraction.size(); i < 4; ++i) fractionUnits *= 10;
  }
  const uint64_t value = units * 10000 + fractionUnits;
  if (value > kImpairmentPpmScale) return false;
  *ppm = static_cast<uint32_t>(value);
  return true;
}

// "5", "5ms", "2s": milliseconds.
bool specParseMs(std::string_view text, uint64_t* ms) {
  uint64_t scale = 1;
  if (text.size() > 2 && text.substr(text.size() - 2) == "ms") {
    text.remove_suffix(2);
  } else if (text.size() > 1 && text.back() == 's') {
    text.remove_suffix(1);
    scale = 1000;
  }
  uint64_t value = 0;
  if (!specParseUnsigned(text, &value) || value > UINT32_MAX / scale) return false;
  *ms = value * scale;
  return true;
}

std::string specFormatRate(uint32_t ppm) {
  std::string text = std::to_string(ppm / 10000);
  if (const uint32_t fraction = ppm % 10000) {
    std::string digits = std::to_string(fraction);
    digits.insert(0, 4 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + "%";
}

}  // namespace

bool ImpairmentSettings::any() const {
  return lossPpm || reorderPpm || duplicatePpm || truncatePpm || corruptPpm || delayMs || jitterMs || mtu ||
         silenceAfterMs >= 0;
}

bool parseImpairmentSpec(std::string_view text, ImpairmentSpec* out, std::string* error) {
  ImpairmentSpec spec;
  std::vector<std::string_view> seen;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view pair = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const size_t equals = pair.find('=');
    if (equals == std::string_view::npos) return specFail(error, "impairment: '" + std::string(pair) + "' is no key=value");
    const std::string_view key = pair.substr(0, equals);
    const std::string_view value = pair.substr(equals + 1);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      return specFail(error, "impairment: '" + std::string(key) + "' given twice");
    }
    seen.push_back(key);
    ImpairmentSettings& s = spec.settings;
    uint64_t number = 0;
    bool ok = true;
    if (key == "dir") {
      if (value == "in") {
        spec.direction = ImpairmentDirection::kInbound;
      } else if (value == "out") {
        spec.direction = ImpairmentDirection::kOutbound;
      } else if (value == "both") {
        spec.direction = ImpairmentDirection::kBoth;
      } else {
        ok = false;
      }
    } else if (key == "loss") {
      ok = specParseRate(value, &s.lossPpm);
    } else if (key == "reorder") {
      ok = specParseRate(value, &s.reorderPpm);
    } else if (key == "dup") {
      ok = specParseRate(value, &s.duplicatePpm);
    } else if (key == "trunc") {
      ok = specParseRate(value, &s.truncatePpm);
    } else if (key == "corrupt") {
      ok = specParseRate(value, &s.corruptPpm);
    } else if (key == "delay") {
      ok = specParseMs(value, &number);
      s.delayMs = static_cast<uint32_t>(number);
    } else if (key == "jitter") {
      ok = specParseMs(value, &number);
      s.jitterMs = static_cast<uint32_t>(number);
    } else if (key == "silence") {
      ok = specParseMs(value, &number);
      s.silenceAfterMs = static_cast<int64_t>(number);
    } else if (key == "mtu") {
      ok = specParseUnsigned(value, &number) && number <= 65535;
      s.mtu = static_cast<uint32_t>(number);
    } else if (key == "seed") {
      ok = specParseUnsigned(value, &spec.seed);
    } else {
      return specFail(error, "impairment: unknown key '" + std::string(key) + "'");
    }
    if (!ok) return specFail(error, "impairment: bad value '" + std::string(value) + "' for " + std::string(key));
  }
  *out = spec;
  return true;
}

std::string formatImpairmentSpec(const ImpairmentSpec& spec) {
  const ImpairmentSettings& s = spec.settings;
  std::string text = spec.direction == ImpairmentDirection::kInbound    ? "dir=in"
                     : spec.direction == ImpairmentDirection::kOutbound ? "dir=out"
                                                                        : "dir=both";
  text += ",loss=" + specFormatRate(s.lossPpm) + ",reorder=" + specFormatRate(s.reorderPpm) +
          ",dup=" + specFormatRate(s.duplicatePpm) + ",trunc=" + specFormatRate(s.truncatePpm) +
          ",corrupt=" + specFormatRate(s.corruptPpm) + ",delay=" + std::to_string(s.delayMs) +
          "ms,jitter=" + std::to_string(s.jitterMs) + "ms,mtu=" + std::to_string(s.mtu);
  if (s.silenceAfterMs >= 0) text += ",silence=" + std::to_string(s.silenceAfterMs) + "ms";
  return text + ",seed=" + std::to_string(spec.seed);
}

bool impairmentHit(uint64_t draw, uint32_t ppm) {
  if (ppm == 0) return false;
  if (ppm >= kImpairmentPpmScale) return true;
  // The share ppm / 10^6 of the 2^64 outputs, rounded down.
  const uint64_t threshold =
      static_cast<uint64_t>((static_cast<unsigned __int128>(ppm) << 64) / kImpairmentPpmScale);
  return draw < threshold;
}

uint64_t impairmentPick(uint64_t draw, uint64_t n) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(draw) * n) >> 64);
}

// --- the link ----------------------------------------------------------------------

ImpairedLink::ImpairedLink(const ImpairmentSettings& settings, uint64_t seed, uint64_t nowMs) {
  configure(settings, seed, nowMs);
}

void ImpairedLink::configure(const ImpairmentSettings& settings, uint64_t seed, uint64_t nowMs) {
  settings_ = settings;
  rng_.seed(seed);
  silenceFromMs_ = settings.silenceAfterMs >= 0 ? nowMs + static_cast<uint64_t>(settings.silenceAfterMs)
                                                : kImpairmentNever;
}

uint64_t ImpairedLink::releaseTime(uint64_t nowMs, uint64_t jitterDraw) {
  int64_t delay = settings_.delayMs;
  if (settings_.jitterMs) {
    const uint64_t span = 2 * uint64_t{settings_.jitterMs} + 1;
    delay += static_cast<int64_t>(impairmentPick(jitterDraw, span)) - settings_.jitterMs;
  }
  // Jitter varies the delay but never reorders: that is the reorder rate's job.
  const uint64_t due = nowMs + static_cast<uint64_t>(std::max<int64_t>(delay, 0));
  return std::max(due, lastDueMs_);
}

void ImpairedLink::enqueue(ImpairedDatagram datagram) {
  datagram.dueMs = std::max(datagram.dueMs, lastDueMs_);
  lastDueMs_ = datagram.dueMs;
  queue_.push_back(std::move(datagram));
  releaseHeldAfterPassing();
}

// One datagram passed: the held ones it completes go right behind it.
void ImpairedLink::releaseHeldAfterPassing() {
  if (held_.empty()) return;
  std::vector<ImpairedDatagram> ready;
  for (auto it = held_.begin(); it != held_.end();) {
    if (--it->behind == 0) {
      ready.push_back(std::move(it->datagram));
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  for (ImpairedDatagram& d : ready) {
    d.dueMs = lastDueMs_;
    queue_.push_back(std::move(d));
  }
}

void ImpairedLink::offer(std::vector<uint8_t> bytes, uint64_t context, uint64_t nowMs) {
  uint64_t draws[kDrawCount];
  for (uint64_t& d : draws) d = rng_();
  ++counters_.offered;

  if (silentAt(nowMs)) {
    ++counters_.droppedSilence;
    return;
  }
  if (settings_.mtu && bytes.size() > settings_.mtu) {
    ++counters_.droppedMtu;
    return;
  }
  if (impairmentHit(draws[kDrawLoss], settings_.lossPpm)) {
    ++counters_.lost;
    return;
  }
  if (bytes.size() >= 2 && impairmentHit(draws[kDrawTruncate], settings_.truncatePpm)) {
    bytes.resize(1 + impairmentPick(draws[kDrawTruncateLength], bytes.size() - 1));
    ++counters_.truncated;
  }
  if (!bytes.empty() && impairmentHit(draws[kDrawCorrupt], settings_.corruptPpm)) {
    const size_t at = bytes.size() >= kCheckOffset + 2 ? kCheckOffset + impairmentPick(draws[kDrawCorruptByte], 2)
                                                        : bytes.size() - 1;
    bytes[at] ^= 0xFF;
    ++counters_.corrupted;
  }
  const bool duplicate = impairmentHit(draws[kDrawDuplicate], settings_.duplicatePpm);
  const bool reorder = impairmentHit(draws[kDrawReorder], settings_.reorderPpm);
  const uint64_t due = releaseTime(nowMs, draws[kDrawJitter]);
  const uint32_t behind = 1 + static_cast<uint32_t>(impairmentPick(draws[kDrawReorderDepth], 3));
  // The copy follows the original on the same road.
  for (int copy = duplicate ? 1 : 0; copy >= 0; --copy) {
    ImpairedDatagram d{copy ? bytes : std::move(bytes), context, due};
    if (copy) ++counters_.duplicated;
    if (reorder) {
      held_.push_back({std::move(d), behind, due + kReorderHoldMaxMs});
      ++counters_.reordered;
    } else {
      enqueue(std::move(d));
    }
  }
}

void ImpairedLink::takeDue(uint64_t nowMs, std::vector<ImpairedDatagram>* out) {
  // Held datagrams whose wait ran out go on their own, oldest first.
  if (held_.size() > 1) {
    std::stable_sort(held_.begin(), held_.end(), [](const Held& a, const Held& b) { return a.latestMs < b.latestMs; });
  }
  while (!held_.empty() && held_.front().latestMs <= nowMs) {
    ImpairedDatagram d = std::move(held_.front().datagram);
    held_.erase(held_.begin());
    d.dueMs = std::max(d.dueMs, lastDueMs_);
    lastDueMs_ = d.dueMs;
    queue_.push_back(std::move(d));
  }
  while (!queue_.empty() && queue_.front().dueMs <= nowMs) {
    out->push_back(std::move(queue_.front()));
    queue_.pop_front();
    ++counters_.released;
  }
}

uint64_t ImpairedLink::nextDueMs() const {
  uint64_t next = queue_.empty() ? kImpairmentNever : queue_.front().dueMs;
  for (const Held& h : held_) next = std::min(next, h.latestMs);
  return next;
}

}  // namespace krv::impairment
