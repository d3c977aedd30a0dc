// A mouse click through the X server (XTest), as a person's mouse would make it: WebKit opens
// new windows only for such user gestures. Kept apart because X11's macros clash with GoogleTest.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <functional>

namespace qavra::test {

void FakeX11Click(int rootX, int rootY, const std::function<void()>& pump) {
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XTestFakeMotionEvent(display, -1, rootX, rootY, 0);
    XFlush(display);
    pump();
    XTestFakeButtonEvent(display, 1, True, 0);
    XFlush(display);
    pump();
    XTestFakeButtonEvent(display, 1, False, 0);
    XFlush(display);
}

}  // namespace qavra::test
