// The opening of a download's files with the folder-access prompt, the opener tests replace, and
// the file time of a written file.
#include "downloader/TargetFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

#include "downloader/DownloadTypes.h"
#include "downloader/DownloaderSettings.h"
#include "downloader/FileHelpers.h"

namespace qavra::updater {

namespace {

FileOpener& opener() {
    static FileOpener open = [](const char* path, const char* mode) { return std::fopen(path, mode); };
    return open;
}

// Linux refuses with EACCES as often as EPERM; both mean the user must grant access.
bool accessRefused(int error) {
    return error == EPERM || error == EACCES;
}

}  // namespace

void SetFileOpenerForTesting(FileOpener open) {
    opener() = std::move(open);
}

bool LoadFile(FILE** out, const char* path, const char* mode) {
    if (!out || !path || !mode) return false;
    errno = 0;
    *out = opener()(path, mode);
    if (!*out && accessRefused(errno)) {
        FolderAccessBridge& bridge = GetFolderAccessBridge();
        bool agreed = bridge.promptUserForFolderAccess && bridge.promptUserForFolderAccess();
        if (agreed) {
            errno = 0;
            *out = opener()(path, mode);
        }
        if (!*out && (!agreed || accessRefused(errno))) {
            if (bridge.promptApplicationWillQuit) bridge.promptApplicationWillQuit();
            return false;
        }
    }
    return true;
}

void QuitForRefusedAccess() {
    FolderAccessBridge& bridge = GetFolderAccessBridge();
    if (bridge.quit) {
        bridge.quit();
    } else {
        std::exit(0);
    }
}

void SetFileModificationTime(const char* path, int64_t modTime) {
    if (modTime == NO_FILE_TIME) return;
    std::string p = ForwardSlashes(path);
    // The access time stays as it is without being read first; a missing file is left alone.
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(modTime), 0}};
    utimensat(AT_FDCWD, p.c_str(), times, 0);
}

}  // namespace qavra::updater
