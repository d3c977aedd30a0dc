#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace qavra::launcher {

// Processes of the current user whose executable name (the kernel's command name, which for a
// script is the script's file name, or the base name of the executable) equals one of `names`
// exactly. `procRoot` is "/proc" outside tests. Any thread.
std::vector<int> FindUserProcessesByName(const std::vector<std::string>& names,
                                         const std::filesystem::path& procRoot = "/proc");
// Sends SIGKILL to each process FindUserProcessesByName finds; returns how many were signalled.
int KillUserProcessesByName(const std::vector<std::string>& names, const std::filesystem::path& procRoot = "/proc");

}  // namespace qavra::launcher
