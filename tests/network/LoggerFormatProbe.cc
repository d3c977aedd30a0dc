// Compiled by network_logger_format_check only, never linked: each line below passes a long long for
// %ld, and the compiler must say so once per logging entry point.
#include "util/Logger.h"

using qavra_network::Logger;
using qavra_network::LogLevel;

void probe(long long value) {
    Logger::error("%ld", value);
    Logger::warn("%ld", value);
    Logger::info("%ld", value);
    Logger::debug("%ld", value);
    Logger::log(LogLevel::Info, "", "%ld", value);
    Logger::getLogger().doLog(LogLevel::Info, "", "%ld", value);
}
