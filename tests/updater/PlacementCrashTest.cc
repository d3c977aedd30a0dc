// Crash states, not only kills: the file operations of a real placement are recorded, and for
// points of the sequence the states a power cut could leave there are built (what was flushed
// stands; each unflushed change and each new file's bytes may or may not have reached the disk)
// and the launcher is started on them as a player starts it. Each must end exactly as a start on
// the old release or, once the commit is on the disk, on the new one, with nothing of the
// updater's left over and every file's mode kept. So must a start whose recovery was cut short in
// its turn. The states are too many to try all: those around every flush and the commit always
// are, the rest are sampled from a seed that a failure prints (QAVRA_CRASH_SEED repeats a run,
// QAVRA_CRASH_ALL=1 tries every state).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <tuple>

#include "LauncherCallOrder.h"
#include "PatcherTestSupport.h"
#include "PlacementRecorder.h"
#include "app/AppDelegate.h"
#include "bridge/ObjCBridge.h"
#include "curl/CurlSetup.h"
#include "downloader/DownloaderSettings.h"
#include "downloader/InstallName.h"
#include "platform/Folders.h"
#include "platform/ScriptedPlatform.h"
#include "platform/UserDefaultsStore.h"

using qavra::updater::DiskPlacementFiles;
using qavra::updater::PLACEMENT_LOCK_FILE;
using qavra::updater::SetFolderAccessBridge;

namespace fs = std::filesystem;
using namespace qavra::test;
using qavra::launcher::AppDelegate;
using qavra::launcher::AppPlatform;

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

