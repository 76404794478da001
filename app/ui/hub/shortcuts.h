// The application's keyboard shortcuts: Ctrl stands for the Command key.
// The Qt application's event filter (ui/qt) asks here what a key press does.
#pragma once

namespace krv::app {

enum class ShortcutAction { kNone, kCut, kCopy, kPaste, kSelectAll, kCloseActiveChildWindow };

// The action of a key press; `key` is the character of the key ignoring
// modifiers (any case). kNone without the command modifier.
ShortcutAction shortcutForKey(bool commandModifier, char32_t key);

// Whether the key press is consumed even when no widget took the action
// (only the close shortcut is).
bool shortcutAlwaysConsumed(ShortcutAction action);

}  // namespace krv::app
