#ifndef KRV_TESTING_ONLY
#error "the impairment model is test code: only testing/ and tests/ build it"
#endif

#include "testing/impairment/impairment_plan.h"

#include <algorithm>
#include <charconv>

namespace krv::testing {
namespace {

constexpr size_t kPlanCheckOffset = 18;  // a tunnel frame's check: two bytes

bool planFail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

bool planParseUnsigned(std::string_view text, uint64_t* out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// "2", "2%", "0.5%", "12.3456%": a percentage with up to four decimals, as ppm.
bool planParseRate(std::string_view text, uint32_t* ppm) {
  if (!text.empty() && text.back() == '%') text.remove_suffix(1);
  const size_t point = text.find('.');
  uint64_t units = 0;
  if (!planParseUnsigned(text.substr(0, point), &units) || units > 100) return false;
  uint64_t fractionUnits = 0;
  if (point != std::string_view::npos) {
    const std::string_view fraction = text.substr(point + 1);
    if (fraction.empty() || fraction.size() > 4 || !planParseUnsigned(fraction, &fractionUnits)) return false;
    for (size_t i = fraction.size(); i < 4; ++i) fractionUnits *= 10;
  }
  const uint64_t value = units * 10000 + fractionUnits;
  if (value > kImpairmentPpmScale) return false;
  *ppm = static_cast<uint32_t>(value);
  return true;
}

// "5", "5ms", "2s": milliseconds.
bool planParseMs(std::string_view text, uint64_t* ms) {
  uint64_t scale = 1;
  if (text.size() > 2 && text.substr(text.size() - 2) == "ms") {
    text.remove_suffix(2);
  } else if (text.size() > 1 && text.back() == 's') {
    text.remove_suffix(1);
    scale = 1000;
  }
  uint64_t value = 0;
  if (!planParseUnsigned(text, &value) || value > UINT32_MAX / scale) return false;
  *ms = value * scale;
  return true;
}

std::string planFormatRate(uint32_t ppm) {
  std::string text = std::to_string(ppm / 10000);
  if (const uint32_t fraction = ppm % 10000) {
    std::string digits = std::to_string(fraction);
    digits.insert(0, 4 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + "%";
}

bool planHit(uint64_t draw, uint32_t ppm) { return ImpairmentModel::below(draw, ppm); }

}  // namespace

bool ImpairmentPlan::impairs() const {
  const ImpairmentProfile& p = profile;
  return p.lossPpm || p.reorderPpm || p.duplicatePpm || p.truncatePpm || p.corruptPpm || p.delayMs || p.jitterMs ||
         p.mtu || checkFlipPpm || silenceAfterMs >= 0;
}

bool parseImpairmentPlan(std::string_view text, ImpairmentPlan* out, std::string* error) {
  ImpairmentPlan plan;
  std::vector<std::string_view> seen;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view pair = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const size_t equals = pair.find('=');
    if (equals == std::string_view::npos) {
      return planFail(error, "impairment: '" + std::string(pair) + "' is no key=value");
    }
    const std::string_view key = pair.substr(0, equals);
    const std::string_view value = pair.substr(equals + 1);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      return planFail(error, "impairment: '" + std::string(key) + "' given twice");
    }
    seen.push_back(key);
    ImpairmentProfile& p = plan.profile;
    uint64_t number = 0;
    bool ok = true;
    if (key == "dir") {
      if (value == "up" || value == "in") {
        plan.sides = ImpairmentSides::kUp;
      } else if (value == "down" || value == "out") {
        plan.sides = ImpairmentSides::kDown;
      } else if (value == "both") {
        plan.sides = ImpairmentSides::kBoth;
      } else {
        ok = false;
      }
    } else if (key == "loss") {
      ok = planParseRate(value, &p.lossPpm);
    } else if (key == "reorder") {
      ok = planParseRate(value, &p.reorderPpm);
    } else if (key == "dup") {
      ok = planParseRate(value, &p.duplicatePpm);
    } else if (key == "trunc") {
      ok = planParseRate(value, &p.truncatePpm);
    } else if (key == "corrupt") {
      ok = planParseRate(value, &p.corruptPpm);
    } else if (key == "flipcheck") {
      ok = planParseRate(value, &plan.checkFlipPpm);
    } else if (key == "delay" || key == "jitter" || key == "hold" || key == "silence") {
      ok = planParseMs(value, &number);
      if (key == "delay") p.delayMs = static_cast<uint32_t>(number);
      if (key == "jitter") p.jitterMs = static_cast<uint32_t>(number);
      if (key == "hold") p.holdLimitMs = static_cast<uint32_t>(number);
      if (key == "silence") plan.silenceAfterMs = static_cast<int64_t>(number);
    } else if (key == "mtu") {
      ok = planParseUnsigned(value, &number) && number <= 65535;
      p.mtu = static_cast<uint32_t>(number);
    } else if (key == "seed") {
      ok = planParseUnsigned(value, &plan.seed);
    } else {
      return planFail(error, "impairment: unknown key '" + std::string(key) + "'");
    }
    if (!ok) return planFail(error, "impairment: bad value '" + std::string(value) + "' for " + std::string(key));
  }
  *out = plan;
  return true;
}

std::string formatImpairmentPlan(const ImpairmentPlan& plan) {
  const ImpairmentProfile& p = plan.profile;
  std::string text = plan.sides == ImpairmentSides::kUp     ? "dir=up"
                     : plan.sides == ImpairmentSides::kDown ? "dir=down"
                                                            : "dir=both";
  text += ",loss=" + planFormatRate(p.lossPpm) + ",reorder=" + planFormatRate(p.reorderPpm) +
          ",dup=" + planFormatRate(p.duplicatePpm) + ",trunc=" + planFormatRate(p.truncatePpm) +
          ",corrupt=" + planFormatRate(p.corruptPpm) + ",flipcheck=" + planFormatRate(plan.checkFlipPpm) +
          ",delay=" + std::to_string(p.delayMs) + "ms,jitter=" + std::to_string(p.jitterMs) +
          "ms,hold=" + std::to_string(p.holdLimitMs) + "ms,mtu=" + std::to_string(p.mtu);
  if (plan.silenceAfterMs >= 0) text += ",silence=" + std::to_string(plan.silenceAfterMs) + "ms";
  return text + ",seed=" + std::to_string(plan.seed);
}

bool CheckByteFlipper::apply(std::vector<uint8_t>& datagram) {
  const uint64_t hit = rng_();
  const uint64_t which = rng_();
  if (!planHit(hit, ppm_) || datagram.size() < kPlanCheckOffset + 2) return false;
  datagram[kPlanCheckOffset + (which & 1)] ^= 0xFF;
  ++flipped_;
  return true;
}

}  // namespace krv::testing
