// The previous launcher version's placement lock, held by a process of its own: a flock on the install folder.
#pragma once
#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace qavra::test {

// The previous launcher version placed under a flock on the install folder itself. While both
// generations run (the launcher being upgraded), this version's placement waits for it too.
class PreviousVersionPlacing {
public:
    explicit PreviousVersionPlacing(const std::string& root) {
        int tell[2];
        if (pipe(tell) != 0 || pipe(release_) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(tell[0]);
            close(release_[1]);
            const int folder = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const char told = folder >= 0 && flock(folder, LOCK_EX) == 0 ? 'y' : 'n';
            if (write(tell[1], &told, 1) != 1) _exit(2);
            char byte = 0;
            if (read(release_[0], &byte, 1) < 0) _exit(2);
            _exit(0);  // the flock goes with the process
        }
        close(tell[1]);
        close(release_[0]);
        char told = 0;
        holds_ = read(tell[0], &told, 1) == 1 && told == 'y';
        close(tell[0]);
    }
    ~PreviousVersionPlacing() { LetGo(); }
    bool Holds() const { return holds_; }
    void LetGo() {
        if (release_[1] >= 0) close(release_[1]);
        release_[1] = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
    bool holds_ = false;
};

// Whether the kernel lists a process waiting for a flock on this inode (/proc/locks shows a
// blocked request as "-> FLOCK ... <major>:<minor>:<inode> ...").
inline bool FlockWaitedFor(ino_t inode) {
    std::ifstream locks("/proc/locks");
    const std::string suffix = ":" + std::to_string(inode);
    for (std::string line; std::getline(locks, line);) {
        if (line.find("-> FLOCK") == std::string::npos) continue;
        std::istringstream fields(line);
        for (std::string field; fields >> field;) {
            if (field.size() > suffix.size() && field.compare(field.size() - suffix.size(), suffix.size(), suffix) == 0)
                return true;
        }
    }
    return false;
}

}  // namespace qavra::test
