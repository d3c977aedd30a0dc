#pragma once
#include <json/json.h>

#include <filesystem>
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

// The launcher log's texts without their time stamps.
std::vector<std::string> LauncherLogTexts();
std::string LauncherLogText();
// Every stored crash report's JSON text (events, breadcrumbs, attached log copies).
std::string CrashReportsText();
// The error events stored so far as (type, value).
std::vector<std::pair<std::string, std::string>> CrashEvents();
bool Contains(const std::vector<std::string>& texts, const std::string& text);

}  // namespace qavra::test
