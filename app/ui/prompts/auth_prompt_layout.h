// The credential prompt window's layout in numbers: where each control of
// the info line, the rows and the error line goes and how far the window
// grows, in points with y measured upwards from the bottom of the content
// view (the OK and Cancel buttons stay below the controls). The window
// (ui/qt) makes the widgets and applies these frames; the wrapped height of
// a text comes from TextMetrics (QFontMetrics in the window, a fixed table
// in tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace krv::app {

enum class PromptFont { kBold12, kNormal };

class TextMetrics {
 public:
  virtual ~TextMetrics() = default;
  // The height of `text` wrapped at `width` in `font`, unlimited in height.
  virtual double heightForWrappingString(const std::string& text, PromptFont font, double width) = 0;
};

struct PromptFrame {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PromptFrame&) const = default;
};

class AuthPromptLayout {
 public:
  // `iconY`: the bottom edge of the product icon, anchored to the top edge
  // of the content view (it rises as the view grows).
  AuthPromptLayout(TextMetrics& metrics, double viewWidth, double viewHeight, double iconY);

  // Each returns the index of the control it added (controls()).
  size_t createInfo(const std::string& text);
  size_t addCaptionRow(const std::string& text);
  // The label's and the input's indexes.
  std::pair<size_t, size_t> addTextRow();
  size_t addCheckBoxRow();
  // Shows or replaces the error line; returns its index.
  size_t setError(const std::string& message);

  const std::vector<PromptFrame>& controls() const { return controls_; }
  double viewHeight() const { return viewHeight_; }
  double viewWidth() const { return viewWidth_; }
  double iconY() const { return iconY_; }
  bool hasErrorLine() const { return errorIndex_ != SIZE_MAX; }

 private:
  size_t addWrappedText(const std::string& text, PromptFont font);
  // Grows the view by h and moves every control up by h.
  void shiftControls(int32_t h);

  TextMetrics& metrics_;
  double viewWidth_;
  double viewHeight_;
  double iconY_;
  std::vector<PromptFrame> controls_;
  size_t errorIndex_ = SIZE_MAX;
};

}  // namespace krv::app
