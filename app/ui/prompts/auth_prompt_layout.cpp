#include "app/ui/prompts/auth_prompt_layout.h"

namespace krv::app {

namespace {
constexpr double kTextX = 80, kTextY = 25, kTextWidth = 310, kLineHeight = 20;
constexpr int32_t kRowGrowth = 28;
constexpr int32_t kIconStep = 10;
}  // namespace

AuthPromptLayout::AuthPromptLayout(TextMetrics& metrics, double viewWidth, double viewHeight, double iconY)
    : metrics_(metrics), viewWidth_(viewWidth), viewHeight_(viewHeight), iconY_(iconY) {}

void AuthPromptLayout::shiftControls(int32_t h) {
  viewHeight_ += h;
  iconY_ += h;
  for (PromptFrame& f : controls_) f.y += h;
}

size_t AuthPromptLayout::addWrappedText(const std::string& text, PromptFont font) {
  controls_.push_back({kTextX, kTextY, kTextWidth, kLineHeight});
  const size_t index = controls_.size() - 1;
  const double h = metrics_.heightForWrappingString(text, font, kTextWidth);
  PromptFrame& f = controls_[index];
  f.y = h > kLineHeight ? kTextY - (h - kLineHeight) : kTextY;
  f.height = h + 8;
  const auto growth = static_cast<int32_t>(h + 8);
  if (growth > 0) shiftControls(growth);
  return index;
}

size_t AuthPromptLayout::createInfo(const std::string& text) { return addWrappedText(text, PromptFont::kBold12); }

size_t AuthPromptLayout::addCaptionRow(const std::string& text) { return addWrappedText(text, PromptFont::kNormal); }

std::pair<size_t, size_t> AuthPromptLayout::addTextRow() {
  controls_.push_back({75, 23, 100, kLineHeight});
  controls_.push_back({180, 25, 202, kLineHeight});
  shiftControls(kRowGrowth);
  return {controls_.size() - 2, controls_.size() - 1};
}

size_t AuthPromptLayout::addCheckBoxRow() {
  controls_.push_back({180, 25, 202, kLineHeight});
  shiftControls(kRowGrowth);
  return controls_.size() - 1;
}

size_t AuthPromptLayout::setError(const std::string& message) {
  const double w = static_cast<int32_t>(viewWidth_ - 20);
  int32_t old;
  double h;
  if (errorIndex_ == SIZE_MAX) {
    PromptFrame line{10, 25, w, kLineHeight};
    h = metrics_.heightForWrappingString(message, PromptFont::kNormal, w);
    const auto top = static_cast<int32_t>(line.height + h + 8);
    while (iconY_ < top) shiftControls(kIconStep);
    controls_.push_back(line);
    errorIndex_ = controls_.size() - 1;
    old = 0;
  } else {
    old = static_cast<int32_t>(controls_[errorIndex_].height);
    h = metrics_.heightForWrappingString(message, PromptFont::kNormal, controls_[errorIndex_].width);
  }
  if (h > old) {
    controls_[errorIndex_] = {10, h > kLineHeight ? kTextY - (h - kLineHeight) : kTextY, w, h + 8};
    shiftControls(static_cast<int32_t>(h - old));
  }
  return errorIndex_;
}

}  // namespace krv::app
