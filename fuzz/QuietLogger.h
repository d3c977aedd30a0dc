#pragma once
// The library's log lines are formatted (so their formatting is fuzzed too) but not printed.
#include "util/Logger.h"

namespace fuzz {

inline void quietLogger() {
    static const bool done = [] {
        qavra_network::Logger::setLogLevel(qavra_network::LogLevel::Debug);
        qavra_network::Logger::registerLoggingFunction([](char*) {});
        return true;
    }();
    (void)done;
}

}  // namespace fuzz
