// The launcher's folders from HOME and the XDG variables.
#include "platform/Folders.h"

#include <unistd.h>

#include <cstdlib>

namespace qavra::launcher {

namespace fs = std::filesystem;

namespace {

// Works out the launcher's paths from environment variables and the executable's location, afresh
// on each call and without creating any folder. Unset and empty variables look the same to the
// callers, as both arrive as an empty string.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// XDG says a relative value is invalid and must be ignored.
fs::path xdgOr(const char* var, const char* homeRelative) {
    std::string v = env(var);
    if (!v.empty() && v[0] == '/') return v;
    // With XDG_DATA_HOME=/data the base is /data; with "data" or nothing it is $HOME/.local/share.
    // Without HOME the result is relative to the working directory.
    return fs::path(env("HOME")) / homeRelative;
}

std::string withSlash(const fs::path& p) {
    std::string s = p.string();
    if (s.empty() || s.back() != '/') s += '/';
    return s;
}

fs::path executableDir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

}  // namespace

std::string GetApplicationFolder() {
    return withSlash(xdgOr("XDG_DATA_HOME", ".local/share") / "Qavra");
}
std::string GetUserDocQavraFolder() {
    return withSlash(fs::path(env("HOME")) / "Documents" / "Qavra");
}
fs::path GetUserDefaultsPath() {
    return xdgOr("XDG_CONFIG_HOME", ".config") / "Qavra" / "defaults.json";
}
fs::path GetCacheFolder() {
    return xdgOr("XDG_CACHE_HOME", ".cache") / "Qavra";
}

fs::path GetResourcesFolder() {
    std::error_code ec;
    // The override wins without a check that the folder exists.
    if (std::string v = env("QAVRA_LAUNCHER_RESOURCES"); !v.empty()) return v;
    if (fs::path exeDir = executableDir(); !exeDir.empty()) {
        fs::path installed = exeDir / ".." / "share" / "qavra-launcher";
        // Resolves the "..": an executable in /opt/q/bin gives /opt/q/share/qavra-launcher.
        if (fs::is_directory(installed, ec)) return fs::weakly_canonical(installed, ec);
    }
    fs::path build = QAVRA_BUILD_RESOURCES_DIR;
    if (fs::is_directory(build, ec)) return build;
    return {};
}

fs::path GetResourcePath(const std::string& name, const std::string& type) {
    fs::path dir = GetResourcesFolder();
    // A slash in the name is refused, so a name cannot lead into another folder.
    if (dir.empty() || name.empty() || name.find('/') != std::string::npos) return {};
    fs::path p = dir / (type.empty() ? name : name + "." + type);
    std::error_code ec;
    // The error_code overload keeps a failed lookup from throwing; it counts as a missing file.
    return fs::exists(p, ec) ? p : fs::path();
}

}  // namespace qavra::launcher
