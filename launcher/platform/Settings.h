#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace qavra::launcher {

// Every value the launcher treats as "a setting". Loaded from settings.json among the
// application resources; QAVRA_LAUNCHER_SETTINGS=<file> layers another file's keys on top
// (the development backend and the tests use it). Shipped values are production https
// addresses and hold no secret.
struct LauncherSettings {
    std::string defaultServerUrl;                     // "default_server_url": API server, no trailing slash
    std::string updateRootUrl;                        // "update_root_url": ".../gameassets/Qavra_Updates_Root/"
    std::string probePublicHost;                      // "probe_public_host": host name, no scheme
    std::string probeFallbackHost;                    // "probe_fallback_host": host name, no scheme
    std::string loginRedirectUri;                     // "login_redirect_uri": http address with a one-word host
    std::string slideshowUrl;                         // "slideshow_url": content host + /static/web/launcher/embed.html
    std::string supportSiteUrl;                       // "support_site_url": the error box's first button
    std::string connectivityArticleUrl;               // "connectivity_article_url": offline start support article
    std::string crashDsn;                             // "crash_dsn": empty means reports are kept, not sent
    std::vector<std::string> appsToStopBeforeLaunch;  // "apps_to_stop_before_launch": executable basenames
    bool allowHttp = false;                           // "allow_http": plain http allowed (loopback backends only)
};

// Reads one settings file onto `settings`: keys present in the file replace the values, other
// keys stay. False when the file is missing or is not a JSON object (settings unchanged).
bool MergeLauncherSettingsFile(const std::filesystem::path& file, LauncherSettings& settings);

// The shipped settings.json, then the file named by QAVRA_LAUNCHER_SETTINGS when set.
LauncherSettings LoadLauncherSettings();

}  // namespace qavra::launcher
