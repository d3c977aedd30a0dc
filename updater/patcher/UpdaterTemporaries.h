#pragma once
#include <string>
#include <string_view>

#include "downloader/InstallName.h"

namespace qavra::updater {

// The short-lived files the updater makes in the install folder beside the player's: the
// temporaries its whole-file writes rename over the version-file-name file, the update marker and
// the launcher's version file, and the case probe. A kill or a power cut can leave one; the next
// start removes it. Callable from any thread; other launchers may write and sweep the same folder
// at the same time.

// Their names: "<target>" SAVED_TEMPORARY_INFIX "XXXXXX", LAUNCHER_VERSION_TEMPORARY_PREFIX "XXXXXX"
// and CASE_PROBE_PREFIX "XXXXXX" (InstallName.h, where no name from outside may take them).

// Makes a new file from a template ending in "XXXXXX" (as mkostemp does), and holds it locked
// while it is open: the sweep below never takes it from under its writer. Answers the open file
// (close it once its name is gone, by a rename or a removal) with the name made in `path`, or -1
// with errno set.
int CreateTemporary(std::string& path);

// Replaces the launcher's version file in the install folder with `bytes`, through a temporary held
// as CreateTemporary holds it, renamed over the file and flushed: a check another launcher runs
// meanwhile always finds a whole file. False (the old file left) on any failure.
bool ReplaceLauncherVersionFile(const std::string& installFolder, std::string_view bytes);

// Whether a name in the install folder is one the patcher makes there and renames or removes
// soon after.
bool IsUpdaterTemporary(std::string_view name);

// Removes what a kill or a power cut left of those in the install folder: regular files that no
// running writer holds. Logs each. A placement lock file nobody holds goes too.
void RemoveTemporariesLeft(const std::string& installFolder);

}  // namespace qavra::updater
