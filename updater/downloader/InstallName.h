#pragma once
// The names that may stand in the install folder, checked once: a name from outside (a manifest path, a manifest's
// or a version file's name) becomes an InstallName only through InstallName::Check, so whatever takes one takes a
// checked name. The updater's own names, which no such name may take, are listed here.
#include <compare>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace qavra::updater {

// The updater's own names at the top of the install folder. No name from outside may take one, in any letter case.
// The placement's folder: its journal and what it keeps aside.
inline constexpr std::string_view PLACEMENT_FOLDER = "Qavra_placement_undo";
// The lock that placements and recoveries take turns through: there while held, or after its
// holder was killed until the next start.
inline constexpr std::string_view PLACEMENT_LOCK_FILE = "Qavra_placement.lock";
// The version-file-name file, which every placement writes, and the update marker.
inline constexpr std::string_view INSTALL_NAME_FILE = "Qavra_ver_cur_filename.txt";
inline constexpr std::string_view INSTALL_MARKER_FILE = "UPDATING.txt";
// Those two are saved through a temporary of their name, this and six letters after it.
inline constexpr std::string_view SAVED_TEMPORARY_INFIX = ".tmp-";
// The probe of the install folder's letter case: this and six letters.
inline constexpr std::string_view CASE_PROBE_PREFIX = "Qavra_Case_Probe_";
// The launcher's version file, which the launcher writes from its own copy at every start and the check reads as
// the running launcher's version.
inline constexpr std::string_view LAUNCHER_VERSION_NAME = "LauncherMac_ver_cur.xml";
// Its write's temporary: this and six letters.
inline constexpr std::string_view LAUNCHER_VERSION_TEMPORARY_PREFIX = ".LauncherMac_ver_cur.xml.";

// A relative name in the install folder that stays inside it and takes none of the updater's own names.
class InstallName {
public:
    // The one check: a safe relative path (backslashes become slashes; no absolute path, no empty, "." or ".."
    // segment, no NUL) whose first segment is none of the updater's own names, nor folds into one as a file system
    // that ignores letter case may fold it. Nothing when refused.
    static std::optional<InstallName> Check(std::string_view text);

    const std::string& str() const { return text_; }
    const char* c_str() const { return text_.c_str(); }
    operator const std::string&() const { return text_; }
    operator std::string_view() const { return text_; }

    bool operator==(const InstallName&) const = default;
    auto operator<=>(const InstallName&) const = default;
    friend bool operator==(const InstallName& a, std::string_view b) { return a.text_ == b; }
    friend std::ostream& operator<<(std::ostream& out, const InstallName& name) { return out << name.text_; }

private:
    explicit InstallName(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// The same check for a caller that wants the text: InstallName::Check's text, or nothing.
std::optional<std::string> SafeInstallPath(std::string_view text);
// Two names from outside in the install folder take one entry, or one lies below the other, as a
// file system that ignores letter case may fold them.
bool InstallNamesCollide(std::string_view a, std::string_view b);
// The same in two steps, for a caller comparing many names with a few: a name folded as
// InstallNamesCollide compares it (nothing when it is not a safe relative path), and whether two
// names so folded collide.
std::optional<std::string> FoldedInstallName(std::string_view text);
bool FoldedInstallNamesCollide(std::string_view a, std::string_view b);
// base / relative for a name from outside in the install folder.
std::optional<std::filesystem::path> JoinInstall(const std::filesystem::path& base, std::string_view relative);
// What a placement changes in the install folder: a name from outside, or the version-file-name
// file (exactly so written). Never anything in the placement's folder.
std::optional<std::string> SafePlacementPath(std::string_view text);
std::optional<std::filesystem::path> JoinPlacement(const std::filesystem::path& base, std::string_view relative);

}  // namespace qavra::updater
