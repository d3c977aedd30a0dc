/*
 * Stands between a placement and its file operations, so that a test can read back what was done,
 * in which order, and make a chosen step fail. Calls that change or flush files go through
 * record(), which consults the test's hook, runs the wrapped operation or withholds it, and
 * appends the outcome to ops. Queries pass straight to the wrapped files and leave no entry. Two
 * helpers complete it: disk files whose separate flushes do nothing, and a snapshot of a folder
 * tree as comparable text.
 */
#include "PlacementRecorder.h"

#include <sys/stat.h>

#include <cstdio>

#include "PatcherTestSupport.h"

using qavra::updater::DiskPlacementFiles;
using qavra::updater::PlacementFiles;

namespace fs = std::filesystem;

namespace qavra::test {

const char* KindName(FileOp::Kind kind) {
    switch (kind) {
        case FileOp::MAKE_FOLDER:
            return "make folder";
        case FileOp::RENAME:
            return "rename";
        case FileOp::RENAME_NEW:
            return "rename new";
        case FileOp::REMOVE_FILE:
            return "remove file";
        case FileOp::REMOVE_FOLDER:
            return "remove folder";
        case FileOp::COPY_NEW:
            return "copy new";
        case FileOp::LINK_NEW:
            return "link new";
        case FileOp::WRITE_NEW:
            return "write new";
        case FileOp::APPEND:
            return "append";
        case FileOp::FLUSH_FOLDER:
            return "flush folder";
        case FileOp::FLUSH_ALL:
            return "flush all";
    }
    // Reached only by a value outside the cases above; with no default label, compilers that check
    // switches over enums can point out a kind added later.
    return "?";
}

// Runs one operation through the hook and logs it whether it ran, failed or was withheld. The
// operation comes as a callable, so a nonzero stop code can be returned in its place without
// touching the disk. With stopAll set and `before` answering 5 at index 3, operations 0 to 2 run,
// while 3 and all later ones are logged with result 5 and never run.
int PlacementRecorder::record(FileOp op, const std::function<int()>& make) {
    const size_t index = ops.size();
    int stop = stopped_;
    // The hook sees the operation before it happens, with the index it will get in ops. Once
    // stopped_ is set the hook is no longer asked.
    if (stop == 0 && before) stop = before(index, op);
    // Without stopAll the code applies to this operation alone, and the next one asks the hook
    // again.
    if (stop != 0 && stopAll) stopped_ = stop;
    op.result = stop != 0 ? stop : make();
    ops.push_back(std::move(op));
    return ops.back().result;
}

// Queries bypass record(), so they still answer from the wrapped files after a stop and do not
// shift the indexes the hook counts by.
int PlacementRecorder::Status(const std::string& path, struct stat& st) {
    return inner_.Status(path, st);
}
int PlacementRecorder::ReadAll(const std::string& path, uint64_t limit, std::string& out) {
    return inner_.ReadAll(path, limit, out);
}
int PlacementRecorder::List(const std::string& folder, std::vector<std::string>& names) {
    return inner_.List(folder, names);
}
int PlacementRecorder::Changeable(const std::string& folder) {
    return inner_.Changeable(folder);
}
bool PlacementRecorder::Locked(const std::string& path) {
    return inner_.Locked(path);
}
int PlacementRecorder::Checksum(const std::string& path, uint32_t& crc, uint64_t& length) {
    return inner_.Checksum(path, crc, length);
}
bool PlacementRecorder::Space(const std::string& path, uint64_t& freeBytes, uint64_t& block) {
    return inner_.Space(path, freeBytes, block);
}

int PlacementRecorder::MakeFolder(const std::string& path) {
    return record(FileOp::of(FileOp::MAKE_FOLDER, path), [&] { return inner_.MakeFolder(path); });
}
int PlacementRecorder::Rename(const std::string& from, const std::string& to) {
    return record(FileOp::of(FileOp::RENAME, from, to), [&] { return inner_.Rename(from, to); });
}
int PlacementRecorder::RenameNew(const std::string& from, const std::string& to) {
    return record(FileOp::of(FileOp::RENAME_NEW, from, to), [&] { return inner_.RenameNew(from, to); });
}
int PlacementRecorder::RemoveFile(const std::string& path) {
    return record(FileOp::of(FileOp::REMOVE_FILE, path), [&] { return inner_.RemoveFile(path); });
}
int PlacementRecorder::RemoveFolder(const std::string& path) {
    return record(FileOp::of(FileOp::REMOVE_FOLDER, path), [&] { return inner_.RemoveFolder(path); });
}
namespace {

// A new file's op with the bytes and mode of the regular file it is made from.
FileOp newFileOf(FileOp::Kind kind, const std::string& from, const std::string& to) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link as the source counts as not regular and gets
    // empty bytes and mode 0, not its target's content.
    const bool regular = lstat(from.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    // Read before record() is entered, so the entry carries the source's bytes even when the copy
    // or link is then withheld or fails.
    FileOp op = FileOp::of(kind, from, to, regular ? readFile(from) : std::string());
    // Keeps the permission, set-id and sticky bits and drops the file type: 0100644 becomes 0644.
    op.mode = regular ? st.st_mode & 07777 : 0;
    return op;
}

}  // namespace

int PlacementRecorder::CopyNew(const std::string& from, const std::string& to) {
    return record(newFileOf(FileOp::COPY_NEW, from, to), [&] { return inner_.CopyNew(from, to); });
}
int PlacementRecorder::LinkNew(const std::string& from, const std::string& to) {
    return record(newFileOf(FileOp::LINK_NEW, from, to), [&] { return inner_.LinkNew(from, to); });
}
int PlacementRecorder::WriteNew(const std::string& path, std::string_view bytes) {
    // The entry needs its own copy of the bytes, since a string_view may not outlive the call.
    FileOp op = FileOp::of(FileOp::WRITE_NEW, path, {}, std::string(bytes));
    // A fixed value put in the entry, not a mode read back from the disk.
    op.mode = 0644;
    return record(std::move(op), [&] { return inner_.WriteNew(path, bytes); });
}
int PlacementRecorder::AppendDurably(const std::string& path, std::string_view bytes, bool create) {
    return record(FileOp::of(FileOp::APPEND, path, {}, std::string(bytes), create),
                  [&] { return inner_.AppendDurably(path, bytes, create); });
}
int PlacementRecorder::FlushFolder(const std::string& folder) {
    return record(FileOp::of(FileOp::FLUSH_FOLDER, folder), [&] { return inner_.FlushFolder(folder); });
}
int PlacementRecorder::FlushAll(const std::string& path) {
    return record(FileOp::of(FileOp::FLUSH_ALL, path), [&] { return inner_.FlushAll(path); });
}
// Neither this nor FlushAllAhead adds an entry, so a check that looks in ops for a flush does not
// count them as one.
void PlacementRecorder::StartWriting(const std::string& path) {
    inner_.StartWriting(path);
}
int PlacementRecorder::FlushAllAhead(const std::string& path) {
    return inner_.FlushAllAhead(path);
}

namespace {

// Passes everything to the real disk files except the flushes and the early writing, which do
// nothing and report success. Wrapped in a recorder, a flush is still logged with result 0, so its
// order can be checked without waiting for the disk.
class Unflushed final : public PlacementFiles {
public:
    int Status(const std::string& p, struct stat& st) override { return disk().Status(p, st); }
    int ReadAll(const std::string& p, uint64_t limit, std::string& out) override {
        return disk().ReadAll(p, limit, out);
    }
    int List(const std::string& p, std::vector<std::string>& names) override { return disk().List(p, names); }
    int Changeable(const std::string& p) override { return disk().Changeable(p); }
    bool Locked(const std::string& p) override { return disk().Locked(p); }
    int Checksum(const std::string& p, uint32_t& crc, uint64_t& length) override {
        return disk().Checksum(p, crc, length);
    }
    bool Space(const std::string& p, uint64_t& f, uint64_t& b) override { return disk().Space(p, f, b); }
    int MakeFolder(const std::string& p) override { return disk().MakeFolder(p); }
    int Rename(const std::string& a, const std::string& b) override { return disk().Rename(a, b); }
    int RenameNew(const std::string& a, const std::string& b) override { return disk().RenameNew(a, b); }
    int RemoveFile(const std::string& p) override { return disk().RemoveFile(p); }
    int RemoveFolder(const std::string& p) override { return disk().RemoveFolder(p); }
    int CopyNew(const std::string& a, const std::string& b) override { return disk().CopyNew(a, b); }
    int LinkNew(const std::string& a, const std::string& b) override { return disk().LinkNew(a, b); }
    int WriteNew(const std::string& p, std::string_view bytes) override { return disk().WriteNew(p, bytes); }
    int AppendDurably(const std::string& p, std::string_view bytes, bool create) override {
        return disk().AppendDurably(p, bytes, create);
    }
    int FlushFolder(const std::string&) override { return 0; }
    int FlushAll(const std::string&) override { return 0; }
    void StartWriting(const std::string&) override {}
    int FlushAllAhead(const std::string&) override { return 0; }

private:
    static PlacementFiles& disk() { return DiskPlacementFiles(); }
};

}  // namespace

PlacementFiles& UnflushedDiskFiles() {
    // One instance, made on first use and kept until the program ends, so the reference stays
    // valid for any recorder. It holds no state, so sharing it carries nothing from one test to
    // the next.
    static Unflushed files;
    return files;
}

// Describes each entry below the folder by type, mode and checksum, so two snapshots can be
// compared with ==. A missing folder and an empty one both give an empty map.
std::map<std::string, std::string> EntriesOf(const fs::path& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(folder, ec)) return out;
    // The iterator does not descend into linked folders by default. An error ends the walk, and
    // what was gathered up to then is returned.
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Works on the path text alone; fs::relative would resolve links and could file a link
        // under its target's name.
        const std::string rel = it->path().lexically_relative(folder).generic_string();
        struct stat st {};
        lstat(it->path().c_str(), &st);
        // Room enough: the mask leaves at most four octal digits, plus the terminator.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        if (S_ISDIR(st.st_mode)) {
            out[rel] = std::string("folder ") + mode;
        } else if (S_ISLNK(st.st_mode)) {
            out[rel] = "link";
        } else {
            // A checksum stands in for the content, giving text such as "file 0644 " followed by
            // the number in decimal.
            out[rel] = std::string("file ") + mode + " " + std::to_string(crcOf(readFile(it->path())));
        }
    }
    return out;
}

}  // namespace qavra::test
