#include "PlacementUndo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "Log.h"

namespace fs = std::filesystem;

// The journal is a run of records "<kind><number> <relative path>\0". Kinds: 'C' an entry was
// created where nothing stood, 'D' a folder was created, 'R' what stood there was moved aside
// under its number, 'K' the placement was committed. A record cut short by a kill is ignored:
// its change was never begun.

namespace {

constexpr const char* JOURNAL = "journal";

struct Record {
    char kind;
    unsigned long number;
    std::string relative;
};

std::vector<Record> readJournal(const std::string& file) {
    std::vector<Record> records;
    FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return records;
    std::string text;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\0', at);
        if (end == std::string::npos) break;
        std::string record = text.substr(at, end - at);
        at = end + 1;
        size_t space = record.find(' ');
        if (record.empty() || space == std::string::npos) continue;
        Record r{record[0], std::strtoul(record.c_str() + 1, nullptr, 10), record.substr(space + 1)};
        records.push_back(std::move(r));
    }
    return records;
}

void logLine(const char* format, const std::string& a, int error) {
    char line[2048];
    std::snprintf(line, sizeof line, format, a.c_str(), error, std::strerror(error));
    Log(line);
}

bool isFolder(const struct stat& st) {
    return S_ISDIR(st.st_mode);
}

}  // namespace

PlacementUndo::PlacementUndo(std::string installRoot) : root_(std::move(installRoot)) {
    if (root_.empty()) root_ = ".";
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

PlacementUndo::~PlacementUndo() {
    if (journalFd_ >= 0) close(journalFd_);
    if (lockFd_ >= 0) close(lockFd_);  // releases the lock
}

std::string PlacementUndo::path(const std::string& relative) const {
    return root_ + "/" + relative;
}

std::string PlacementUndo::folder() const {
    return root_ + "/" + FOLDER;
}

bool PlacementUndo::Lock() {
    lockFd_ = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lockFd_ < 0 && errno == ENOENT) {
        // A first install may name a folder that is not there yet.
        std::error_code ec;
        fs::create_directories(root_, ec);
        lockFd_ = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (lockFd_ < 0) return false;
    while (flock(lockFd_, LOCK_EX) != 0) {
        if (errno != EINTR) return false;
    }
    if (!settleLeftover()) {
        errno = EIO;
        return false;
    }
    return true;
}

bool PlacementUndo::Start() {
    if (mkdir(folder().c_str(), 0700) != 0) return false;
    journalFd_ = open((folder() + "/" + JOURNAL).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    return journalFd_ >= 0;
}

bool PlacementUndo::note(char kind, unsigned long number, const std::string& relative) {
    std::string record = kind + std::to_string(number) + " " + relative;
    record.push_back('\0');
    // One write per record: the page cache keeps it through a kill of the process; the one flush
    // of the file system before the new manifest goes in makes it durable with the placed files.
    size_t done = 0;
    while (done < record.size()) {
        ssize_t n = write(journalFd_, record.data() + done, record.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool PlacementUndo::Created(const std::string& relative) {
    return note('C', 0, relative);
}

bool PlacementUndo::FolderCreated(const std::string& relative) {
    return note('D', 0, relative);
}

bool PlacementUndo::MoveAside(const std::string& relative) {
    const unsigned long number = moved_++;
    if (!note('R', number, relative)) return false;
    return rename(path(relative).c_str(), (folder() + "/" + std::to_string(number)).c_str()) == 0;
}

bool PlacementUndo::Commit() {
    if (!note('K', 0, "")) return false;
    committed_ = true;
    return true;
}

bool PlacementUndo::RollBack() {
    if (journalFd_ >= 0) {
        close(journalFd_);
        journalFd_ = -1;
    }
    return settleLeftover();
}

void PlacementUndo::Finish() {
    if (journalFd_ >= 0) {
        close(journalFd_);
        journalFd_ = -1;
    }
    std::error_code ec;
    fs::remove_all(folder(), ec);
}

bool PlacementUndo::settleLeftover() {
    struct stat st;
    if (lstat(folder().c_str(), &st) != 0) return true;
    if (!isFolder(st)) {
        // Not ours; a placement could not start beside it.
        errno = EEXIST;
        return false;
    }
    std::vector<Record> records = readJournal(folder() + "/" + JOURNAL);
    bool committed = false;
    for (const auto& r : records) committed = committed || r.kind == 'K';
    bool whole = true;
    if (!committed) {
        Log("Patcher: Putting back the release that an unfinished placement changed...\n");
        for (auto it = records.rbegin(); it != records.rend(); ++it) {
            const std::string target = path(it->relative);
            if (it->kind == 'C') {
                if (unlink(target.c_str()) != 0 && errno != ENOENT) {
                    logLine("Patcher: ERROR: could not remove \"%s\" (%d, %s) to put the release back!\n", target,
                            errno);
                    whole = false;
                }
            } else if (it->kind == 'D') {
                // Left when something not ours is in it; what was ours is gone by now.
                if (rmdir(target.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
                    logLine("Patcher: WARNING: could not remove folder \"%s\" (%d, %s).\n", target, errno);
                }
            } else if (it->kind == 'R') {
                const std::string kept = folder() + "/" + std::to_string(it->number);
                struct stat keptSt, now;
                if (lstat(kept.c_str(), &keptSt) != 0) continue;  // never moved, or already back
                // A rename replaces a file with a file; a folder and a file stand in each other's
                // way and the new one goes first.
                if (lstat(target.c_str(), &now) == 0 && isFolder(now) != isFolder(keptSt)) {
                    int gone = isFolder(now) ? rmdir(target.c_str()) : unlink(target.c_str());
                    if (gone != 0) {
                        logLine("Patcher: ERROR: could not clear \"%s\" (%d, %s) to put the release back!\n", target,
                                errno);
                        whole = false;
                        continue;
                    }
                }
                if (rename(kept.c_str(), target.c_str()) != 0) {
                    logLine("Patcher: ERROR: could not put \"%s\" back (%d, %s)!\n", target, errno);
                    whole = false;
                }
            }
        }
    }
    if (!whole) return false;
    std::error_code ec;
    fs::remove_all(folder(), ec);
    return !ec;
}

void PlacementUndo::Recover(const std::string& installRoot) {
    PlacementUndo undo(installRoot);
    struct stat st;
    if (lstat(undo.folder().c_str(), &st) != 0) return;
    undo.lockFd_ = open(undo.root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (undo.lockFd_ < 0) return;
    // A placement running now holds the lock; its journal is not a leftover.
    if (flock(undo.lockFd_, LOCK_EX | LOCK_NB) != 0) return;
    undo.settleLeftover();
}
