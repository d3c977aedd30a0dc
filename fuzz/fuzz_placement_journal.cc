// The journal an interrupted placement left in the install folder, as any bytes: reading it never
// crashes, and settling it never touches (nor looks at) anything outside the install folder,
// whatever the folder answers.
#include <cstdio>
#include <cstdlib>

#include "FuzzCheck.h"
#include "PlacementJournal.h"
#include "SafePath.h"

namespace {

const std::string ROOT = "/install";

// An install folder made up from the path alone, so every answer is the same within one input
// and inputs reach every branch; every path asked about must lie inside it.
class MadeUpFolder final : public PlacementFiles {
public:
    explicit MadeUpFolder(std::string journal) : journal_(std::move(journal)) {}

    int Status(const std::string& path, struct stat& st) override {
        inside(path);
        st = {};
        if (path == folder() || path == ROOT) {
            st.st_mode = S_IFDIR | 0755;
            return 0;
        }
        if (path == folder() + "/journal") {
            st.st_mode = S_IFREG | 0600;
            return 0;
        }
        static constexpr int answers[] = {ENOENT, 0, 0, ENOTDIR, EACCES, 0, ENOENT, EIO};
        const size_t h = hash(path);
        const int e = answers[h % 8];
        if (e == 0) st.st_mode = (h / 8) % 2 ? (S_IFDIR | 0755) : (S_IFREG | 0644);
        return e;
    }
    int ReadAll(const std::string& path, uint64_t limit, std::string& out) override {
        inside(path);
        out.clear();
        if (path != folder() + "/journal") return ENOENT;
        if (journal_.size() > limit) return EFBIG;
        out = journal_;
        return 0;
    }
    int List(const std::string& path, std::vector<std::string>& names) override {
        inside(path);
        names.clear();
        if (path == folder()) names = {"journal", "0", "new-1", "journal-unsettled-2", "stray"};
        return 0;
    }
    int Changeable(const std::string& path) override { return answer(path); }
    bool Locked(const std::string& path) override { return answer(path) != 0; }
    int Checksum(const std::string& path, uint32_t& crc, uint64_t& length) override {
        crc = static_cast<uint32_t>(hash(path));
        length = hash(path) % 4096;
        return answer(path);
    }
    bool Space(const std::string& path, uint64_t& freeBytes, uint64_t& block) override {
        inside(path);
        freeBytes = 1ull << 30;
        block = 4096;
        return true;
    }
    int MakeFolder(const std::string& path) override { return answer(path); }
    int Rename(const std::string& from, const std::string& to) override { return answer(from) | answer(to); }
    int RenameNew(const std::string& from, const std::string& to) override { return answer(from) | answer(to); }
    int RemoveFile(const std::string& path) override { return answer(path); }
    int RemoveFolder(const std::string& path) override {
        static constexpr int answers[] = {0, ENOENT, ENOTDIR, ENOTEMPTY, EBUSY};
        inside(path);
        return answers[hash(path) % 5];
    }
    int CopyNew(const std::string&, const std::string& to) override { return answer(to); }
    int WriteNew(const std::string& path, std::string_view) override { return answer(path); }
    int AppendDurably(const std::string& path, std::string_view, bool) override { return answer(path); }
    int FlushFolder(const std::string& path) override { return answer(path); }
    int FlushAll(const std::string& path) override { return answer(path); }
    void StartWriting(const std::string& path) override { inside(path); }
    int FlushAllAhead(const std::string& path) override { return answer(path); }

private:
    static std::string folder() { return ROOT + "/" + std::string(PLACEMENT_FOLDER); }
    static void inside(const std::string& path) {
        FUZZ_CHECK(path == ROOT || path == ROOT + "/" || fuzz::staysInside(ROOT, path));
    }
    static size_t hash(const std::string& path) { return std::hash<std::string>{}(path); }
    static int answer(const std::string& path) {
        inside(path);
        return hash(path) % 5 == 0 ? EPERM : 0;
    }
    std::string journal_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Settling logs; the lines are formatted but go nowhere (no log file without HOME).
    unsetenv("HOME");
    if (!std::freopen("/dev/null", "w", stdout)) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    const ReadJournal read = DecodeJournal(bytes);
    if (read.refusal.empty()) {
        // What is trusted names only the release's own files, and reads back as written.
        for (const auto& r : read.records) {
            if (r.kind == JournalRecord::COMMITTED) continue;
            FUZZ_CHECK(SafeInstallPath(r.relative) == r.relative);
            const auto joined = JoinInstall(ROOT, r.relative);
            FUZZ_CHECK(joined && fuzz::staysInside(ROOT, *joined));
        }
        const std::string written = EncodeJournal(read.records);
        FUZZ_CHECK(bytes.compare(0, written.size(), written) == 0);
        FUZZ_CHECK(bytes.find('\0', written.size()) == std::string::npos);
    }

    MadeUpFolder folder(bytes);
    PlacementJournal journal(ROOT + "/", folder);
    const auto settled = journal.Settle();
    if (!read.refusal.empty()) FUZZ_CHECK(settled == PlacementJournal::Settled::REFUSED);
    return 0;
}
