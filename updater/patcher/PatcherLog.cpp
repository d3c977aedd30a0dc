// The patcher's log form of a path and its system error.
#include "patcher/PatcherLog.h"

#include <cstring>

#include "log/Log.h"

namespace qavra::updater {

void LogPathError(const char* format, const std::string& path, int error) {
    LogText(FormatLogText(format, path.c_str(), error, std::strerror(error)));
}

}  // namespace qavra::updater
