#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qavra::updater {

// Every file operation of a placement and of its recovery, one call for each system call that
// decides what a crash can leave behind. Tests put their own in front of the disk's to record the
// sequence and to stop a process in the middle of it. Paths are whole paths, made by the caller's
// one join; nothing here follows a final symbolic link. Each call answers 0 or the errno of its
// failure. Used by one thread at a time (the one that places or recovers), but for the two calls
// ahead of a flush, which a helper thread of the placing one may make beside the others.
class PlacementFiles {
public:
    virtual ~PlacementFiles() = default;

    // ---- reads ----
    virtual int Status(const std::string& path, struct stat& st) = 0;
    virtual int ReadAll(const std::string& path, uint64_t limit, std::string& out) = 0;
    virtual int List(const std::string& folder, std::vector<std::string>& names) = 0;
    // 0 when entries can be made and removed in the folder: writable, searchable, not marked
    // immutable or append-only.
    virtual int Changeable(const std::string& folder) = 0;
    // Marked immutable or append-only: it can be neither replaced nor moved.
    virtual bool Locked(const std::string& path) = 0;
    // The CRC-32 and length of the regular file at path (a link is not followed).
    virtual int Checksum(const std::string& path, uint32_t& crc, uint64_t& length) = 0;
    // Bytes free to this process on the file system of path, and its block size; false when unknown.
    virtual bool Space(const std::string& path, uint64_t& freeBytes, uint64_t& block) = 0;

    // ---- changes; none is durable until one of the flushes below covers it ----
    virtual int MakeFolder(const std::string& path) = 0;
    // Replaces a file (or an empty folder) standing at `to`, as rename does.
    virtual int Rename(const std::string& from, const std::string& to) = 0;
    // Refused with EEXIST when anything stands at `to`.
    virtual int RenameNew(const std::string& from, const std::string& to) = 0;
    virtual int RemoveFile(const std::string& path) = 0;
    virtual int RemoveFolder(const std::string& path) = 0;  // an empty one
    // A new file at `to` (refused when anything stands there) with the data, mode and times of the
    // regular file `from`.
    virtual int CopyNew(const std::string& from, const std::string& to) = 0;
    // A second name `to` (refused when anything stands there) for the regular file `from`, itself
    // never a link. Between file systems, or on one without second names, it fails (EXDEV, EPERM
    // and the like) and the caller copies instead.
    virtual int LinkNew(const std::string& from, const std::string& to) = 0;
    // A new file at path (refused when anything stands there) holding bytes, mode 0644.
    virtual int WriteNew(const std::string& path, std::string_view bytes) = 0;

    // ---- durability ----
    // Appends bytes to the file and returns once they are on the disk (created new when create is
    // true, refused when it exists then). Its name in its folder is not covered: FlushFolder is.
    virtual int AppendDurably(const std::string& path, std::string_view bytes, bool create) = 0;
    // The folder's entries (names made, renamed or removed in it) are on the disk.
    virtual int FlushFolder(const std::string& folder) = 0;
    // Everything changed on the file system that holds path is on the disk.
    virtual int FlushAll(const std::string& path) = 0;

    // ---- ahead of a flush, while the placing thread goes on ----
    // Nothing counts as on the disk by these, only by a FlushAll after them.
    // Starts writing the file at path to the disk, and returns.
    virtual void StartWriting(const std::string& path) = 0;
    // FlushAll's work, begun ahead of it. A failure is a failure to write what it covered (which the
    // FlushAll after it may not hear of again).
    virtual int FlushAllAhead(const std::string& path) = 0;
};

// The disk's own. Stateless; shared.
PlacementFiles& DiskPlacementFiles();

// Tests only: the operations placements and recoveries of this process use from now on (null: the
// disk's). Set while no placement runs.
void SetPlacementFilesForTesting(PlacementFiles* files);
PlacementFiles& CurrentPlacementFiles();

}  // namespace qavra::updater
