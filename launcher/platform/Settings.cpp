// The launcher settings read from settings.json and the override file.
#include "platform/Settings.h"

#include <json/json.h>

#include <cstdlib>
#include <fstream>

#include "platform/Folders.h"
#include "platform/JsonFromStream.h"

namespace qavra::launcher {

namespace {

// A missing key or a value of another type leaves `out` as it was, but an empty string does
// replace it.
void readString(const Json::Value& root, const char* key, std::string& out) {
    if (root.isMember(key) && root[key].isString()) out = root[key].asString();
}

void readList(const Json::Value& root, const char* key, std::vector<std::string>& out) {
    if (!root.isMember(key) || !root[key].isArray()) return;
    // An array replaces the whole list instead of adding to it: ["a", "", 3] leaves just "a", and
    // [] empties the list.
    out.clear();
    for (const auto& v : root[key])
        if (v.isString() && !v.asString().empty()) out.push_back(v.asString());
}

}  // namespace

bool MergeLauncherSettingsFile(const std::filesystem::path& file, LauncherSettings& s) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    Json::Value root;
    // The object check must come before the key lookups, because jsoncpp's isMember raises an
    // error on an array or a plain value.
    if (!ReadJson(Json::CharReaderBuilder(), in, root) || !root.isObject()) return false;
    readString(root, "default_server_url", s.defaultServerUrl);
    readString(root, "update_root_url", s.updateRootUrl);
    readString(root, "probe_public_host", s.probePublicHost);
    readString(root, "probe_fallback_host", s.probeFallbackHost);
    readString(root, "login_redirect_uri", s.loginRedirectUri);
    readString(root, "slideshow_url", s.slideshowUrl);
    readString(root, "support_site_url", s.supportSiteUrl);
    readString(root, "connectivity_article_url", s.connectivityArticleUrl);
    readString(root, "crash_dsn", s.crashDsn);
    readList(root, "apps_to_stop_before_launch", s.appsToStopBeforeLaunch);
    // Only a JSON true or false counts; 1 or "true" leaves the earlier value in place.
    if (root.isMember("allow_http") && root["allow_http"].isBool()) s.allowHttp = root["allow_http"].asBool();
    return true;
}

LauncherSettings LoadLauncherSettings() {
    LauncherSettings s;
    // The results of both merges are ignored, so with no usable file the struct's defaults are
    // returned. The order matters: the later file wins for each key it holds.
    if (auto shipped = GetResourcePath("settings", "json"); !shipped.empty()) MergeLauncherSettingsFile(shipped, s);
    if (const char* over = std::getenv("QAVRA_LAUNCHER_SETTINGS"); over && *over) MergeLauncherSettingsFile(over, s);
    return s;
}

}  // namespace qavra::launcher
