/*
 * Writes a file through a hidden temporary one and reports failures as error codes taken from
 * errno. The order carries the guarantee: the data is synced before the rename makes it visible,
 * and the rename is made lasting by syncing the folder. Up to the rename, the first error skips
 * the later steps except close, and the temporary file is removed.
 */
#include "util/DurableFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qavra_network {

namespace {

// Must be called right after the failing call, before another one such as close can overwrite
// errno.
std::error_code lastError() { return {errno, std::system_category()}; }

std::error_code writeAll(int fd, const std::string& data) {
    std::size_t written = 0;
    while (written < data.size()) {
        // write may accept only part of the data, so the loop goes on from the bytes already
        // taken. An interruption by a signal before anything was written is retried.
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        written += static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return lastError();
    std::error_code error;
    if (::fsync(fd) != 0) error = lastError();
    ::close(fd);
    return error;
}

}  // namespace

std::error_code writeFileDurably(const std::filesystem::path& target, const std::string& content) {
    // A bare file name has an empty parent, which could not be opened for the folder sync.
    const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
    // The same folder keeps both names on one file system, which rename needs. mkostemp replaces
    // the six X in place, so temp then holds the real name for the rename and unlink.
    std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return lastError();
    std::error_code error = writeAll(fd, content);
    if (!error && ::fsync(fd) != 0) error = lastError();
    // The descriptor is closed after a failure too, but an earlier error is kept, as it names the
    // cause.
    if (::close(fd) != 0 && !error) error = lastError();
    if (!error && ::rename(temp.c_str(), target.c_str()) != 0) error = lastError();
    if (error) {
        ::unlink(temp.c_str());
        return error;
    }
    return syncFolder(folder);
}

}  // namespace qavra_network
