#include "LoginTestSupport.h"

#include <fstream>
#include <sstream>

#include "Folders.h"
#include "LauncherConstants.h"
#include "Settings.h"
#include "support/JsonText.h"

namespace fs = std::filesystem;

namespace qavra::test {

LoginDevServer::LoginDevServer(const std::vector<std::string>& extraArgs)
    : settings_(dir_ / "settings.json"), log_(dir_ / "requests.jsonl") {
    std::vector<std::string> argv = {python(),         (sourceDir() / "devserver/qavra_devserver.py").string(),
                                     "--settings-out", settings_.string(),
                                     "--log",          log_.string(),
                                     "--game-files",   "12"};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    ready_ = parseJsonText(process_.start(argv));
}

qavra::launcher::LauncherSettings LoginDevServer::settings() const {
    qavra::launcher::LauncherSettings s;
    qavra::launcher::MergeLauncherSettingsFile(settings_, s);
    return s;
}

void LoginDevServer::control(const std::string& json) const {
    runCommand({"curl", "-sS", "-o", "/dev/null", "-X", "POST", "-H", "Content-Type: application/json", "--data", json,
                url("api") + "/devserver/control"});
}

std::vector<Json::Value> LoginDevServer::requests(const std::string& pathTail) const {
    std::vector<Json::Value> out;
    for (const auto& v : parseJsonLines(readFile(log_))) {
        const std::string path = v["path"].asString();
        if (path.size() >= pathTail.size() &&
            path.compare(path.size() - pathTail.size(), pathTail.size(), pathTail) == 0)
            out.push_back(v);
    }
    return out;
}

std::string LoginDevServer::signInAndGetCodeRedirect() const {
    const Json::Value config = parseJsonText(readFile(sourceDir() / "devserver/devserver.conf.json"));
    const std::string form = "username=" + config["demo_account"]["username"].asString() +
                             "&password=" + config["demo_account"]["password"].asString();
    const auto r =
        runCommand({"curl", "-sS", "-o", "/dev/null", "-w", "%{redirect_url}", "--data", form,
                    url("identity") + "/realms/qavra/login-actions/authenticate?client_id=Game_Launcher&redirect_uri="
                                      "http%3A%2F%2Fqavralauncher%2F"});
    return r.out;
}

std::string LauncherLogText() {
    return readFile(fs::path(qavra::launcher::GetUserDocQavraFolder()) / qavra::launcher::kLauncherLogRelative);
}

std::vector<std::string> LauncherLogTexts() {
    std::vector<std::string> out;
    std::istringstream in(LauncherLogText());
    for (std::string line; std::getline(in, line);) {
        const auto close = line.find("] ");
        out.push_back(close == std::string::npos ? line : line.substr(close + 2));
    }
    return out;
}

std::string CrashReportsText() {
    std::string all;
    const fs::path db = fs::path(qavra::launcher::GetUserDocQavraFolder()) / qavra::launcher::kCrashDatabaseFolder;
    std::error_code ec;
    if (!fs::exists(db, ec)) return all;
    for (const auto& entry : fs::recursive_directory_iterator(db, ec))
        if (entry.is_regular_file()) all += readFile(entry.path()) + "\n";
    return all;
}

std::vector<std::pair<std::string, std::string>> CrashEvents() {
    std::vector<std::pair<std::string, std::string>> out;
    const fs::path reports =
        fs::path(qavra::launcher::GetUserDocQavraFolder()) / qavra::launcher::kCrashDatabaseFolder / "reports";
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(reports, ec))
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    for (const auto& f : files) {
        const Json::Value event = parseJsonText(readFile(f));
        const Json::Value& ex = event["exception"]["values"][0];
        out.emplace_back(ex["type"].asString(), ex["value"].asString());
    }
    return out;
}

bool Contains(const std::vector<std::string>& texts, const std::string& text) {
    for (const auto& t : texts)
        if (t == text) return true;
    return false;
}

}  // namespace qavra::test
