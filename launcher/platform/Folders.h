#pragma once
// Where the launcher keeps things: application, documents, user defaults, cache and resources folders.
#include <filesystem>
#include <string>

namespace qavra::launcher {

// All folders derive from HOME and the XDG variables at the time of the call, so a test that
// points HOME at a temporary folder owns the whole tree.

// The install folder: ${XDG_DATA_HOME:-$HOME/.local/share}/Qavra/ (always ends in "/").
std::string GetApplicationFolder();
// The documents folder: $HOME/Documents/Qavra/ (always ends in "/"); prefs.xml, Logs/, .sentryLauncher.
std::string GetUserDocQavraFolder();
// The user-defaults file: ${XDG_CONFIG_HOME:-$HOME/.config}/Qavra/defaults.json.
std::filesystem::path GetUserDefaultsPath();
// Parent of the per-run temporary folders: ${XDG_CACHE_HOME:-$HOME/.cache}/Qavra/.
std::filesystem::path GetCacheFolder();

// The application resources: $QAVRA_LAUNCHER_RESOURCES when set, else <exe>/../share/qavra-launcher
// when it exists, else the build tree's copy. Empty when none exists.
std::filesystem::path GetResourcesFolder();
// A resource by name and type ("messages_en", "properties" -> messages_en.properties; an empty
// type means no extension). Empty path when the file does not exist.
std::filesystem::path GetResourcePath(const std::string& name, const std::string& type);

}  // namespace qavra::launcher
