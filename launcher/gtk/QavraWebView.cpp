// The launcher's web view with its editing shortcuts.
#include "gtk/QavraWebView.h"

#include <webkit2/webkit2.h>

namespace qavra::launcher {

// Turns key presses in the launcher's web view into WebKit editing commands. The press handler
// reduces the GDK state to modifier bits and the key to one ASCII character, has the pair
// classified, and runs the resulting command on the same view. The handler keeps no state between
// presses.
unsigned QavraWebViewModifiers(GdkModifierType state) {
    unsigned m = 0;
    if (state & GDK_SHIFT_MASK) m |= kModShift;
    if (state & GDK_LOCK_MASK) m |= kModLock;
    if (state & GDK_CONTROL_MASK) m |= kModControl;
    if (state & GDK_MOD1_MASK) m |= kModAlt;
    if (state & (GDK_SUPER_MASK | GDK_META_MASK | GDK_HYPER_MASK)) m |= kModSuper;
    return m;
}

bool QavraWebViewPerform(GtkWidget* view, WebViewShortcut shortcut) {
    const char* command = nullptr;
    switch (shortcut) {
        case WebViewShortcut::Paste:
            command = WEBKIT_EDITING_COMMAND_PASTE;
            break;
        case WebViewShortcut::Copy:
            command = WEBKIT_EDITING_COMMAND_COPY;
            break;
        case WebViewShortcut::Cut:
            command = WEBKIT_EDITING_COMMAND_CUT;
            break;
        case WebViewShortcut::SelectAll:
            command = WEBKIT_EDITING_COMMAND_SELECT_ALL;
            break;
        case WebViewShortcut::Undo:
            command = WEBKIT_EDITING_COMMAND_UNDO;
            break;
        case WebViewShortcut::Redo:
            command = WEBKIT_EDITING_COMMAND_REDO;
            break;
        case WebViewShortcut::None:
            // Leaves before the call below, which would otherwise get a null command.
            return false;
    }
    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(view), command);
    return true;
}

namespace {

gboolean onKeyPress(GtkWidget* view, GdkEventKey* event, gpointer) {
    const gunichar c = gdk_keyval_to_unicode(event->keyval);
    // Keys without a character, such as the arrows, give 0; anything above 0x7f would not fit the
    // one-byte key string.
    if (c == 0 || c > 0x7f) return FALSE;
    const std::string key(1, static_cast<char>(c));
    const WebViewShortcut shortcut =
        ClassifyWebViewShortcut(QavraWebViewModifiers(static_cast<GdkModifierType>(event->state)), key);
    // TRUE ends the signal, so WebKit does not handle the key a second time; FALSE passes it on to
    // the view as ordinary input.
    return QavraWebViewPerform(view, shortcut) ? TRUE : FALSE;
}

}  // namespace

GtkWidget* QavraWebViewNew() {
    GtkWidget* view = webkit_web_view_new();
    g_signal_connect(view, "key-press-event", G_CALLBACK(onKeyPress), nullptr);
    return view;
}

}  // namespace qavra::launcher
