#include "app/ui/config_rules/window_rules.h"

namespace krv::app {

size_t testCommentKeptUnits(std::u16string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  if (limit == 0) return 0;
  const char16_t last = text[limit - 1];
  const bool highSurrogate = last >= 0xD800 && last <= 0xDBFF;
  return highSurrogate ? limit - 1 : limit;
}

std::optional<int> tabWindowHeight(std::string_view identifier, bool connected) {
  if (identifier == kTabConfig) return kConfigTabHeight;
  if (identifier == kTabStatus) return connected ? kStatusTabHeightConnected : kStatusTabHeightCollapsed;
  if (identifier == kTabPrefs) return kPrefsTabHeight;
  if (identifier == kTabLogging) return kLoggingTabHeight;
  return std::nullopt;
}

std::optional<int> statusTabHeightOnChange(int selectedIndex, bool connected) {
  if (selectedIndex != 1) return std::nullopt;
  return connected ? kStatusTabHeightConnected : kStatusTabHeightCollapsed;
}

WindowFrame frameForHeight(const WindowFrame& frame, int height) {
  return WindowFrame{frame.x, frame.y, kConfigWindowWidth, height};
}

bool closesConfigWindow(uint32_t modifiers, char32_t key) {
  return modifiers == kModifierControl && (key == U'w' || key == U'W');
}

int64_t defaultHighlightedRow(size_t count, int64_t activeRow) {
  if (count == 0) return -1;
  return isValidRow(activeRow, count) ? activeRow : 0;
}

int64_t rowWhere(size_t count, const std::function<bool(size_t row)>& same) {
  for (size_t row = 0; row < count; ++row) {
    if (same(row)) return static_cast<int64_t>(row);
  }
  return -1;
}

int64_t highlightAfterRefresh(int64_t oldRow, std::optional<int64_t> requestedRow, size_t count, int64_t defaultRow) {
  const int64_t row = requestedRow ? *requestedRow : oldRow;
  return isValidRow(row, count) ? row : defaultRow;
}

std::optional<int> progressPercent(int currentIndex, size_t testCount) {
  if (testCount == 0 || currentIndex < 0) return std::nullopt;
  const float share = static_cast<float>(currentIndex) / static_cast<float>(testCount) * 100.0f;
  return static_cast<int>(share);
}

}  // namespace krv::app
