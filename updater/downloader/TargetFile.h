#pragma once
// Opening the files a download writes (its target and the transfer log) where the system may refuse
// the folder to the launcher, and giving a written file its time. Called on the thread that runs the
// passes; the folder-access prompts block it until the user answers.
#include <cstdint>
#include <cstdio>

namespace qavra::updater {

// Opens path into *out, asking the user for folder access when it is refused. False when the user
// did not grant it (the caller quits, QuitForRefusedAccess); otherwise true, and *out is null when
// the open failed for another reason (errno tells which).
bool LoadFile(FILE** out, const char* path, const char* mode);
// The user left the launcher without access to its folder: the process ends (exit status 0), or a
// test's bridge observes it and returns.
void QuitForRefusedAccess();
// Gives the file at path the modification time (seconds), keeping its access time; NO_FILE_TIME,
// or a missing file, does nothing.
void SetFileModificationTime(const char* path, int64_t modTime);

}  // namespace qavra::updater
