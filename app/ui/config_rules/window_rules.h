// The rules of the configuration window and the diagnostics windows that do
// not need Qt: how long a test comment may be, the window's height per tab
// and its close shortcut, which row of the configuration list is highlighted,
// and the diagnostics progress percentage. The
// Qt windows (ui/config_windows) ask here; the tests check the rules without
// a display.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace krv::app {

// --- test comment ------------------------------------------------------------
inline constexpr size_t kTestCommentMaxUnits = 254;
// How many UTF-16 units of `text` the comment keeps: all of them up to the
// limit; else the limit, or one less when the unit at the limit would split a
// surrogate pair (a character is never cut in half).
size_t testCommentKeptUnits(std::u16string_view text, size_t limit = kTestCommentMaxUnits);

// --- tabbed window -----------------------------------------------------------
inline constexpr char kTabConfig[] = "kKRTabConfig";
inline constexpr char kTabStatus[] = "kKRTabStatus";
inline constexpr char kTabPrefs[] = "kKRTabPrefs";
inline constexpr char kTabLogging[] = "kKRTagLogging";
inline constexpr int kConfigWindowWidth = 600;
inline constexpr int kConfigTabHeight = 490;
inline constexpr int kStatusTabHeightConnected = 680;
inline constexpr int kStatusTabHeightCollapsed = 170;
inline constexpr int kPrefsTabHeight = 210;
inline constexpr int kLoggingTabHeight = 285;

// The window height of the tab with `identifier`; none for an identifier the
// window does not know (the window keeps its height). Logging keeps 285 also
// after log collection was withdrawn while the window is open.
std::optional<int> tabWindowHeight(std::string_view identifier, bool connected);
// The Status tab's height on a connection change: only while the Status tab
// (index 1) is selected.
std::optional<int> statusTabHeightOnChange(int selectedIndex, bool connected);

// A window frame in screen coordinates whose y grows downward.
struct WindowFrame {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const WindowFrame&) const = default;
};
// The frame at `height`: the top edge stays, the width becomes 600.
WindowFrame frameForHeight(const WindowFrame& frame, int height);

// Modifiers of a key press, as the window sees them.
enum KeyModifier : uint32_t {
  kModifierShift = 1u << 0,
  kModifierControl = 1u << 1,
  kModifierAlt = 1u << 2,
  kModifierMeta = 1u << 3,
  kModifierKeypad = 1u << 4,
};
// Ctrl-W (either case) with Ctrl as the only modifier closes the window.
bool closesConfigWindow(uint32_t modifiers, char32_t key);

// --- configuration list ----------------------------------------------------------
inline bool isValidRow(int64_t row, size_t count) { return row >= 0 && static_cast<uint64_t>(row) < count; }
// -1 for an empty list; the active configuration's row, else 0.
int64_t defaultHighlightedRow(size_t count, int64_t activeRow);
// The first row for which `same` holds; -1 when none does.
int64_t rowWhere(size_t count, const std::function<bool(size_t row)>& same);
// The highlighted row after the list was reloaded with `count` rows: the
// requested configuration's row when one was requested (it may be -1), else
// the old row; a row that is not valid falls back to the default.
int64_t highlightAfterRefresh(int64_t oldRow, std::optional<int64_t> requestedRow, size_t count, int64_t defaultRow);

// --- diagnostics progress --------------------------------------------------------
// The share of tests finished, in whole percent (single precision, truncated);
// none for an empty list or a negative index.
std::optional<int> progressPercent(int currentIndex, size_t testCount);

}  // namespace krv::app
