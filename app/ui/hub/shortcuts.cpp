#include "app/ui/hub/shortcuts.h"

namespace krv::app {

ShortcutAction shortcutForKey(bool commandModifier, char32_t key) {
  if (!commandModifier) return ShortcutAction::kNone;
  if (key >= U'A' && key <= U'Z') key = key - U'A' + U'a';
  switch (key) {
    case U'x': return ShortcutAction::kCut;
    case U'c': return ShortcutAction::kCopy;
    case U'v': return ShortcutAction::kPaste;
    case U'a': return ShortcutAction::kSelectAll;
    case U'w': return ShortcutAction::kCloseActiveChildWindow;
    default: return ShortcutAction::kNone;
  }
}

bool shortcutAlwaysConsumed(ShortcutAction action) { return action == ShortcutAction::kCloseActiveChildWindow; }

}  // namespace krv::app
