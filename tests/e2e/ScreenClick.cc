// A mouse click through the X server (XTest), where a person's pointer would make it. Kept apart
// because X11's macros clash with GoogleTest.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace qavra::test {

bool ClickOnScreen(int rootX, int rootY) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XTestFakeMotionEvent(display, -1, rootX, rootY, 0);
    XSync(display, False);
    XTestFakeButtonEvent(display, 1, True, 0);
    XSync(display, False);
    XTestFakeButtonEvent(display, 1, False, 0);
    XSync(display, False);
    XCloseDisplay(display);
    return true;
}

}  // namespace qavra::test
