// The journal an interrupted placement left in the install folder, as any bytes, over an install
// folder of any shape, links out of it included: reading the journal never crashes, and settling
// it never touches nor looks at anything outside the install folder. The folder is a small file
// system in memory that resolves paths as the kernel does, so an action that leaves the folder
// through a link is seen, not only a path that reads as outside.
//
// Input: layout lines, a 0x1E byte, then the journal's bytes (without the byte: the journal only).
//   d <path>            a folder          f <path> <bytes>    a file
//   l <path> <target>   a link            ! <path> <n>        every call on path fails (n picks the errno)
// Paths are below "/" ("install/data/x"); the install folder is /install, beside it /outside.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "FuzzCheck.h"
#include "downloader/CRC32.h"
#include "downloader/InstallName.h"
#include "patcher/PlacementJournal.h"

using qavra::updater::DecodeJournal;
using qavra::updater::EncodeJournal;
using qavra::updater::gCRC;
using qavra::updater::JoinPlacement;
using qavra::updater::JournalRecord;
using qavra::updater::PLACEMENT_FOLDER;
using qavra::updater::PlacementFiles;
using qavra::updater::PlacementJournal;
using qavra::updater::ReadJournal;
using qavra::updater::SafePlacementPath;

namespace {

const std::string ROOT = "/install";

struct Node {
    enum Kind { FOLDER, FILE, LINK };
    Kind kind = FOLDER;
    bool inside = false;  // the install folder or something in it
    Node* parent = nullptr;
    std::map<std::string, std::unique_ptr<Node>> entries;  // FOLDER
    std::string bytes;                                     // FILE: content; LINK: target
};

std::vector<std::string> partsOf(std::string_view path) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        if (end > at) parts.emplace_back(path.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

// Folders, files and links in memory, with the answers of the disk's calls (PlacementFiles.h):
// links are followed in the folders above a path, and the last one only where the call follows
// it. Entering anything outside the install folder on the way (other than the top folder every
// path starts from) breaks the property.
class MemoryFolder final : public PlacementFiles {
public:
    MemoryFolder() {
        top_.kind = Node::FOLDER;
        add(&top_, "install", Node::FOLDER)->inside = true;
        add(add(&top_, "outside", Node::FOLDER), "victim", Node::FILE)->bytes = "the player's own";
    }

    // Applies a layout line; a line that does not fit is left out.
    void Lay(std::string_view line) {
        if (line.size() < 3 || line[1] != ' ') return;
        const char kind = line[0];
        line.remove_prefix(2);
        const size_t space = line.find(' ');
        const std::string path(line.substr(0, space));
        const std::string rest(space == std::string_view::npos ? std::string_view() : line.substr(space + 1));
        if (kind == '!') {
            failing_["/" + path] = rest.empty() ? 0 : static_cast<unsigned char>(rest[0]);
            return;
        }
        const auto parts = partsOf(path);
        if (parts.empty() || parts.size() > 16) return;
        Node* at = &top_;
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            if (parts[i] == "." || parts[i] == "..") return;
            auto it = at->entries.find(parts[i]);
            at = it != at->entries.end() ? it->second.get() : add(at, parts[i], Node::FOLDER);
            if (at->kind != Node::FOLDER) return;
        }
        if (parts.back() == "." || parts.back() == ".." || at->entries.count(parts.back())) return;
        Node* node = add(at, parts.back(), kind == 'd' ? Node::FOLDER : kind == 'l' ? Node::LINK : Node::FILE);
        node->bytes = rest;
    }

    // The journal's bytes in the placement's folder, where the layout left room for them.
    void PutJournal(std::string_view bytes) {
        Node* at = top_.entries["install"].get();
        auto folder = at->entries.find(std::string(PLACEMENT_FOLDER));
        at = folder != at->entries.end() ? folder->second.get() : add(at, std::string(PLACEMENT_FOLDER), Node::FOLDER);
        if (at->kind != Node::FOLDER) return;
        auto file = at->entries.find("journal");
        if (file == at->entries.end()) add(at, "journal", Node::FILE)->bytes = bytes;
    }

    // What stands at path, whatever the calls on it answer, for the checks of this program:
    // looking does not count as the journal's. Null: nothing.
    const Node* Peek(const std::string& path) {
        watching_ = false;
        const Node* node = walk(path, false).node;
        watching_ = true;
        return node;
    }
    bool Failing(const std::string& path) const { return failing_.count(std::string(fuzzPath(path))) > 0; }

    int Status(const std::string& path, struct stat& st) override {
        st = {};
        Walk w = walk(path, false);
        if (int e = failed(path, w)) return e;
        if (!w.node) return ENOENT;
        st.st_mode = w.node->kind == Node::FOLDER ? (S_IFDIR | 0755)
                     : w.node->kind == Node::LINK ? (S_IFLNK | 0777)
                                                  : (S_IFREG | 0644);
        st.st_ino = reinterpret_cast<uintptr_t>(w.node);
        st.st_size = static_cast<off_t>(w.node->bytes.size());
        return 0;
    }
    int ReadAll(const std::string& path, uint64_t limit, std::string& out) override {
        out.clear();
        Walk w = walk(path, false);
        if (int e = failed(path, w)) return e;
        if (!w.node) return ENOENT;
        if (w.node->kind == Node::LINK) return ELOOP;
        if (w.node->kind == Node::FOLDER) return EISDIR;
        if (w.node->bytes.size() > limit) return EFBIG;
        out = w.node->bytes;
        return 0;
    }
    int List(const std::string& path, std::vector<std::string>& names) override {
        names.clear();
        Walk w = walk(path, true);
        if (int e = failed(path, w)) return e;
        if (!w.node) return ENOENT;
        if (w.node->kind != Node::FOLDER) return ENOTDIR;
        for (const auto& [name, node] : w.node->entries) names.push_back(name);
        return 0;
    }
    int Changeable(const std::string& path) override { return folderAt(path); }
    bool Locked(const std::string& path) override { return failed(path, walk(path, false)) != 0; }
    int Checksum(const std::string& path, uint32_t& crc, uint64_t& length) override {
        Walk w = walk(path, false);
        if (int e = failed(path, w)) return e;
        if (!w.node) return ENOENT;
        if (w.node->kind != Node::FILE) return EINVAL;
        const auto& bytes = w.node->bytes;
        crc = gCRC.FullCRC(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        length = bytes.size();
        return 0;
    }
    bool Space(const std::string& path, uint64_t& freeBytes, uint64_t& block) override {
        freeBytes = 1ull << 30;
        block = 4096;
        return folderAt(path) == 0;
    }

    int MakeFolder(const std::string& path) override {
        Walk w = walk(path, false);
        if (int e = failed(path, w)) return e;
        if (w.node) return EEXIST;
        add(changedIn(w), w.name, Node::FOLDER);
        return 0;
    }
    int Rename(const std::string& from, const std::string& to) override { return rename(from, to, true); }
    int RenameNew(const std::string& from, const std::string& to) override { return rename(from, to, false); }
    int RemoveFile(const std::string& path) override {
        Walk w = walk(path, false);
        if (int e = failed(path, w)) return e;
        if (!w.node) return ENOENT;
        if (w.node->kind == Node::FOLDER) return EISDIR;
        changedIn(w)->entries.erase(w.name);
        return 0;
    }
    int RemoveFolder(const std::string& path) override {
        Walk w = walk(path, false);
        if (int e = failed(path, w)) return e;
        if (!w.node) return ENOENT;
        if (w.node->kind != Node::FOLDER) return ENOTDIR;
        if (!w.node->entries.empty()) return ENOTEMPTY;
        changedIn(w)->entries.erase(w.name);
        return 0;
    }
    int CopyNew(const std::string& from, const std::string& to) override {
        Walk source = walk(from, true);
        if (int e = failed(from, source)) return e;
        if (!source.node || source.node->kind != Node::FILE) return source.node ? EINVAL : ENOENT;
        return WriteNew(to, source.node->bytes);
    }
    int LinkNew(const std::string& from, const std::string& to) override {
        // Only placements name a file twice; settling, which this drives, never does.
        return CopyNew(from, to);
    }
    int WriteNew(const std::string& path, std::string_view bytes) override {
        Walk w = walk(path, false);
        if (int e = failed(path, w)) return e;
        if (w.node) return EEXIST;
        add(changedIn(w), w.name, Node::FILE)->bytes = bytes;
        return 0;
    }
    int AppendDurably(const std::string& path, std::string_view bytes, bool create) override {
        Walk w = walk(path, false);
        if (int e = failed(path, w)) return e;
        if (create && w.node) return EEXIST;
        if (!create && !w.node) return ENOENT;
        Node* file = w.node ? w.node : add(changedIn(w), w.name, Node::FILE);
        if (file->kind == Node::LINK) return ELOOP;
        if (file->kind == Node::FOLDER) return EISDIR;
        changedIn(w);
        file->bytes += bytes;
        return 0;
    }
    int FlushFolder(const std::string& path) override { return folderAt(path); }
    int FlushAll(const std::string& path) override { return folderAt(path); }
    void StartWriting(const std::string& path) override { walk(path, false); }
    int FlushAllAhead(const std::string& path) override { return folderAt(path); }

private:
    struct Walk {
        int error = 0;           // of a folder above
        Node* parent = nullptr;  // the folder the last name is in
        std::string name;
        Node* node = nullptr;  // what stands at it; null: nothing
    };

    Node* add(Node* folder, const std::string& name, Node::Kind kind) {
        auto node = std::make_unique<Node>();
        node->kind = kind;
        node->inside = folder->inside;
        node->parent = folder;
        Node* made = node.get();
        folder->entries[name] = std::move(node);
        return made;
    }

    // Where a walk enters: nothing outside the install folder but the top.
    void enter(const Node* node) const { FUZZ_CHECK(!watching_ || node == &top_ || node->inside); }

    // The kernel's lookup: "." and ".." as they come, links in the folders above followed (and
    // the last one when `follow`), at most 40 of them.
    Walk walk(const std::string& path, bool follow) {
        FUZZ_CHECK(path == ROOT || path == ROOT + "/" || fuzz::staysInside(ROOT, path));
        int links = 0;
        return walkFrom(&top_, path, follow, links);
    }
    Walk walkFrom(Node* at, std::string_view path, bool follow, int& links) {
        Walk w;
        if (!path.empty() && path[0] == '/') at = &top_;
        enter(at);
        const auto parts = partsOf(path);
        if (parts.empty()) {
            w.parent = at->parent ? at->parent : at;
            w.node = at;
            w.name = ".";
            return w;
        }
        for (size_t i = 0; i < parts.size(); ++i) {
            const std::string& part = parts[i];
            const bool last = i + 1 == parts.size();
            if (at->kind != Node::FOLDER) return {ENOTDIR, nullptr, {}, nullptr};
            Node* next = nullptr;
            if (part == ".") {
                next = at;
            } else if (part == "..") {
                next = at->parent ? at->parent : at;
            } else if (auto it = at->entries.find(part); it != at->entries.end()) {
                next = it->second.get();
            }
            if (last && (!follow || !next || next->kind != Node::LINK)) {
                if (next) enter(next);
                w.parent = at;
                w.name = part;
                w.node = next;
                return w;
            }
            if (!next) return {ENOENT, nullptr, {}, nullptr};
            if (next->kind == Node::LINK) {
                if (++links > 40) return {ELOOP, nullptr, {}, nullptr};
                Walk target = walkFrom(at, next->bytes, true, links);
                if (target.error != 0) return target;
                if (last) return target;
                if (!target.node) return {ENOENT, nullptr, {}, nullptr};
                next = target.node;
            }
            enter(next);
            at = next;
        }
        return w;
    }

    // The folder a change is made in: it must be the install folder's.
    Node* changedIn(const Walk& w) const {
        FUZZ_CHECK(w.parent && w.parent->inside);
        return w.parent;
    }

    int folderAt(const std::string& path) {
        Walk w = walk(path, true);
        if (int e = failed(path, w)) return e;
        if (!w.node) return ENOENT;
        return w.node->kind == Node::FOLDER ? 0 : ENOTDIR;
    }

    int failed(const std::string& path, const Walk& w) const {
        static constexpr int answers[] = {EIO, EACCES, EPERM, ENOSPC, EROFS, EBUSY, ENOENT, ENOTDIR};
        if (w.error != 0) return w.error;
        auto it = failing_.find(std::string(fuzzPath(path)));
        return it == failing_.end() ? 0 : answers[it->second % 8];
    }
    static std::string_view fuzzPath(std::string_view path) {
        while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
        return path;
    }

    int rename(const std::string& from, const std::string& to, bool replace) {
        Walk a = walk(from, false), b = walk(to, false);
        if (int e = failed(from, a)) return e;
        if (int e = failed(to, b)) return e;
        if (!a.node) return ENOENT;
        if (b.node == a.node) return 0;
        if (b.node && !replace) return EEXIST;
        // Not into itself.
        for (const Node* p = b.parent; p; p = p->parent)
            if (p == a.node) return EINVAL;
        if (b.node) {
            if (a.node->kind == Node::FOLDER && b.node->kind != Node::FOLDER) return ENOTDIR;
            if (a.node->kind != Node::FOLDER && b.node->kind == Node::FOLDER) return EISDIR;
            if (b.node->kind == Node::FOLDER && !b.node->entries.empty()) return ENOTEMPTY;
        }
        Node* into = changedIn(b);
        std::unique_ptr<Node> moved = std::move(changedIn(a)->entries[a.name]);
        a.parent->entries.erase(a.name);
        moved->parent = into;
        into->entries[b.name] = std::move(moved);
        return 0;
    }

    Node top_;
    std::map<std::string, unsigned> failing_;
    bool watching_ = true;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Settling logs; the lines are formatted but go nowhere (no log file without HOME).
    unsetenv("HOME");
    if (!std::freopen("/dev/null", "w", stdout)) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\x1e');
    const std::string layout = split == std::string::npos ? std::string() : input.substr(0, split);
    const std::string bytes = split == std::string::npos ? input : input.substr(split + 1);

    const ReadJournal read = DecodeJournal(bytes);
    if (read.refusal.empty()) {
        // What is trusted names only the release's own files, and reads back as written.
        for (const auto& r : read.records) {
            if (r.kind == JournalRecord::COMMITTED) continue;
            FUZZ_CHECK(SafePlacementPath(r.relative) == r.relative);
            const auto joined = JoinPlacement(ROOT, r.relative);
            FUZZ_CHECK(joined && fuzz::staysInside(ROOT, *joined));
        }
        const std::string written = EncodeJournal(read.records);
        FUZZ_CHECK(bytes.compare(0, written.size(), written) == 0);
        FUZZ_CHECK(bytes.find('\0', written.size()) == std::string::npos);
    }

    MemoryFolder folder;
    size_t lines = 0;
    for (size_t at = 0; at < layout.size() && lines < 64; ++lines) {
        size_t end = layout.find('\n', at);
        if (end == std::string::npos) end = layout.size();
        folder.Lay(std::string_view(layout).substr(at, end - at));
        at = end + 1;
    }
    folder.PutJournal(bytes);
    PlacementJournal journal(ROOT + "/", folder);
    const std::string journalPath = journal.FolderPath() + "/journal";
    const Node* standing = folder.Peek(journal.FolderPath());
    const Node* file = folder.Peek(journalPath);
    // A journal in the placement's folder that cannot be trusted is refused, whatever else stands.
    const bool refused = standing && standing->kind == Node::FOLDER && !folder.Failing(journal.FolderPath()) && file &&
                         file->kind == Node::FILE && !DecodeJournal(file->bytes).refusal.empty();

    const auto settled = journal.Settle();
    if (refused) FUZZ_CHECK(settled == PlacementJournal::Settled::REFUSED);

    // A number the next placement takes names nothing kept in the folder.
    standing = folder.Peek(journal.FolderPath());
    if (standing && standing->kind == Node::FOLDER && !folder.Failing(journal.FolderPath())) {
        const unsigned long next = journal.FirstFreeNumber();
        FUZZ_CHECK(!folder.Peek(journal.KeptPath(next)));
        FUZZ_CHECK(!folder.Peek(journal.TemporaryPath(next)));
    }
    return 0;
}
