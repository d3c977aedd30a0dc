// The patcher's one log form beyond Log.h's: an operation on a path that failed with a system error.
#pragma once
#include <string>

namespace qavra::updater {

// Writes `format`, which takes the path, the error number and its text ("%s", "%d", "%s", in that
// order), through Log.h's formatter.
void LogPathError(const char* format, const std::string& path, int error);

}  // namespace qavra::updater
