#pragma once
#include <filesystem>
#include <string>
#include <system_error>

namespace qavra_network {

// Any thread. Replaces the file with the content as a whole: a temporary file beside it is written and
// flushed, renamed over the target, and the folder is flushed too, so that after a crash the file holds
// either the old content or the new one. The error of the first step that failed; the old file then stays.
std::error_code writeFileDurably(const std::filesystem::path& target, const std::string& content);

}  // namespace qavra_network
