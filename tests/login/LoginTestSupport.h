#pragma once
#include <json/json.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "AppDelegate.h"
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

// A window that shows nothing; it keeps what the login and the remote configuration touch: the loaded addresses
// and the menu titles.
class NullView : public qavra::launcher::LauncherView {
public:
    using MenuItem = qavra::launcher::MenuItem;
    void setMenuItemTitle(MenuItem item, const std::string& title) override { titles[item] = title; }
    void setMenuItemEnabled(MenuItem, bool) override {}
    void setMenuItemVisible(MenuItem, bool) override {}
    void setLaunchLabelText(const std::string&) override {}
    void setTimeEstimateText(const std::string&) override {}
    void setBitrateText(const std::string&) override {}
    void setVersionLabelText(const std::string&) override {}
    void setProgress(double) override {}
    void setDeferButtonVisible(bool) override {}
    void setDeferButtonTitle(const std::string&, double) override {}
    void applyFonts() override {}
    void setWindowHeight(int) override {}
    void loadUrl(const std::string& url) override { loads.push_back(url); }
    bool openFolder(const std::string&) override { return true; }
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
