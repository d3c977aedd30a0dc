// The scan of /proc for the current user's processes by executable name.
#include "app/ProcessScan.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace qavra::launcher {

namespace {

// Finds the current user's processes by walking the numbered folders under procRoot and comparing
// names taken from "comm" and the "exe" link. Processes can end during the walk, so unreadable
// entries are passed over. KillUserProcessesByName signals what that search returns.
std::string firstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

bool isNumber(const std::string& s) {
    // all_of is true for an empty string, hence the separate test.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<int> FindUserProcessesByName(const std::vector<std::string>& names, const std::filesystem::path& procRoot) {
    std::vector<int> found;
    if (names.empty()) return found;
    const int self = static_cast<int>(getpid());
    std::error_code ec;
    // If procRoot cannot be opened, the loop has no entries and the result is empty.
    for (const auto& entry : std::filesystem::directory_iterator(procRoot, ec)) {
        const std::string pidText = entry.path().filename().string();
        if (!isNumber(pidText)) continue;
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != getuid()) continue;
        const int pid = std::stoi(pidText);
        if (pid == self) continue;
        // Both names are needed: the kernel cuts "comm" to 15 characters, while a script's "exe"
        // points to its interpreter.
        std::vector<std::string> candidates{firstLine(entry.path() / "comm")};
        std::error_code linkError;
        const auto exe = std::filesystem::read_symlink(entry.path() / "exe", linkError);
        if (!linkError) candidates.push_back(exe.filename().string());
        const bool match = std::any_of(candidates.begin(), candidates.end(), [&](const std::string& c) {
            return !c.empty() && std::find(names.begin(), names.end(), c) != names.end();
        });
        if (match) found.push_back(pid);
    }
    return found;
}

int KillUserProcessesByName(const std::vector<std::string>& names, const std::filesystem::path& procRoot) {
    int killed = 0;
    // A process that ended since the scan makes kill fail and is not counted.
    for (int pid : FindUserProcessesByName(names, procRoot))
        if (::kill(pid, SIGKILL) == 0) ++killed;
    return killed;
}

}  // namespace qavra::launcher
