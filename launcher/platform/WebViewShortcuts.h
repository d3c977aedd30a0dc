#pragma once
#include <string>

namespace qavra::launcher {

// The editing shortcuts the launcher's web view adds for the login form. Ctrl plays the part of
// the Command key.
enum class WebViewShortcut { None, Paste, Copy, Cut, SelectAll, Undo, Redo };

// Modifier bits as the web view reports them (device-independent state only).
enum ShortcutModifier : unsigned {
    kModShift = 1u << 0,
    kModLock = 1u << 1,
    kModControl = 1u << 2,
    kModAlt = 1u << 3,
    kModSuper = 1u << 4,
};

// The modifier state must be exactly Ctrl (v, c, x, a, z; case-sensitive) or exactly Ctrl+Shift
// (z in either case); anything else, Caps Lock included, is left to the view's own handling.
WebViewShortcut ClassifyWebViewShortcut(unsigned modifiers, const std::string& key);

}  // namespace qavra::launcher
