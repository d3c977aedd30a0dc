// The web view's WebKitGTK signals handed to the delegate's login flow.
#include "gtk/LoginWebView.h"

#include <webkit2/webkit2.h>

#include "app/AppDelegate.h"
#include "app/LauncherSpawn.h"

namespace qavra::launcher {

namespace {

// Set between a failed load and the next start: WebKit still reports the failed load as
// finished, which the delegate must not take for a shown page.
constexpr const char* kFailedKey = "qavra-login-load-failed";

std::string uriOf(WebKitWebView* view) {
    const gchar* uri = webkit_web_view_get_uri(view);
    return uri ? uri : "";
}

std::string uriOf(WebKitNavigationAction* action) {
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    const std::string url = uriOf(webkit_navigation_policy_decision_get_navigation_action(navigation));
    // Answered inside the delegate, before it goes on: an exchange that blocks or a box that
    // runs its own loop then never holds a navigation WebKit still waits on.
    static_cast<AppDelegate*>(data)->webViewDecidePolicyForNavigationAction(url, [decision](bool allow) {
        if (allow)
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
    });
    return TRUE;
}

GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    static_cast<AppDelegate*>(data)->webViewCreateWebViewForNavigationAction(uriOf(action));
    return nullptr;
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* delegate = static_cast<AppDelegate*>(data);
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            g_object_set_data(G_OBJECT(view), kFailedKey, nullptr);
            break;
        case WEBKIT_LOAD_REDIRECTED:
            delegate->webViewDidReceiveServerRedirectForProvisionalNavigation(uriOf(view));
            break;
        case WEBKIT_LOAD_COMMITTED:
            delegate->webViewDidCommitNavigation();
            break;
        case WEBKIT_LOAD_FINISHED:
            if (!g_object_get_data(G_OBJECT(view), kFailedKey)) delegate->webViewDidFinishNavigation(uriOf(view));
            break;
    }
}

gboolean onLoadFailed(WebKitWebView* view, WebKitLoadEvent event, gchar*, GError* error, gpointer data) {
    const auto mapped = LauncherSpawn::MapWebKitGtkNavigationError(g_quark_to_string(error->domain), error->code);
    // A load cancelled for the next one must not hide that next one's finish.
    if (mapped.code != -999) g_object_set_data(G_OBJECT(view), kFailedKey, GINT_TO_POINTER(1));
    const LoginError failure{mapped.domain, mapped.code, error->message ? error->message : "", nullptr};
    auto* delegate = static_cast<AppDelegate*>(data);
    if (event == WEBKIT_LOAD_COMMITTED)
        delegate->webViewDidFailNavigation(failure);
    else
        delegate->webViewDidFailProvisionalNavigation(failure);
    // No error page: it would carry the failed address, the code redirect's included.
    return TRUE;
}

}  // namespace

void ConnectLoginWebView(GtkWidget* webView, AppDelegate& delegate) {
    g_signal_connect(webView, "decide-policy", G_CALLBACK(onDecidePolicy), &delegate);
    g_signal_connect(webView, "create", G_CALLBACK(onCreate), &delegate);
    g_signal_connect(webView, "load-changed", G_CALLBACK(onLoadChanged), &delegate);
    g_signal_connect(webView, "load-failed", G_CALLBACK(onLoadFailed), &delegate);
}

}  // namespace qavra::launcher
