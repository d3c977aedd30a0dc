#pragma once

namespace qavra_network {

// A smaller value is more severe; a message is emitted when its level is at or below the current one.
enum class LogLevel : int { Error = 1, Warn = 2, Info = 3, Debug = 4 };

}  // namespace qavra_network
