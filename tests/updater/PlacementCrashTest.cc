// Crash states, not only kills: the file operations of a real placement are recorded, and for
// every point of the sequence the states a power cut could leave there are built (what was
// flushed stands; an unflushed change or file content may or may not have reached the disk) and
// recovered. Each must end exactly the old release or, once the commit is on the disk, exactly
// the new one, with nothing of the updater's left over. So must a recovery cut short in its turn.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <tuple>

#include "LauncherCallOrder.h"
#include "Patcher.h"
#include "PatcherTestSupport.h"
#include "PlacementJournal.h"
#include "PlacementRecorder.h"
#include "SafePath.h"

namespace fs = std::filesystem;
using namespace qavra::test;

namespace {

using Tree = std::map<std::string, std::string>;

// The path without "." or ".." segments and without a final "/".
std::string normal(const std::string& path) {
    std::string out = fs::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

bool related(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    auto within = [](const std::string& outer, const std::string& inner) {
        return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
    };
    return a == b || within(a, b) || within(b, a);
}

bool conflict(const FileOp& x, const FileOp& y) {
    for (const auto* p : {&x.a, &x.b})
        for (const auto* q : {&y.a, &y.b})
            if (related(*p, *q)) return true;
    return false;
}

// Which of the first `end` ops a power cut at `end` cannot take back, by the flushes among them.
// A change is on the disk once its folder (or every folder) was flushed after it; a new file's
// bytes only once every folder was.
struct Durability {
    std::vector<bool> change, content;
};
Durability durableAt(const std::vector<FileOp>& ops, size_t end) {
    Durability d{std::vector<bool>(end, false), std::vector<bool>(end, false)};
    for (size_t i = 0; i < end; ++i) {
        const FileOp& op = ops[i];
        const bool hasContent = op.kind == FileOp::COPY_NEW || op.kind == FileOp::WRITE_NEW;
        d.content[i] = !hasContent || op.kind == FileOp::APPEND;
        d.change[i] = !op.changes() || (op.kind == FileOp::APPEND && !op.create);
        for (size_t j = i + 1; j < end && !(d.change[i] && d.content[i]); ++j) {
            if (ops[j].result != 0) continue;
            if (ops[j].kind == FileOp::FLUSH_ALL) d.change[i] = d.content[i] = true;
            if (ops[j].kind == FileOp::FLUSH_FOLDER) {
                for (const auto* p : {&op.a, &op.b}) {
                    if (!p->empty() && normal(fs::path(normal(*p)).parent_path().string()) == normal(ops[j].a))
                        d.change[i] = true;
                }
            }
        }
    }
    return d;
}

// One state a power cut can leave: which changes reached the disk, whether each new file's bytes
// did, and how much of an append in flight.
struct Variant {
    std::vector<char> applied, content;
    size_t tornBytes = 0;  // of ops[end], when it is an append in flight
    std::string name;
    bool operator<(const Variant& o) const {
        return std::tie(applied, content, tornBytes) < std::tie(o.applied, o.content, o.tornBytes);
    }
};

// The sensible ones: everything (a kill), nothing unflushed, the unflushed changes in order up to
// each one (with and without the bytes of new files), all but each one (and what depends on it),
// and an append cut short.
std::vector<Variant> variantsAt(const std::vector<FileOp>& ops, size_t end) {
    const Durability d = durableAt(ops, end);
    std::vector<size_t> pending;
    for (size_t i = 0; i < end; ++i)
        if (ops[i].result == 0 && ops[i].changes() && !d.change[i]) pending.push_back(i);
    auto base = [&](bool allChanges, bool allContent) {
        Variant v;
        v.applied.assign(end, 0);
        v.content.assign(end, 0);
        for (size_t i = 0; i < end; ++i) {
            v.applied[i] = ops[i].result == 0 && (allChanges || d.change[i]);
            v.content[i] = allContent || d.content[i];
        }
        return v;
    };
    std::set<Variant> out;
    auto add = [&](Variant v, std::string name) {
        v.name = std::move(name);
        out.insert(std::move(v));
    };
    add(base(true, true), "all");
    add(base(false, false), "only what was flushed");
    for (size_t k = 0; k < pending.size(); ++k) {
        for (bool content : {true, false}) {
            Variant v = base(false, content);
            for (size_t m = 0; m <= k; ++m) v.applied[pending[m]] = 1;
            add(std::move(v),
                "unflushed up to op " + std::to_string(pending[k]) + (content ? "" : ", new files empty"));
        }
        Variant v = base(true, true);
        for (size_t m = k; m < pending.size(); ++m)
            if (m == k || conflict(ops[pending[k]], ops[pending[m]])) v.applied[pending[m]] = 0;
        add(std::move(v), "all but op " + std::to_string(pending[k]));
    }
    if (end < ops.size() && ops[end].kind == FileOp::APPEND && ops[end].bytes.size() > 1) {
        const std::string& bytes = ops[end].bytes;
        for (size_t torn : {bytes.size() / 2, bytes.size() - 1}) {
            Variant v = base(true, true);
            v.tornBytes = torn;
            add(std::move(v), "append cut at " + std::to_string(torn));
        }
    }
    return {out.begin(), out.end()};
}

// Copies a tree as it is, links as links.
void copyTree(const fs::path& from, const fs::path& to) {
    fs::remove_all(to);
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

class Replay {
public:
    Replay(const std::string& from, const std::string& to) : from_(normal(from)), to_(normal(to)) {}
    std::string map(const std::string& path) const {
        const std::string p = normal(path);
        if (p == from_) return to_;
        if (p.compare(0, from_.size() + 1, from_ + "/") == 0) return to_ + p.substr(from_.size());
        return path;  // outside the install folder: a staged source, read from the record
    }
    // Makes op on the disk again, below the new root. Its failure is the state's own business: an
    // op whose premise a power cut took away cannot have happened either.
    void apply(const FileOp& op, bool content, size_t torn = 0) const {
        const std::string a = map(op.a), b = map(op.b);
        switch (op.kind) {
            case FileOp::MAKE_FOLDER:
                ::mkdir(a.c_str(), 0777);
                break;
            case FileOp::RENAME:
                ::rename(a.c_str(), b.c_str());
                break;
            case FileOp::RENAME_NEW:
                DiskPlacementFiles().RenameNew(a, b);
                break;
            case FileOp::REMOVE_FILE:
                ::unlink(a.c_str());
                break;
            case FileOp::REMOVE_FOLDER:
                ::rmdir(a.c_str());
                break;
            case FileOp::COPY_NEW:
            case FileOp::WRITE_NEW:
                DiskPlacementFiles().WriteNew(op.kind == FileOp::COPY_NEW ? b : a, content ? op.bytes : std::string());
                break;
            case FileOp::APPEND: {
                int fd = ::open(a.c_str(), O_WRONLY | O_APPEND | (op.create ? O_CREAT | O_EXCL : 0), 0600);
                if (fd < 0) break;
                const std::string bytes = torn ? op.bytes.substr(0, torn) : op.bytes;
                if (::write(fd, bytes.data(), bytes.size()) < 0) ADD_FAILURE() << "write " << a;
                ::close(fd);
                break;
            }
            default:
                break;
        }
    }

private:
    std::string from_, to_;
};

struct Scenario {
    const char* what;
    Release a, b;
    bool failLate;  // the last new file cannot be placed: the placement rolls back
};

class PlacementCrash : public PatcherPeerTest {
protected:
    CallOrderOutcome run() {
        CallOrderOptions o;
        o.downloadFolder = stagingArg();
        o.installFolder = installArg();
        o.retries = 0;
        return RunLauncherCallOrder(o);
    }
    std::string root() const { return normal(install().string()); }

    // The state the ops [0, end) leave under `variant`, built in `at` from the tree in `base`.
    void build(const fs::path& base, const fs::path& at, const std::vector<FileOp>& ops, const std::string& opsRoot,
               size_t end, const Variant& v) {
        copyTree(base, at);
        Replay replay(opsRoot, at.string());
        for (size_t i = 0; i < end; ++i)
            if (v.applied[i]) replay.apply(ops[i], v.content[i]);
        if (v.tornBytes) replay.apply(ops[end], true, v.tornBytes);
    }

    // Recovers the state in `at` (through `files`) and checks what stands.
    ::testing::AssertionResult recoversTo(const fs::path& at, const Tree& expected, PlacementFiles& files) {
        PlacementJournal journal(at.string() + "/", files);
        const auto settled = journal.Settle();
        if (settled == PlacementJournal::Settled::GAVE_UP || settled == PlacementJournal::Settled::REFUSED)
            return ::testing::AssertionFailure() << "the recovery gave up";
        const Tree now = EntriesOf(at);
        if (now == expected) return ::testing::AssertionSuccess();
        auto failure = ::testing::AssertionFailure();
        for (const auto& [path, what] : now)
            if (!expected.count(path) || expected.at(path) != what) failure << "\n  stands: " << path << " " << what;
        for (const auto& [path, what] : expected)
            if (!now.count(path)) failure << "\n  missing: " << path << " " << what;
        return failure;
    }

    static Release releaseA() {
        Release r;
        r.version = "3.0.0";
        r.folder = "v300";
        r.manifestName = "QavraMac_3.0.0_manifest.xml";
        r.files = {{"keep.bin", patternBytes(3000, 1), ""},
                   {"changed.bin", patternBytes(4000, 2), ""},
                   {"dropped.bin", patternBytes(500, 3), ""},
                   {"data/x", "a file that becomes a folder", ""},
                   {"data/y/inner.bin", "a folder that becomes a file", ""},
                   {"sounds/ambient/wind", "a file below which a deep folder comes", ""}};
        return r;
    }
    // Changes, adds and drops files, makes new folders, and turns files into folders and back.
    static Release releaseB() {
        Release r;
        r.version = "3.1.0";
        r.folder = "v310";
        r.manifestName = "QavraMac_3.1.0_manifest.xml";
        r.files = {{"keep.bin", patternBytes(3000, 1), ""},
                   {"changed.bin", patternBytes(4100, 12), ""},
                   {"fresh/sub/new.bin", patternBytes(700, 13), ""},
                   {"data/x/inner.bin", "now in a folder", ""},
                   {"data/y", "now a file", ""},
                   {"sounds/ambient/wind/deep/er/y.bin", "deep below", ""},
                   {"zz_last.bin", patternBytes(900, 14), ""}};
        return r;
    }
};

TEST_F(PlacementCrash, EveryPowerCutDuringAPlacementEndsInOneWholeRelease) {
    const std::vector<Scenario> scenarios = {
        {"a placement that commits", releaseA(), releaseB(), false},
        {"a placement that fails on its last file and rolls back", releaseA(), releaseB(), true},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.what);
        fs::remove_all(install());
        fs::remove_all(staging());
        InstallDefaults(install());
        Publish(server_, s.a);
        ASSERT_EQ(run().result, CallOrderOutcome::UPDATED);
        Publish(server_, s.b);

        // The placement of B, recorded on the disk as it happens; the tree as it was when it began.
        const fs::path oldTree = work_.path() / "old", newTree = work_.path() / "new";
        PlacementRecorder recorder;
        bool copied = false;
        recorder.before = [&](size_t, const FileOp& op) {
            if (!copied) copyTree(install(), oldTree);
            copied = true;
            // The last new file's move into place fails as a full or broken disk would fail it.
            const bool last = op.kind == FileOp::RENAME_NEW && op.b.size() >= 11 &&
                              op.b.compare(op.b.size() - 11, 11, "zz_last.bin") == 0;
            return s.failLate && last ? EIO : 0;
        };
        CallOrderOutcome out;
        {
            ScopedPlacementFiles scoped(recorder);
            out = run();
        }
        ASSERT_TRUE(copied);
        EXPECT_EQ(out.result, s.failLate ? CallOrderOutcome::FAILED : CallOrderOutcome::UPDATED) << out.code;
        const std::vector<FileOp> ops = recorder.ops;
        size_t commit = ops.size();
        for (size_t i = 0; i < ops.size(); ++i)
            if (ops[i].kind == FileOp::APPEND && !ops[i].create && ops[i].result == 0) commit = i;
        EXPECT_EQ(commit == ops.size(), s.failLate);

        // The releases the states must end in: as before, and as the whole placement left it.
        const Tree before = EntriesOf(oldTree);
        const auto whole = variantsAt(ops, ops.size());
        build(oldTree, newTree, ops, root(), ops.size(),
              *std::find_if(whole.begin(), whole.end(), [](const Variant& v) { return v.name == "all"; }));
        const Tree after = EntriesOf(newTree);
        Tree installed = EntriesOf(install()), placed = after;
        placed.erase("UPDATING.txt");  // the launcher's marker, which it removes after a successful update
        if (!s.failLate) installed.erase("UPDATING.txt");
        EXPECT_EQ(s.failLate ? after : placed, installed);
        EXPECT_EQ(after == before, s.failLate);

        size_t states = 0, recoveries = 0;
        // The same state is reached from many points (nothing changes between two flushes of
        // nothing); each is built once.
        std::set<std::string> seen;
        auto keyOf = [](const Variant& v, size_t end) {
            std::string key;
            for (size_t i = 0; i < v.applied.size(); ++i) key += v.applied[i] ? (v.content[i] ? 'A' : 'a') : '-';
            if (v.tornBytes) key += "/" + std::to_string(end) + ":" + std::to_string(v.tornBytes);
            return key;
        };
        const fs::path at = work_.path() / "state", cut = work_.path() / "cut";
        for (size_t end = 0; end <= ops.size(); ++end) {
            const Tree& expected = end > commit ? after : before;
            const auto variants = variantsAt(ops, end);
            for (const Variant& v : variants) {
                if (!seen.insert(keyOf(v, end)).second) continue;
                SCOPED_TRACE("power cut before op " + std::to_string(end) + " of " + std::to_string(ops.size()) +
                             (end < ops.size() ? std::string(" (") + KindName(ops[end].kind) + " " + ops[end].a + ")"
                                               : std::string()) +
                             ", " + v.name);
                build(oldTree, at, ops, root(), end, v);
                ++states;
                // The recovery, recorded; then cut short at each of its own ops (all it made
                // standing, or only what it flushed) and recovered once more.
                PlacementRecorder recovery(UnflushedDiskFiles());
                ASSERT_TRUE(recoversTo(at, expected, recovery));
                if (v.name != "all" && v.name != "only what was flushed") continue;
                const fs::path crashed = work_.path() / "crashed";
                build(oldTree, crashed, ops, root(), end, v);
                std::set<std::string> seenCut;
                for (size_t stop = 0; stop < recovery.ops.size(); ++stop) {
                    for (const Variant& w : variantsAt(recovery.ops, stop)) {
                        if (w.name != "all" && w.name != "only what was flushed") continue;
                        if (!seenCut.insert(keyOf(w, stop)).second) continue;
                        SCOPED_TRACE("and again before op " + std::to_string(stop) + " of its recovery, " + w.name);
                        build(crashed, cut, recovery.ops, at.string(), stop, w);
                        ++recoveries;
                        ASSERT_TRUE(recoversTo(cut, expected, UnflushedDiskFiles()));
                    }
                }
            }
        }
        std::printf("%s: %zu ops, %zu crash states, %zu cut recoveries\n", s.what, ops.size(), states, recoveries);
    }
}

}  // namespace
