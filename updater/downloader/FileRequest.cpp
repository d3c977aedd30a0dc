// One file's request: its check when it is queued, and what its local file, address and cap are.
#include "downloader/FileRequest.h"

#include "downloader/DownloaderSettings.h"
#include "downloader/FileHelpers.h"
#include "downloader/SafePath.h"

namespace qavra::updater {

// Builds a request from a name and derives the local path, the address and the size cap from its
// fields. Both Named forms leave the other fields at their defaults, so folder, server address and
// length must be filled in before the derived values mean anything.
FileRequest FileRequest::Named(std::string name) {
    FileRequest request;
    // The check must read name before the next line moves it away.
    request.nameInside = SafeRelativePath(name).has_value();
    request.name = std::move(name);
    return request;
}

FileRequest FileRequest::Named(const InstallName& name) {
    FileRequest request;
    request.nameInside = true;
    request.name = name.str();
    return request;
}

std::string FileRequest::LocalFile() const {
    // No separator is added, so localPath must already end in one: "/a/" and "b\c" give "/a/b/c".
    return ForwardSlashes(localPath + name);
}

std::string FileRequest::Address(const std::string& relPath) const {
    std::string url = ForwardSlashes(serverURL);
    if (!relPath.empty()) url += EscapeUrlPath(relPath) + "/";
    return url + EscapeUrlPath(name);
}

uint64_t FileRequest::Limit() const {
    if (length != 0) return length;
    return unsizedLimit != 0 ? unsizedLimit : GetDownloaderSettings().maxUnsizedBytes;
}

void FileRequest::Join(const FileRequest& other) {
    for (const auto& callback : other.callbacks)
        if (callback) callbacks.push_back(callback);
    for (auto progress : other.progressCallbacks)
        if (progress) progressCallbacks.push_back(progress);
}

void FileRequest::Detach() {
    callbacks.clear();
    progressCallbacks.clear();
}

}  // namespace qavra::updater
