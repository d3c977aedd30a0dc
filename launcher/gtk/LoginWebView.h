#pragma once
#include <gtk/gtk.h>

namespace qavra::launcher {

class AppDelegate;

// Hands the launcher web view's WebKitGTK signals to the delegate's navigation callbacks:
// decide-policy, create, load-changed (redirect, commit, finish) and load-failed (provisional
// before commit). WebKit's own error page is not shown: a failed load leaves the view as it was.
// Main thread; the delegate must outlive the view's signals.
void ConnectLoginWebView(GtkWidget* webView, AppDelegate& delegate);

}  // namespace qavra::launcher
