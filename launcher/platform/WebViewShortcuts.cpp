// The web view's editing shortcuts by key and modifiers.
#include "platform/WebViewShortcuts.h"

namespace qavra::launcher {

WebViewShortcut ClassifyWebViewShortcut(unsigned modifiers, const std::string& key) {
    // Redo must be tested first, since the next line turns away everything but plain Ctrl.
    // Ctrl+Shift is 4 | 1 = 5; Ctrl with Caps Lock is 4 | 2 = 6 and matches neither test.
    if (modifiers == (kModControl | kModShift) && (key == "z" || key == "Z")) return WebViewShortcut::Redo;
    if (modifiers != kModControl) return WebViewShortcut::None;
    if (key == "v") return WebViewShortcut::Paste;
    if (key == "c") return WebViewShortcut::Copy;
    if (key == "x") return WebViewShortcut::Cut;
    if (key == "a") return WebViewShortcut::SelectAll;
    if (key == "z") return WebViewShortcut::Undo;
    return WebViewShortcut::None;
}

}  // namespace qavra::launcher
