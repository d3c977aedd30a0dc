// Mouse clicks and key presses through the X server (XTest), as a person's mouse and keyboard make
// them: WebKit opens new windows only for such user gestures, and a page's form takes typing only
// from real key events. Kept apart because X11's macros clash with GoogleTest.
#include "support/XInput.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace qavra::test {

namespace {

Display* display() {
    return gdk_x11_display_get_xdisplay(gdk_display_get_default());
}

// One key pressed and let go, with `held` down around it (0: none).
void pressKey(Display* d, KeySym key, KeySym held, const std::function<void()>& pump) {
    const KeyCode code = XKeysymToKeycode(d, key);
    const KeyCode modifier = held ? XKeysymToKeycode(d, held) : 0;
    if (modifier) XTestFakeKeyEvent(d, modifier, True, 0);
    XTestFakeKeyEvent(d, code, True, 0);
    XTestFakeKeyEvent(d, code, False, 0);
    if (modifier) XTestFakeKeyEvent(d, modifier, False, 0);
    XFlush(d);
    pump();
}

}  // namespace

void FakeX11Click(int rootX, int rootY, const std::function<void()>& pump) {
    Display* d = display();
    XTestFakeMotionEvent(d, -1, rootX, rootY, 0);
    XFlush(d);
    pump();
    XTestFakeButtonEvent(d, 1, True, 0);
    XFlush(d);
    pump();
    XTestFakeButtonEvent(d, 1, False, 0);
    XFlush(d);
}

void FakeX11Type(const std::string& text, const std::function<void()>& pump) {
    Display* d = display();
    for (unsigned char c : text) {
        // Printable ASCII characters are their own key symbols; those the key's first level
        // does not give (capitals, "@") take Shift.
        const KeySym key = c;
        const bool shifted = XkbKeycodeToKeysym(d, XKeysymToKeycode(d, key), 0, 0) != key;
        pressKey(d, key, shifted ? XK_Shift_L : 0, pump);
    }
}

void FakeX11SelectAll(const std::function<void()>& pump) {
    pressKey(display(), XK_a, XK_Control_L, pump);
}

}  // namespace qavra::test
