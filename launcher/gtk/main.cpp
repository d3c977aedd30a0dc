// The launcher executable: GTK application, window, platform objects and the delegate.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/AppDelegate.h"
#include "downloader/DownloaderSettings.h"
#include "gtk/BrandFonts.h"
#include "gtk/GioBrowser.h"
#include "gtk/GlibMainThread.h"
#include "gtk/GlibProcessSpawner.h"
#include "gtk/GtkLauncherWindow.h"
#include "gtk/GtkMessagePresenter.h"
#include "gtk/GtkPowerInhibitor.h"
#include "gtk/LauncherIcon.h"
#include "gtk/LoginWebView.h"
#include "platform/Folders.h"
#include "platform/Settings.h"
#include "platform/UserDefaultsStore.h"

using qavra::updater::GetDownloaderSettings;

using namespace qavra::launcher;

namespace {

// Everything the running launcher owns. Main thread.
struct Launcher {
    std::unique_ptr<GlibMainThread> mainThread;
    std::unique_ptr<GtkLauncherWindow> window;
    std::unique_ptr<GtkMessagePresenter> gtkMessages;
    std::unique_ptr<UnattendedMessagePresenter> messages;
    std::unique_ptr<GioBrowser> browser;
    std::unique_ptr<GtkPowerInhibitor> power;
    std::unique_ptr<GlibProcessSpawner> spawner;
    std::unique_ptr<JsonFileUserDefaults> defaults;
    std::unique_ptr<RemoteConfigSource> remoteConfig;
    std::unique_ptr<AppDelegate> delegate;
};

void endProcess(Launcher* launcher, int status) {
    std::fflush(nullptr);
    // Workers that outlived the bounded wait must not see static objects destroyed under them.
    if (launcher->delegate && launcher->delegate->workersAbandoned()) _exit(status);
    // The network library's client ends before the static objects it uses.
    if (launcher->delegate) launcher->delegate->remoteConfig = nullptr;
    launcher->remoteConfig.reset();
    std::exit(status);
}

// Runs on the main loop, nested box loops included: a request to end does not wait for a box.
gboolean onTerminateSignal(gpointer data) {
    static_cast<Launcher*>(data)->delegate->CleanShutdown();
    return G_SOURCE_CONTINUE;
}

void onActivate(GtkApplication* app, gpointer data) {
    auto* launcher = static_cast<Launcher*>(data);
    if (launcher->window) return;
    SetLauncherIcon(GetResourcesFolder());
    GtkLauncherWindow::Actions actions;
    actions.quit = [launcher] { launcher->delegate->QuitSelected(); };
    actions.openLogs = [launcher] { launcher->delegate->OpenLogsFolder(); };
    actions.autoUpdate = [launcher] { launcher->delegate->AutoUpdateSelected(); };
    actions.deferredLaunch = [launcher] { launcher->delegate->DeferredUpdateButtonClicked(); };
    launcher->window = std::make_unique<GtkLauncherWindow>(app, std::move(actions));
    launcher->gtkMessages = std::make_unique<GtkMessagePresenter>(launcher->window->window());
    launcher->messages = UnattendedMessagePresenter::FromEnvironment(launcher->gtkMessages.get());
    launcher->browser = std::make_unique<GioBrowser>();
    launcher->power = std::make_unique<GtkPowerInhibitor>(app, launcher->window->window());
    launcher->spawner = std::make_unique<GlibProcessSpawner>();
    launcher->defaults = std::make_unique<JsonFileUserDefaults>(GetUserDefaultsPath());
    AppPlatform platform{*launcher->mainThread,
                         *launcher->window,
                         *launcher->messages,
                         *launcher->browser,
                         *launcher->power,
                         *launcher->spawner,
                         *launcher->defaults,
                         LoadLauncherSettings(),
                         [launcher](int status) { endProcess(launcher, status); },
                         {},
                         {}};
    launcher->delegate = std::make_unique<AppDelegate>(std::move(platform));
    // Web login: the web view reports its navigations to the delegate.
    ConnectLoginWebView(launcher->window->webView(), *launcher->delegate);
    launcher->remoteConfig = MakeExperimentationRemoteConfig();
    launcher->delegate->remoteConfig = launcher->remoteConfig.get();
    // End-to-end tests shorten the downloader's patience so failures reach their dialogs quickly.
    if (const char* fast = std::getenv("QAVRA_LAUNCHER_TEST_FAST_RETRIES"); fast && *fast == '1') {
        auto& downloader = GetDownloaderSettings();
        downloader.stallLimitSeconds = 2;
        downloader.maxRetries = 1;
        downloader.retryWait = std::chrono::milliseconds(100);
    }
    launcher->window->show();
    g_unix_signal_add(SIGTERM, onTerminateSignal, launcher);
    g_unix_signal_add(SIGINT, onTerminateSignal, launcher);
    // The window is on screen first; start-up runs from the loop, as every later event does.
    launcher->mainThread->post([launcher] { launcher->delegate->applicationDidFinishLaunching(); });
}

}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    RegisterBrandFonts(GetResourcesFolder());
    Launcher launcher;
    launcher.mainThread = std::make_unique<GlibMainThread>();
    GtkApplication* app = gtk_application_new("com.qavra.launcher", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(onActivate), &launcher);
    // The launcher has no options of its own; only the program name goes to the application.
    const int status = g_application_run(G_APPLICATION(app), 1, argv);
    g_object_unref(app);
    return status;
}
