#pragma once
// One file's request, from the moment it is queued until its record is completed: what the pending
// queue holds, what a running transfer carries and what a retry puts back in the queue, the same
// object all the way. Touched only by the thread that runs the passes.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "downloader/DownloadTypes.h"
#include "downloader/InstallName.h"

namespace qavra::updater {

struct FileRequest {
    // A name from outside the downloader (a version file's, the manifest's, a caller's), checked
    // here, once: whether it stays inside the download folder.
    static FileRequest Named(std::string name);
    // A checked install name stays inside any folder it is joined to: nothing is checked again.
    static FileRequest Named(const InstallName& name);

    // The name as it was asked for: the key of every look-up, and the file's path below the
    // server folder and below the local folder.
    std::string name;
    uint64_t length = 0;        // 0: not given (no length test)
    uint64_t unsizedLimit = 0;  // without a length: what it may grow to (0: maxUnsizedBytes)
    int64_t modTime = NO_FILE_TIME;
    // The server's base address and the local folder, as they were when the file was queued.
    std::string serverURL;
    std::string localPath;
    uint32_t checksum = NO_FILE_CHECKSUM;
    // The name stays inside the download folder; a request whose name does not is refused when
    // it would start, and nothing is written for it.
    bool nameInside = false;
    // Who waits for the file: each request of its name that joined this one adds its own.
    std::vector<DownloadDoneCallback> callbacks;
    std::vector<DownloadProgressCallback> progressCallbacks;
    int retries = 0;  // failed attempts so far
    // A retry after an HTTP failure waits for this time; it is passed over until then.
    std::chrono::steady_clock::time_point notBefore{};

    // The local file: the local folder and the name, every '\' a '/'.
    std::string LocalFile() const;
    // The request's address below the server folder `relPath` (none when empty); each segment of
    // the name is escaped, so a space, '#', '?' or '%' names the file rather than cutting or
    // re-reading the address.
    std::string Address(const std::string& relPath) const;
    // The most the file may hold: its length, or without one its own cap.
    uint64_t Limit() const;
    // Another request of the same name joins this one: its callbacks, never a null one, are called
    // with this one's.
    void Join(const FileRequest& other);
    // Nobody waits for the file any more: its callbacks are dropped, the request stays.
    void Detach();
};

// The name the queue's entries go by.
using PendingFile = FileRequest;

}  // namespace qavra::updater
