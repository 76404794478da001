// The window rules without Qt: the comment cut at 254 UTF-16 units without
// splitting a character, the tab heights (unknown tabs keep theirs), the
// Status tab's resizing only while selected, the top edge kept, the Ctrl-W
// table, the configuration list's highlighted row after reloads and adds,
// and the progress percentage.
#include <gtest/gtest.h>

#include <string>

#include "app/ui/config_rules/window_rules.h"

namespace krv::app {
namespace {

TEST(WindowRulesTest, TheCommentKeeps254UnitsAndNeverHalfACharacter) {
  const std::u16string pair = u"\U0001F600";  // two units
  struct Case {
    const char* what;
    std::u16string text;
    size_t kept;
  } cases[] = {
      {"short", u"hello", 5},
      {"exactly 254", std::u16string(254, u'a'), 254},
      {"300 pasted", std::u16string(300, u'b'), 254},
      {"a pair across the limit", std::u16string(253, u'c') + pair + u"d", 253},
      {"a pair ending at the limit", std::u16string(252, u'c') + pair + u"d", 254},
      {"pairs only", [&] {
         std::u16string s;
         for (int i = 0; i < 200; ++i) s += pair;
         return s;
       }(),
       254},
      {"empty", u"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(testCommentKeptUnits(c.text), c.kept) << c.what;
}

TEST(WindowRulesTest, TabHeightsAndTheStatusTabOnlyWhileSelected) {
  EXPECT_EQ(tabWindowHeight(kTabConfig, false), 490);
  EXPECT_EQ(tabWindowHeight(kTabStatus, true), 680);
  EXPECT_EQ(tabWindowHeight(kTabStatus, false), 170);
  EXPECT_EQ(tabWindowHeight(kTabPrefs, true), 210);
  EXPECT_EQ(tabWindowHeight(kTabLogging, false), 285);
  EXPECT_EQ(tabWindowHeight("kKRTabSomethingElse", true), std::nullopt);

  EXPECT_EQ(statusTabHeightOnChange(1, true), 680);
  EXPECT_EQ(statusTabHeightOnChange(1, false), 170);
  EXPECT_EQ(statusTabHeightOnChange(0, true), std::nullopt);
  EXPECT_EQ(statusTabHeightOnChange(2, false), std::nullopt);

  // y grows downward: the top edge is y itself, and stays.
  EXPECT_EQ(frameForHeight({100, 50, 700, 490}, 170), (WindowFrame{100, 50, 600, 170}));
}

TEST(WindowRulesTest, CtrlWClosesOnlyWithCtrlAlone) {
  struct Case {
    uint32_t modifiers;
    char32_t key;
    bool closes;
  } cases[] = {
      {kModifierControl, U'w', true},
      {kModifierControl, U'W', true},  // Caps Lock on: Qt reports no modifier for it
      {kModifierControl | kModifierShift, U'W', false},
      {kModifierControl | kModifierAlt, U'w', false},
      {kModifierMeta, U'w', false},
      {0, U'w', false},
      {kModifierControl, U'q', false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(closesConfigWindow(c.modifiers, c.key), c.closes) << c.modifiers << " " << static_cast<int>(c.key);
  }
}

TEST(WindowRulesTest, TheHighlightedRowOfTheConfigurationList) {
  EXPECT_EQ(defaultHighlightedRow(0, 0), -1);
  EXPECT_EQ(defaultHighlightedRow(3, 2), 2);
  EXPECT_EQ(defaultHighlightedRow(3, -1), 0) << "no active configuration";
  EXPECT_EQ(defaultHighlightedRow(3, 7), 0) << "active one not in the list";

  const std::string names[] = {"a", "b", "c"};
  EXPECT_EQ(rowWhere(3, [&](size_t r) { return names[r] == "b"; }), 1);
  EXPECT_EQ(rowWhere(3, [&](size_t r) { return names[r] == "z"; }), -1);

  // A reload keeps a still-valid row; a requested configuration wins; an
  // invalid result falls back to the default.
  EXPECT_EQ(highlightAfterRefresh(2, std::nullopt, 3, 0), 2);
  EXPECT_EQ(highlightAfterRefresh(2, std::nullopt, 2, 0), 0) << "the row went with a removal";
  EXPECT_EQ(highlightAfterRefresh(0, 2, 3, 0), 2) << "a further profile highlights itself";
  EXPECT_EQ(highlightAfterRefresh(0, -1, 3, 1), 1);
  EXPECT_EQ(highlightAfterRefresh(-1, std::nullopt, 0, defaultHighlightedRow(0, -1)), -1) << "empty list";
  // The first profile added to an empty list: the list's default, not the new row.
  EXPECT_EQ(highlightAfterRefresh(-1, std::nullopt, 2, defaultHighlightedRow(2, 1)), 1);
  EXPECT_FALSE(isValidRow(-1, 3));
  EXPECT_FALSE(isValidRow(3, 3));
  EXPECT_TRUE(isValidRow(0, 1));
}

TEST(WindowRulesTest, ProgressPercentages) {
  EXPECT_EQ(progressPercent(1, 4), 25);
  EXPECT_EQ(progressPercent(2, 4), 50);
  EXPECT_EQ(progressPercent(3, 4), 75);
  EXPECT_EQ(progressPercent(1, 3), 33) << "truncated";
  EXPECT_EQ(progressPercent(0, 0), std::nullopt);
  EXPECT_EQ(progressPercent(-1, 4), std::nullopt);
}

}  // namespace
}  // namespace krv::app
