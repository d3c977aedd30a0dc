#pragma once
#include <gtk/gtk.h>

#include "platform/WebViewShortcuts.h"

namespace qavra::launcher {

// The launcher's web view: a WebKitGTK view that adds the editing shortcuts (Ctrl+V, C, X, A, Z,
// Ctrl+Shift+Z) with the exact-modifier rule; everything else is the view's own handling.
GtkWidget* QavraWebViewNew();

// The modifier bits of a GDK state that the shortcut rule looks at (Num Lock is ignored).
unsigned QavraWebViewModifiers(GdkModifierType state);

// Runs the shortcut's editing command on the view; false for WebViewShortcut::None.
bool QavraWebViewPerform(GtkWidget* view, WebViewShortcut shortcut);

}  // namespace qavra::launcher
