#pragma once
#include <json/json.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/AppDelegate.h"
#include "platform/ScriptedPlatform.h"
#include "support/PeerProcess.h"
#include "support/TestEnv.h"

namespace qavra::test {

// The development backend on loopback for one test: its settings file, its request log, live
// control and the code redirect a signed-in form leads to.
class LoginDevServer {
public:
    explicit LoginDevServer(const std::vector<std::string>& extraArgs = {});
    std::string url(const std::string& server) const { return ready_[server].asString(); }
    const std::filesystem::path& settingsFile() const { return settings_; }
    qavra::launcher::LauncherSettings settings() const;
    // POST /devserver/control with the JSON object text.
    void control(const std::string& json) const;
    // The logged requests whose path ends with `pathTail`, oldest first.
    std::vector<Json::Value> requests(const std::string& pathTail) const;
    // Posts the demo account to the login form (as the page would) and returns the redirect
    // address that carries the code.
    std::string signInAndGetCodeRedirect() const;

private:
    TempDir dir_;
    PeerProcess process_;
    Json::Value ready_;
    std::filesystem::path settings_;
    std::filesystem::path log_;
};

// A loopback TCP listener on an ephemeral port standing in for the login's redirect host: it
// accepts every connection and keeps what arrives on it, answering nothing. Its own thread
// accepts and reads; the counts may be read from any thread.
class RedirectHostListener {
public:
    RedirectHostListener();
    ~RedirectHostListener();
    RedirectHostListener(const RedirectHostListener&) = delete;
    RedirectHostListener& operator=(const RedirectHostListener&) = delete;
    // "http://127.0.0.1:<port>", the form of the redirect address setting.
    std::string address() const;
    int port() const { return port_; }
    int connections() const;
    std::string received() const;

private:
    void run();
    struct Seen {
        mutable std::mutex mutex;
        int connections = 0;
        std::string bytes;
    };
    int listenFd_ = -1;
    int stopFds_[2] = {-1, -1};
    int port_ = 0;
    Seen seen_;
    std::thread thread_;
};

// A window that shows nothing; it keeps what the login and the remote configuration touch: the loaded addresses
// and the menu titles.
class NullView : public qavra::launcher::SilentView {
public:
    using MenuItem = qavra::launcher::MenuItem;
    void setMenuItemTitle(MenuItem item, const std::string& title) override { titles[item] = title; }
    void loadUrl(const std::string& url) override { loads.push_back(url); }
    std::vector<std::string> loads;
    std::map<MenuItem, std::string> titles;
};

// The launcher log's texts without their time stamps.
std::vector<std::string> LauncherLogTexts();
std::string LauncherLogText();
// Every stored crash report's JSON text (events, breadcrumbs, attached log copies).
std::string CrashReportsText();
// The error events stored so far as (type, value).
std::vector<std::pair<std::string, std::string>> CrashEvents();
bool Contains(const std::vector<std::string>& texts, const std::string& text);

}  // namespace qavra::test