bool hasContent(const FileOp& op) {
    // A second name's bytes are the download's, which are on the disk no sooner than a copy's.
    return op.kind == FileOp::COPY_NEW || op.kind == FileOp::LINK_NEW || op.kind == FileOp::WRITE_NEW;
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
        d.content[i] = !hasContent(op);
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
// all but the bytes of each new file, and an append cut short.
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
    for (size_t i = 0; i < end; ++i) {
        if (ops[i].result != 0 || d.content[i] || ops[i].bytes.empty()) continue;
        Variant v = base(true, true);
        v.content[i] = 0;
        add(std::move(v), "all but the bytes of op " + std::to_string(i));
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

// The same state is reached from many points (nothing changes between two flushes of nothing).
std::string keyOf(const Variant& v, size_t end) {
    std::string key;
    for (size_t i = 0; i < v.applied.size(); ++i) key += v.applied[i] ? (v.content[i] ? 'A' : 'a') : '-';
    if (v.tornBytes) key += "/" + std::to_string(end) + ":" + std::to_string(v.tornBytes);
    return key;
}

// The points next to every flush of the sequence, the commit's included: the state just before
// one holds the most that a power cut can still take back, the one just after the least.
std::set<size_t> aroundFlushes(const std::vector<FileOp>& ops) {
    std::set<size_t> ends;
    for (size_t i = 0; i < ops.size(); ++i) {
        if (ops[i].changes() && ops[i].kind != FileOp::APPEND) continue;
        ends.insert(i);
        ends.insert(i + 1);
    }
    return ends;
}

// Copies a tree as it is, links as links, modes kept.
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
    // op whose premise a power cut took away cannot have happened either. A new file whose bytes
    // were lost is there empty, with its mode.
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
            case FileOp::LINK_NEW:
            case FileOp::WRITE_NEW: {
                const std::string& to = op.kind == FileOp::WRITE_NEW ? a : b;
                if (DiskPlacementFiles().WriteNew(to, content ? op.bytes : std::string()) == 0)
                    ::chmod(to.c_str(), op.mode);
                break;
            }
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

// Two releases and the modes their files have on the disk: once installed, and as downloaded.
struct Layout {
    Release a, b;
    std::map<std::string, unsigned> installedModes, stagedModes;
};

// How many of the states away from the flushes each scenario tries, beside all those next to one.
constexpr size_t SAMPLED_STATES = 250;

// The file whose placement a rolled-back scenario fails: new in the second release, placed last.
constexpr const char* LAST_FILE = "zz_last.bin";

// Changes, adds and drops files, makes new folders, and turns files into folders and back.
Layout fixedLayout() {
    Layout l;
    l.a.version = "3.0.0";
    l.a.folder = "v300";
    l.a.manifestName = "QavraMac_3.0.0_manifest.xml";
    l.a.files = {{"keep.bin", patternBytes(3000, 1), ""},
                 {"changed.bin", patternBytes(4000, 2), ""},
                 {"dropped.bin", patternBytes(500, 3), ""},
                 {"data/x", "a file that becomes a folder", ""},
                 {"data/y/inner.bin", "a folder that becomes a file", ""},
                 {"sounds/ambient/wind", "a file below which a deep folder comes", ""}};
    l.b.version = "3.1.0";
    l.b.folder = "v310";
    l.b.manifestName = "QavraMac_3.1.0_manifest.xml";
    l.b.files = {{"keep.bin", patternBytes(3000, 1), ""},
                 {"changed.bin", patternBytes(4100, 12), ""},
                 {"fresh/sub/new.bin", patternBytes(700, 13), ""},
                 {"data/x/inner.bin", "now in a folder", ""},
                 {"data/y", "now a file", ""},
                 {"sounds/ambient/wind/deep/er/y.bin", "deep below", ""},
                 {LAST_FILE, patternBytes(900, 14), ""}};
    l.installedModes = {{"keep.bin", 0755}, {"changed.bin", 0600}, {"dropped.bin", 0444}};
    l.stagedModes = {{"changed.bin", 0755}, {"fresh/sub/new.bin", 0600}, {"data/y", 0444}};
    return l;
}

// A pair drawn from the generator: a few one-letter names at depths one to three, so that files
// become folders and folders files between the two as often as files are kept, changed, added
// and dropped; both manifests sometimes under one name; any of four modes on every file.
Layout randomLayout(std::mt19937_64& rng) {
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    auto randomPath = [&] {
        std::string path(1, "abc"[pick(3)]);
        for (size_t depth = pick(3); depth > 0; --depth) path += std::string("/") + "abc"[pick(3)];
        return path;
    };
    // No path of a release is a folder of another.
    auto fits = [](const std::vector<ReleaseFile>& files, const std::string& path) {
        for (const auto& f : files)
            if (related(f.path, path)) return false;
        return true;
    };
    const unsigned modes[] = {0644, 0755, 0600, 0444};
    Layout l;
    l.a.version = "4.0.0";
    l.a.folder = "w400";
    l.a.manifestName = "QavraMac_4.0.0_manifest.xml";
    l.b.version = "4.1.0";
    l.b.folder = "w410";
    l.b.manifestName = pick(2) ? l.a.manifestName : "QavraMac_4.1.0_manifest.xml";
    unsigned seed = 100;
    for (int i = 0; i < 12 && l.a.files.size() < 7; ++i) {
        const std::string path = randomPath();
        if (!fits(l.a.files, path)) continue;
        l.a.files.push_back({path, patternBytes(pick(3000), ++seed), ""});
        l.installedModes[path] = modes[pick(4)];
    }
    for (const auto& f : l.a.files) {
        const size_t fate = pick(10);
        if (fate < 4) l.b.files.push_back(f);
        if (fate >= 4 && fate < 7) {
            l.b.files.push_back({f.path, patternBytes(pick(3000), ++seed), ""});
            l.stagedModes[f.path] = modes[pick(4)];
        }
    }
    for (int i = 0; i < 8; ++i) {
        const std::string path = randomPath();
        if (!fits(l.b.files, path)) continue;
        l.b.files.push_back({path, patternBytes(pick(3000), ++seed), ""});
        l.stagedModes[path] = modes[pick(4)];
    }
    l.b.files.push_back({LAST_FILE, patternBytes(900, ++seed), ""});
    return l;
}

std::string describe(const Release& r) {
    std::string out = r.version + " (" + r.manifestName + "):";
    for (const auto& f : r.files) out += " " + f.path + "[" + std::to_string(crcOf(f.content)) + "]";
    return out;
}

uint64_t seedOfRun() {
    if (const char* given = std::getenv("QAVRA_CRASH_SEED")) return std::strtoull(given, nullptr, 10);
    return (static_cast<uint64_t>(std::random_device{}()) << 32) | std::random_device{}();
}

// The delegate as the launcher runs it, but for the login information request, which would
// need the backend: the start-up goes on as after a successful one.
class StartingDelegate : public AppDelegate {
public:
    using AppDelegate::AppDelegate;
    bool SetLoginURL() override { return true; }
};

// An online start shows none.
class CountedBoxes : public qavra::launcher::MessagePresenter {
public:
    int show(const qavra::launcher::MessageBoxRequest&) override {
        ++shown;
        return qavra::launcher::kAlertFirstButtonReturn;
    }
    int shown = 0;
};

class PlacementCrash : public PatcherPeerTest {
protected:
    void SetUp() override {
        PatcherPeerTest::SetUp();
        // The launcher's own resources, but for the two large files it copies into the install
        // folder, which every state would copy and read again: their bytes do not matter here.
        const fs::path real = qavra::launcher::GetResourcesFolder(), small = work_.path() / "resources";
        ASSERT_FALSE(real.empty());
        fs::create_directories(small);
        for (const auto& e : fs::directory_iterator(real)) {
            const std::string name = e.path().filename();
            if (name == "QavraMacCrashHandler")
                writeFile(small / name, "stand-in for " + name);
            else if (name == "data")  // the certificate bundle
                writeFile(small / "data/cacert.pem", "stand-in for cacert.pem");
            else
                fs::copy(e.path(), small / name, fs::copy_options::recursive);
        }
        setenv("QAVRA_LAUNCHER_RESOURCES", small.c_str(), 1);
        // Every state is written, started on and deleted again: in memory where the machine has a
        // file system there, a disk's flushes and discards would only cost time.
        std::string tmpl = "/dev/shm/qavra-crash-XXXXXX";
        states_ = ::access("/dev/shm", W_OK) == 0 && mkdtemp(tmpl.data()) ? fs::path(tmpl) : work_.path() / "states";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(states_, ec);
        unsetenv("QAVRA_LAUNCHER_RESOURCES");
        PatcherPeerTest::TearDown();
    }
    fs::path states_;

    CallOrderOutcome run() {
        CallOrderOptions o;
        o.downloadFolder = stagingArg();
        o.installFolder = installArg();
        o.retries = 0;
        return RunLauncherCallOrder(o);
    }
    std::string root() const { return normal(install().string()); }

    // The player's next start on `folder` (an install folder named as the launcher names it): the
    // launcher's own start-up, online and past the login request, then its shutdown; the update
    // check it schedules never runs. Its log goes to the log file only.
    void startLauncher(const fs::path& folder) {
        ASSERT_EQ(folder.filename(), "Qavra");
        setenv("XDG_DATA_HOME", folder.parent_path().c_str(), 1);
        setenv("XDG_CACHE_HOME", (states_ / "cache").c_str(), 1);
        fflush(stdout);
        const int out = dup(STDOUT_FILENO), quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(quiet, STDOUT_FILENO);
        CountedBoxes boxes;
        {
            qavra::launcher::ScriptedMainThread main;
            qavra::launcher::SilentView view;
            qavra::launcher::RecordingBrowser browser;
            qavra::launcher::ScriptedPowerInhibitor power;
            qavra::launcher::ScriptedProcessSpawner spawner;
            qavra::launcher::JsonFileUserDefaults defaults{qavra::launcher::GetUserDefaultsPath()};
            StartingDelegate app(AppPlatform{main,
                                             view,
                                             boxes,
                                             browser,
                                             power,
                                             spawner,
                                             defaults,
                                             {},
                                             [](int) {},
                                             [](std::chrono::seconds) {},
                                             [] { return true; }});
            app.applicationDidFinishLaunching();
            app.CleanShutdown();
        }
        fflush(stdout);
        dup2(out, STDOUT_FILENO);
        ::close(out);
        ::close(quiet);
        EXPECT_EQ(boxes.shown, 0) << "a message box at start-up";
        // What the start-up hands to the process's downloader is the test's again.
        ObjCBridge::Install(nullptr, nullptr);
        SetFolderAccessBridge({});
        qavra::updater::SetCertBasePath(certBase_.path().string() + "/");
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_CACHE_HOME");
    }

    // A start on `folder` left what a start on the expected release leaves.
    ::testing::AssertionResult startsAs(const fs::path& folder, const Tree& expected) {
        startLauncher(folder);
        const Tree now = EntriesOf(folder);
        if (now == expected) return ::testing::AssertionSuccess();
        auto failure = ::testing::AssertionFailure();
        for (const auto& [path, what] : now)
            if (!expected.count(path) || expected.at(path) != what) failure << "\n  stands: " << path << " " << what;
        for (const auto& [path, what] : expected)
            if (!now.count(path)) failure << "\n  missing: " << path << " " << what;
        return failure;
    }

    // The state the ops [0, end) leave under `v`, built in `at` from the tree in `base`.
    void build(const fs::path& base, const fs::path& at, const std::vector<FileOp>& ops, const std::string& opsRoot,
               size_t end, const Variant& v) {
        copyTree(base, at);
        Replay replay(opsRoot, at.string());
        for (size_t i = 0; i < end; ++i)
            if (v.applied[i]) replay.apply(ops[i], v.content[i]);
        if (v.tornBytes) replay.apply(ops[end], true, v.tornBytes);
    }

    void crashStates(const Layout& layout, bool failLate, bool copies, std::mt19937_64& rng, bool everyState);
};

void PlacementCrash::crashStates(const Layout& layout, bool failLate, bool copies, std::mt19937_64& rng,
                                 bool everyState) {
    fs::remove_all(install());
    fs::remove_all(staging());
    InstallDefaults(install());
    Publish(server_, layout.a);
    ASSERT_EQ(run().result, CallOrderOutcome::UPDATED);
    for (const auto& [path, mode] : layout.installedModes) fs::permissions(install() / path, fs::perms(mode));
    // The player has started the launcher since: its own files are in the folder too.
    startLauncher(install());
    Publish(server_, layout.b);

    // The placement of B, recorded on the disk as it happens; the tree as it was when it began.
    const fs::path oldTree = states_ / "old/Qavra", newTree = states_ / "new/Qavra";
    PlacementRecorder recorder;
    bool began = false;
    recorder.before = [&](size_t, const FileOp& op) {
        if (!began) {
            copyTree(install(), oldTree);
            // (A file changed to bytes of the same checksum is not downloaded.)
            std::error_code ec;
            for (const auto& [path, mode] : layout.stagedModes) fs::permissions(staging() / path, fs::perms(mode), ec);
        }
        began = true;
        // Downloads on another file system than the install folder's are copied, not named twice.
        if (copies && op.kind == FileOp::LINK_NEW) return EXDEV;
        // The last new file's placing fails as a full or broken disk would fail it.
        const bool last =
            (op.kind == FileOp::LINK_NEW || op.kind == FileOp::RENAME_NEW) && fs::path(op.b).filename() == LAST_FILE;
        return failLate && last ? EIO : 0;
    };
    CallOrderOutcome out;
    {
        ScopedPlacementFiles scoped(recorder);
        out = run();
    }
    ASSERT_TRUE(began);
    ASSERT_EQ(out.result, failLate ? CallOrderOutcome::FAILED : CallOrderOutcome::UPDATED) << out.code;
    const std::vector<FileOp> ops = recorder.ops;
    size_t commit = ops.size();
    for (size_t i = 0; i < ops.size(); ++i)
        if (ops[i].kind == FileOp::APPEND && !ops[i].create && ops[i].result == 0) commit = i;
    ASSERT_EQ(commit == ops.size(), failLate);

    // The whole placement replayed must be what the placement left: the replay is faithful.
    const auto whole = variantsAt(ops, ops.size());
    build(oldTree, newTree, ops, root(), ops.size(),
          *std::find_if(whole.begin(), whole.end(), [](const Variant& v) { return v.name == "all"; }));
    Tree installed = EntriesOf(install()), replayed = EntriesOf(newTree);
    replayed.erase(std::string(PLACEMENT_LOCK_FILE));  // the placement's lock, which it removes as it lets go
    Tree placed = replayed;
    placed.erase("UPDATING.txt");  // the launcher's marker, which it removes after a successful update
    if (!failLate) installed.erase("UPDATING.txt");
    ASSERT_EQ(failLate ? replayed : placed, installed);
    // What a start leaves on each release: every state must end as one of them.
    const fs::path startedOld = states_ / "started-old/Qavra", startedNew = states_ / "started-new/Qavra";
    copyTree(oldTree, startedOld);
    startLauncher(startedOld);
    copyTree(newTree, startedNew);
    startLauncher(startedNew);
    const Tree before = EntriesOf(startedOld), after = EntriesOf(startedNew);
    ASSERT_EQ(after == before, failLate);

    // Every state around a flush, and a sample of the others.
    struct Candidate {
        size_t end;
        Variant v;
    };
    std::vector<Candidate> tried, others;
    std::set<std::string> seen;
    const std::set<size_t> around = aroundFlushes(ops);
    for (size_t end = 0; end <= ops.size(); ++end) {
        for (Variant& v : variantsAt(ops, end)) {
            if (!seen.insert(keyOf(v, end)).second) continue;
            (around.count(end) ? tried : others).push_back({end, std::move(v)});
        }
    }
    const size_t total = tried.size() + others.size();
    std::shuffle(others.begin(), others.end(), rng);
    if (!everyState) others.resize(std::min(others.size(), SAMPLED_STATES));
    tried.insert(tried.end(), others.begin(), others.end());
    std::stable_sort(tried.begin(), tried.end(), [](const Candidate& x, const Candidate& y) { return x.end < y.end; });

    const fs::path at = states_ / "state/Qavra", crashed = states_ / "crashed/Qavra", cut = states_ / "cut/Qavra";
    size_t cuts = 0;
    for (const auto& [end, v] : tried) {
        const Tree& expected = end > commit ? after : before;
        SCOPED_TRACE(
            "power cut before op " + std::to_string(end) + " of " + std::to_string(ops.size()) +
            (end < ops.size() ? std::string(" (") + KindName(ops[end].kind) + " " + ops[end].a + ")" : std::string()) +
            ", " + v.name);
        build(oldTree, at, ops, root(), end, v);
        // The start's recovery, recorded; then cut short at one of its own ops, in one of the
        // states a power cut there leaves, and started once more.
        PlacementRecorder recovery(UnflushedDiskFiles());
        {
            ScopedPlacementFiles scoped(recovery);
            ASSERT_TRUE(startsAs(at, expected));
        }
        std::vector<std::pair<size_t, Variant>> stops;
        for (size_t stop = 0; stop < recovery.ops.size(); ++stop)
            for (Variant& w : variantsAt(recovery.ops, stop)) stops.emplace_back(stop, std::move(w));
        if (stops.empty()) continue;
        const auto& [stop, w] = stops[rng() % stops.size()];
        SCOPED_TRACE("and again before op " + std::to_string(stop) + " of its recovery (" +
                     KindName(recovery.ops[stop].kind) + " " + recovery.ops[stop].a + "), " + w.name);
        build(oldTree, crashed, ops, root(), end, v);
        build(crashed, cut, recovery.ops, at.string(), stop, w);
        ++cuts;
        ScopedPlacementFiles scoped(UnflushedDiskFiles());
        ASSERT_TRUE(startsAs(cut, expected));
    }
    std::printf("%zu ops, %zu crash states: %zu tried, %zu of them again with their recovery cut short\n", ops.size(),
                total, tried.size(), cuts);
}

TEST_F(PlacementCrash, EveryPowerCutDuringAPlacementEndsInOneWholeRelease) {
    const uint64_t seed = seedOfRun();
    const bool everyState = std::getenv("QAVRA_CRASH_ALL") != nullptr;
    std::printf("crash states sampled with QAVRA_CRASH_SEED=%llu\n", static_cast<unsigned long long>(seed));
    SCOPED_TRACE("QAVRA_CRASH_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seed);
    const Layout drawn = randomLayout(rng);
    struct Scenario {
        const char* what;
        const Layout& layout;
        bool failLate;  // the last new file cannot be placed: the placement rolls back
        bool copies;    // the downloads cannot be named twice: each is copied
    };
    const Layout fixed = fixedLayout();
    const std::vector<Scenario> scenarios = {
        {"a placement that commits", fixed, false, false},
        {"a placement that fails on its last file and rolls back", fixed, true, false},
        {"a placement of copies that commits", fixed, false, true},
        {"a placement of copies that fails on its last file and rolls back", fixed, true, true},
        {"a drawn placement that commits", drawn, false, false},
        {"a drawn placement that fails on its last file and rolls back", drawn, true, false},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(std::string(s.what) + ": " + describe(s.layout.a) + " -> " + describe(s.layout.b));
        std::printf("%s: ", s.what);
        crashStates(s.layout, s.failLate, s.copies, rng, everyState);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
