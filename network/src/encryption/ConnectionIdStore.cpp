/*
 * Keeps one number per key digest in a JSON file: the mark below which ids count as used. A
 * reservation takes the lock, reads the whole file, raises one mark and writes the file back, all
 * before the lock is released. Failures come back as error codes, and the caller may use the range
 * only when there is none.
 */
#include "encryption/ConnectionIdStore.h"

#include <fcntl.h>
#include <json/writer.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "user-defaults/UserDefaults.h"
#include "util/DurableFile.h"
#include "util/JsonRead.h"

namespace protocol_encryption {

namespace {

std::error_code lastError() { return {errno, std::system_category()}; }

std::string hex(const ConnectionIdStore::Digest& digest) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t byte : digest) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

// Holds an exclusive lock on the file for its life.
class FileLock {
public:
    // The constructor does not throw on failure but leaves the reason in `error`, which must be
    // checked before relying on the lock. Closing the descriptor in the destructor releases it;
    // O_CLOEXEC keeps a program started by exec from inheriting it.
    explicit FileLock(const std::filesystem::path& path) : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd < 0) {
            error = lastError();
            return;
        }
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            error = lastError();
            return;
        }
    }
    ~FileLock() {
        if (fd >= 0) ::close(fd);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    std::error_code error;

private:
    const int fd;
};

// A missing file yields an empty object and no error, which is how the first reservation starts.
// Other open or read failures are returned.
std::error_code readMarks(const std::filesystem::path& path, Json::Value& marks) {
    marks = Json::Value(Json::objectValue);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? std::error_code() : lastError();
    std::string text;
    char buffer[4096];
    std::error_code error;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = lastError();
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Checked before parsing, so text cut short by a failed read is not taken for the record.
    if (error) return error;
    if (!qavra_network::readJson(text, marks) || !marks.isObject()) {
        return std::make_error_code(std::errc::bad_message);
    }
    return {};
}

}  // namespace

ConnectionIdStore::ConnectionIdStore(std::filesystem::path path) : filePath(std::move(path)) {}

std::filesystem::path ConnectionIdStore::defaultPath() {
    return qavra_network::UserDefaults::defaultPath().parent_path() / "connection-ids.json";
}

std::error_code ConnectionIdStore::reserve(const Digest& digest, uint32_t from, uint32_t count, uint32_t& start,
                                           uint32_t& mark) {
    std::error_code error;
    const std::filesystem::path folder = filePath.parent_path();
    std::filesystem::create_directories(folder, error);
    if (error) return error;
    // Taken before the read and held until return. Otherwise two processes could read the same
    // mark and hand out the same ids.
    const FileLock lock(folder / ("." + filePath.filename().string() + ".lock"));
    if (lock.error) return lock.error;

    Json::Value marks;
    if ((error = readMarks(filePath, marks))) return error;
    const std::string name = hex(digest);
    uint32_t stored = 0;
    if (marks.isMember(name)) {
        const Json::Value& value = marks[name];
        // Treating a bad mark as 0 would hand out used ids again.
        if (!value.isUInt() || value.asUInt() > CONNECTION_ID_COUNT) return std::make_error_code(std::errc::bad_message);
        stored = value.asUInt();
    }
    // With `from` 10, a stored mark of 8 and a count of 4 the range is 10 to 13; with `from` 3 it
    // is 8 to 11.
    start = std::min(std::max(from, stored), CONNECTION_ID_COUNT);
    // The 64-bit sum cannot wrap, and near the end the range shrinks: 65534 plus 4 gives 65536,
    // leaving two ids.
    mark = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(start) + count, CONNECTION_ID_COUNT));
    // True for a spent key, where start and mark are both 65536 and there is nothing to record.
    if (mark <= stored) return {};
    // The other keys' marks stay in the object and are written back with this one.
    marks[name] = mark;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return qavra_network::writeFileDurably(filePath, Json::writeString(writer, marks) + "\n");
}

}  // namespace protocol_encryption
