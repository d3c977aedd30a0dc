#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "patcher/PlacementFiles.h"

namespace qavra::test {

// One change or flush a placement (or a recovery) asked of the file system, as it was asked.
struct FileOp {
    enum Kind {
        MAKE_FOLDER,
        RENAME,
        RENAME_NEW,
        REMOVE_FILE,
        REMOVE_FOLDER,
        COPY_NEW,
        LINK_NEW,
        WRITE_NEW,
        APPEND,
        FLUSH_FOLDER,
        FLUSH_ALL,
    };
    Kind kind = MAKE_FOLDER;
    std::string a, b;     // the paths (b: the target of a rename or copy)
    std::string bytes;    // what a copy, a second name, a write or an append put in the file
    unsigned mode = 0;    // COPY_NEW, LINK_NEW, WRITE_NEW: the new file's permission bits
    bool create = false;  // APPEND: made the file
    int result = 0;       // the errno answered (0: done)
    bool changes() const { return kind != FLUSH_FOLDER && kind != FLUSH_ALL; }
    static FileOp of(Kind kind, std::string a, std::string b = {}, std::string bytes = {}, bool create = false) {
        FileOp op;
        op.kind = kind;
        op.a = std::move(a);
        op.b = std::move(b);
        op.bytes = std::move(bytes);
        op.create = create;
        return op;
    }
};
const char* KindName(FileOp::Kind kind);

// The disk's own file operations, with every change and flush recorded in order. Before each one
// `before` may stop it: an errno answers it (and, with stopAll, every later one) without doing it,
// as if the process had died or the disk had gone there. Reads pass through, and so do the calls
// ahead of a flush: they run on a helper thread, and nothing is on the disk by them.
class PlacementRecorder : public updater::PlacementFiles {
public:
    // Where the ops go once recorded: the disk, or a stand-in that only pretends to flush.
    explicit PlacementRecorder(updater::PlacementFiles& inner = updater::DiskPlacementFiles()) : inner_(inner) {}
    std::vector<FileOp> ops;
    // Index of the op about to be made; answers 0 to let it through.
    std::function<int(size_t index, const FileOp& op)> before;
    bool stopAll = false;  // once one op is stopped, stop every later one with the same errno

    int Status(const std::string& path, struct stat& st) override;
    int ReadAll(const std::string& path, uint64_t limit, std::string& out) override;
    int List(const std::string& folder, std::vector<std::string>& names) override;
    int Changeable(const std::string& folder) override;
    bool Locked(const std::string& path) override;
    int Checksum(const std::string& path, uint32_t& crc, uint64_t& length) override;
    bool Space(const std::string& path, uint64_t& freeBytes, uint64_t& block) override;
    int MakeFolder(const std::string& path) override;
    int Rename(const std::string& from, const std::string& to) override;
    int RenameNew(const std::string& from, const std::string& to) override;
    int RemoveFile(const std::string& path) override;
    int RemoveFolder(const std::string& path) override;
    int CopyNew(const std::string& from, const std::string& to) override;
    int LinkNew(const std::string& from, const std::string& to) override;
    int WriteNew(const std::string& path, std::string_view bytes) override;
    int AppendDurably(const std::string& path, std::string_view bytes, bool create) override;
    int FlushFolder(const std::string& folder) override;
    int FlushAll(const std::string& path) override;
    void StartWriting(const std::string& path) override;
    int FlushAllAhead(const std::string& path) override;

private:
    int record(FileOp op, const std::function<int()>& make);
    updater::PlacementFiles& inner_;
    int stopped_ = 0;
};

// The disk's file operations, but a flush only answers that it was done. For states whose
// durability a test models itself: a real flush would only cost time.
updater::PlacementFiles& UnflushedDiskFiles();

// Installs a recorder as the placement's file operations for the object's life.
class ScopedPlacementFiles {
public:
    explicit ScopedPlacementFiles(updater::PlacementFiles& files) { updater::SetPlacementFilesForTesting(&files); }
    ~ScopedPlacementFiles() { updater::SetPlacementFilesForTesting(nullptr); }
};

// Every entry below the folder, without following links: "folder <mode>", "link" or
// "file <mode> <crc>" (the permission bits in octal).
std::map<std::string, std::string> EntriesOf(const std::filesystem::path& folder);

}  // namespace qavra::test
