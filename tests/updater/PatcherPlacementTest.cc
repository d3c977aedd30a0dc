// Placement against an install folder that fights back: whatever fails, and wherever, the
// installed release stays exactly as it was; ordinary release changes (a file that becomes a
// folder, a letter-case rename) install.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "LauncherCallOrder.h"
#include "PatcherTestSupport.h"
#include "PlacementRecorder.h"
#include "PreviousVersionLock.h"
#include "curl/CurlSetup.h"
#include "downloader/InstallName.h"
#include "patcher/Patcher.h"

using qavra::updater::DiskPlacementFiles;
using qavra::updater::DL_FAIL_FILE_SYSTEM;
using qavra::updater::DL_FAIL_PLACEMENT_JOURNAL;
using qavra::updater::DL_FAIL_XML;
using qavra::updater::Patcher;
using qavra::updater::PLACEMENT_FOLDER;
using qavra::updater::PlacementFiles;
using qavra::updater::PlacementStage;
using qavra::updater::SetPlacementHookForTesting;

namespace fs = std::filesystem;
using namespace qavra::test;

namespace {

// Every entry below the folder: kind, and for a file its content, inode and time, so a file that
// was put back is told apart from one written anew with the same bytes.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        const std::string rel = fs::relative(e.path(), folder).generic_string();
        struct stat st {};
        lstat(e.path().c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
            out[rel] = "folder";
        } else {
            out[rel] = "file crc " + std::to_string(crcOf(readFile(e.path()))) + " inode " + std::to_string(st.st_ino) +
                       " mtime " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        }
    }
    return out;
}

// A file system that ignores letter case beyond ASCII (as ext4 and tmpfs with casefold do, and the
// case-insensitive file systems of other platforms), over the disk below one folder: every name is
// found by its folded form, and a new one keeps its letters.
class FoldingFiles final : public PlacementFiles {
public:
    explicit FoldingFiles(const fs::path& root) : root_(withoutFinalSlash(root)) {}

    int Status(const std::string& p, struct stat& st) override { return disk().Status(map(p), st); }
    int ReadAll(const std::string& p, uint64_t limit, std::string& out) override {
        return disk().ReadAll(map(p), limit, out);
    }
    int List(const std::string& p, std::vector<std::string>& names) override { return disk().List(map(p), names); }
    int Changeable(const std::string& p) override { return disk().Changeable(map(p)); }
    bool Locked(const std::string& p) override { return disk().Locked(map(p)); }
    int Checksum(const std::string& p, uint32_t& crc, uint64_t& length) override {
        return disk().Checksum(map(p), crc, length);
    }
    bool Space(const std::string& p, uint64_t& f, uint64_t& b) override { return disk().Space(map(p), f, b); }
    int MakeFolder(const std::string& p) override { return disk().MakeFolder(map(p)); }
    int Rename(const std::string& a, const std::string& b) override { return disk().Rename(map(a), map(b)); }
    int RenameNew(const std::string& a, const std::string& b) override { return disk().RenameNew(map(a), map(b)); }
    int RemoveFile(const std::string& p) override { return disk().RemoveFile(map(p)); }
    int RemoveFolder(const std::string& p) override { return disk().RemoveFolder(map(p)); }
    int CopyNew(const std::string& a, const std::string& b) override { return disk().CopyNew(map(a), map(b)); }
    int LinkNew(const std::string& a, const std::string& b) override { return disk().LinkNew(map(a), map(b)); }
    int WriteNew(const std::string& p, std::string_view bytes) override { return disk().WriteNew(map(p), bytes); }
    int AppendDurably(const std::string& p, std::string_view bytes, bool create) override {
        return disk().AppendDurably(map(p), bytes, create);
    }
    int FlushFolder(const std::string& p) override { return disk().FlushFolder(map(p)); }
    int FlushAll(const std::string& p) override { return disk().FlushAll(map(p)); }
    void StartWriting(const std::string& p) override { disk().StartWriting(map(p)); }
    int FlushAllAhead(const std::string& p) override { return disk().FlushAllAhead(map(p)); }

private:
    static PlacementFiles& disk() { return DiskPlacementFiles(); }
    static fs::path withoutFinalSlash(const fs::path& p) {
        fs::path out = p.lexically_normal();
        return out.has_filename() ? out : out.parent_path();
    }
    // ASCII letters and the Latin-1 capitals (two bytes, 0xC3 0x80-0x9E but the multiplication
    // sign) fold to small letters.
    static std::string fold(const std::string& name) {
        std::string out;
        for (size_t i = 0; i < name.size(); ++i) {
            const auto c = static_cast<unsigned char>(name[i]);
            const auto next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
            if (c == 0xC3 && next >= 0x80 && next <= 0x9E && next != 0x97) {
                out += static_cast<char>(c);
                out += static_cast<char>(next + 0x20);
                ++i;
            } else {
                out += static_cast<char>(std::tolower(c));
            }
        }
        return out;
    }
    std::string map(const std::string& path) const {
        const fs::path p = withoutFinalSlash(path);
        const fs::path rel = p.lexically_relative(root_);
        if (rel.empty() || rel == "." || *rel.begin() == "..") return path;
        fs::path real = root_;
        for (const auto& part : rel) {
            std::string name = part.string();
            std::error_code ec;
            if (!fs::exists(fs::symlink_status(real / name, ec))) {
                for (const auto& e : fs::directory_iterator(real, ec)) {
                    if (fold(e.path().filename().string()) == fold(name)) {
                        name = e.path().filename().string();
                        break;
                    }
                }
            }
            real /= name;
        }
        return real.string();
    }
    fs::path root_;
};

// chattr +i / -i. Empty when done, else why not.
std::string SetImmutable(const fs::path& path, bool on) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::string("open: ") + std::strerror(errno);
    int flags = 0;
    std::string error;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        error = std::string("FS_IOC_GETFLAGS: ") + std::strerror(errno);
    } else {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) error = std::string("FS_IOC_SETFLAGS: ") + std::strerror(errno);
    }
    close(fd);
    return error;
}

class PatcherPlacement : public PatcherPeerTest {
protected:
    void TearDown() override {
        for (const auto& p : immutable_) SetImmutable(p, false);
        PatcherPeerTest::TearDown();
    }
    CallOrderOutcome run() {
        CallOrderOptions o;
        o.downloadFolder = stagingArg();
        o.installFolder = installArg();
        o.retries = 0;
        return RunLauncherCallOrder(o);
    }
    void installRelease(const Release& r) {
        fs::remove_all(staging());
        InstallDefaults(install());
        Publish(server_, r);
        auto out = run();
        ASSERT_EQ(out.result, CallOrderOutcome::UPDATED) << out.code;
        ASSERT_TRUE(MatchesRelease(install(), r));
    }
    // The update failed with this code and left the install folder as it was before.
    void expectUntouched(const CallOrderOutcome& out, int32_t code, const std::map<std::string, std::string>& before) {
        EXPECT_EQ(out.result, CallOrderOutcome::FAILED);
        EXPECT_EQ(out.code, code);
        fs::remove(install() / "UPDATING.txt");  // the launcher's marker of a failed update
        EXPECT_EQ(Snapshot(install()), before);
        EXPECT_FALSE(fs::exists(install() / PLACEMENT_FOLDER));
    }
    // The release is refused as damaged (110) before anything of its folder is fetched, and the
    // install folder stays as it was.
    void expectRefusedBeforeFetching(const Release& r, const std::string& verCurName = {}) {
        const auto before = Snapshot(install());
        CallOrderOptions o;
        o.downloadFolder = stagingArg();
        o.installFolder = installArg();
        o.retries = 0;
        o.verCurName = verCurName;
        expectUntouched(RunLauncherCallOrder(o), DL_FAIL_XML, before);
        for (const auto& req : server_.requests()) EXPECT_EQ(req.path.find("/" + r.folder + "/"), std::string::npos);
    }
    bool immutable(const fs::path& p) {
        std::string error = SetImmutable(p, true);
        if (!error.empty()) {
            ADD_FAILURE() << "cannot make " << p << " immutable (" << error << "): the condition is not tested";
            return false;
        }
        immutable_.push_back(p);
        return true;
    }
    void mutableAgain(const fs::path& p) { SetImmutable(p, false); }

    static Release releaseA() {
        Release r;
        r.version = "1.0.0";
        r.folder = "v100";
        r.manifestName = "QavraMac_1.0.0_manifest.xml";
        r.files = {{"Qavra.exe", patternBytes(300000, 1), ""},
                   {"data\\maps\\world.pak", patternBytes(70000, 2), ""},
                   {"data/readme.txt", "first\n", ""},
                   {"data/old.bin", patternBytes(1000, 3), ""},
                   {"data/gone.bin", patternBytes(2000, 4), ""}};
        return r;
    }
    // Changes, adds and drops files; the dropped data/old.bin becomes a folder.
    static Release releaseB() {
        Release r;
        r.version = "1.1.0";
        r.folder = "v110";
        r.manifestName = "QavraMac_1.1.0_manifest.xml";
        r.files = {{"Qavra.exe", patternBytes(300001, 11), ""},
                   {"data\\maps\\world.pak", patternBytes(70000, 2), ""},
                   {"data/readme.txt", "second\n", ""},
                   {"data/old.bin/inner.bin", patternBytes(1500, 12), ""},
                   {"data/new/extra.bin", patternBytes(5000, 13), ""}};
        return r;
    }

    std::vector<fs::path> immutable_;
};

TEST_F(PatcherPlacement, EachDownloadIsPlacedItselfOrCopiedWhereItCannotBe) {
    // Where the download folder and the install folder share a file system, each download is
    // placed itself, by a second name; where they do not, or the file system takes no second
    // names, it is copied. Either way the same release stands, with the same modes and times, and
    // nothing of it keeps a name in the download folder.
    struct Case {
        const char* what;
        int refusal;  // what every second name is answered (0: made)
    };
    const std::vector<Case> cases = {
        {"one file system", 0}, {"another file system", EXDEV}, {"a file system without second names", EPERM}};
    const Release b = releaseB();
    // Every entry, and for a file how many names it has; for the release's files (whose times the
    // manifest gives) also their time.
    auto described = [&](const fs::path& folder) {
        auto entries = EntriesOf(folder);
        for (auto& [rel, what] : entries) {
            struct stat st {};
            if (lstat((folder / rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            what += " names " + std::to_string(st.st_nlink);
            for (const auto& f : b.files) {
                std::string path = f.path;
                std::replace(path.begin(), path.end(), '\\', '/');
                if (path == rel) what += " mtime " + std::to_string(st.st_mtim.tv_sec);
            }
        }
        return entries;
    };
    std::optional<std::map<std::string, std::string>> first;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(install());
        installRelease(releaseA());
        Publish(server_, b);
        PlacementRecorder files;
        files.before = [&](size_t, const FileOp& op) { return op.kind == FileOp::LINK_NEW ? c.refusal : 0; };
        // Which of the release's new files are the downloads themselves, once committed.
        size_t downloadsThemselves = 0, downloaded = 0;
        SetPlacementHookForTesting([&](PlacementStage stage, const std::string&) {
            if (stage != PlacementStage::VERSION_FILE_PLACED) return;
            for (const auto& f : b.files) {
                std::string path = f.path;
                std::replace(path.begin(), path.end(), '\\', '/');
                struct stat staged {
                }, placed{};
                if (lstat((staging() / path).c_str(), &staged) != 0) continue;  // unchanged: not downloaded
                ++downloaded;
                if (lstat((install() / path).c_str(), &placed) == 0 && placed.st_ino == staged.st_ino)
                    ++downloadsThemselves;
            }
        });
        CallOrderOutcome out;
        {
            ScopedPlacementFiles scoped(files);
            out = run();
        }
        SetPlacementHookForTesting({});
        ASSERT_EQ(out.result, CallOrderOutcome::UPDATED) << out.code;
        EXPECT_TRUE(MatchesRelease(install(), b));
        EXPECT_EQ(downloaded, 4u);
        EXPECT_EQ(downloadsThemselves, c.refusal ? 0u : downloaded);
        // A file system that takes no second name is not asked again for every file.
        const auto count = [&](FileOp::Kind kind) {
            return std::count_if(files.ops.begin(), files.ops.end(), [&](const FileOp& op) { return op.kind == kind; });
        };
        // The four files, the manifest and the version file.
        EXPECT_EQ(count(FileOp::LINK_NEW), c.refusal ? 1 : 6);
        EXPECT_EQ(count(FileOp::COPY_NEW), c.refusal ? 6 : 0);
        EXPECT_FALSE(fs::exists(staging()));
        const auto installed = described(install());
        if (!first) first = installed;
        EXPECT_EQ(installed, *first);
    }
}

TEST_F(PatcherPlacement, AFailureAtAnyStepPutsTheInstalledReleaseBack) {
    struct Case {
        const char* what;
        PlacementStage stage;
        int nth;
        std::function<bool()> sabotage;  // false: the condition could not be made
        int32_t code;
        bool fileBecomesFolder;  // the release makes the dropped data/old.bin a folder
    };
    // The same release without data/old.bin/inner.bin: data/old.bin is only dropped.
    Release plain = releaseB();
    plain.files.erase(plain.files.begin() + 3);
    auto unstage = [this](const std::string& name) { return [this, name] { return fs::remove(staging() / name); }; };
    const std::vector<Case> cases = {
        {"the first file", PlacementStage::PLACEMENT_CHECKED, 1, unstage("Qavra.exe"), -ENOENT, false},
        {"a file in the middle", PlacementStage::FILE_PLACED, 2, unstage("data/new/extra.bin"), -ENOENT, false},
        {"removing the dropped file that stands where a folder goes", PlacementStage::FILE_PLACED, 2,
         [this] { return immutable(install() / "data/old.bin"); }, -EPERM, true},
        {"the manifest, after the dropped files went", PlacementStage::EXTRANEOUS_DELETED, 1,
         unstage(plain.manifestName), -ENOENT, false},
        {"the version file", PlacementStage::MANIFEST_PLACED, 1, unstage(plain.versionFileName), -ENOENT, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Release b = c.fileBecomesFolder ? releaseB() : plain;
        fs::remove_all(install());
        installRelease(releaseA());
        const auto before = Snapshot(install());
        Publish(server_, b);
        int seen = 0;
        bool made = false;
        SetPlacementHookForTesting([&](PlacementStage stage, const std::string&) {
            if (stage == c.stage && ++seen == c.nth) made = c.sabotage();
        });
        auto out = run();
        SetPlacementHookForTesting({});
        EXPECT_TRUE(made) << "the failure was not set up";
        if (!made) continue;
        expectUntouched(out, c.code, before);
        for (const auto& p : immutable_) mutableAgain(p);

        // The same update goes through once nothing is in its way.
        out = run();
        EXPECT_EQ(out.result, CallOrderOutcome::UPDATED) << out.code;
        EXPECT_TRUE(MatchesRelease(install(), b));
        EXPECT_FALSE(fs::exists(install() / PLACEMENT_FOLDER));
    }
}

TEST_F(PatcherPlacement, WhatCanBeSeenToFailStopsItBeforeAnythingMoves) {
    struct Case {
        const char* what;
        std::function<bool(Release&)> obstruct;
        int32_t code;
        bool installsAfterwards;  // once the obstruction is gone
    };
    const std::vector<Case> cases = {
        {"the last file to replace is immutable", [this](Release&) { return immutable(install() / "data/readme.txt"); },
         -EPERM, true},
        {"the install folder is immutable", [this](Release&) { return immutable(install()); }, -EPERM, true},
        {"the release names one path as a file and as a folder",
         [this](Release& r) {
             // No server can hold both; it serves the file, the manifest lists both.
             r.manifestChecksum = false;
             r.files.push_back({"common/a.bin", "a", ""});
             Publish(server_, r);
             r.files.push_back({"common/a.bin/inner.bin", "inner", ""});
             server_.putFile(UpdateRootPath() + r.manifestName, ManifestXml(r.folder, r.files));
             return true;
         },
         DL_FAIL_FILE_SYSTEM, false},
        {"the release names one path as a file and, written otherwise, as a folder two levels up",
         [this](Release& r) {
             r.manifestChecksum = false;
             r.files.push_back({"common\\deep/a.bin", "a", ""});
             Publish(server_, r);
             r.files.push_back({"common/deep\\a.bin/in/side.bin", "inner", ""});
             server_.putFile(UpdateRootPath() + r.manifestName, ManifestXml(r.folder, r.files));
             return true;
         },
         DL_FAIL_FILE_SYSTEM, false},
        {"a folder of files the old release does not know stands where a file goes",
         [this](Release&) {
             writeFile(install() / "data/new/extra.bin/mine.txt", "the player's own");
             return true;
         },
         -EISDIR, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& p : immutable_) mutableAgain(p);
        fs::remove_all(install());
        installRelease(releaseA());
        Release b = releaseB();
        Publish(server_, b);
        server_.resetRecord();
        if (!c.obstruct(b)) continue;
        const auto before = Snapshot(install());
        expectUntouched(run(), c.code, before);
        if (c.code == DL_FAIL_FILE_SYSTEM) {
            // Refused by the comparison: not one game file was fetched for it.
            for (const auto& req : server_.requests())
                EXPECT_EQ(req.path.find("/" + b.folder + "/"), std::string::npos);
        }
        if (c.installsAfterwards) {
            for (const auto& p : immutable_) mutableAgain(p);
            auto out = run();
            ASSERT_EQ(out.result, CallOrderOutcome::UPDATED) << out.code;
            EXPECT_TRUE(MatchesRelease(install(), b));
        }
    }
}

TEST_F(PatcherPlacement, AFullDiskLeavesTheInstalledReleaseWhole) {
    // The install folder on an 800 KiB file system of its own.
    fs::create_directories(install());
    if (mount("tmpfs", install().c_str(), "tmpfs", 0, "size=800k,mode=0755") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                     << "): the full-disk condition is NOT tested";
    }
    struct Unmount {
        fs::path at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{install()};

    Release a;
    a.files = {{"a.bin", patternBytes(120000, 1), ""},
               {"b.bin", patternBytes(120000, 2), ""},
               {"c.bin", patternBytes(120000, 3), ""},
               {"d.bin", patternBytes(120000, 4), ""}};
    installRelease(a);

    struct Case {
        const char* what;
        size_t changed;     // how many of the four files the new release changes
        size_t length;      // their new length
        int64_t fillAfter;  // bytes another program writes once the first file is in, or 0
    };
    // The downloads fit (the launcher checks that much before it fetches them), but not beside
    // the old files, which stay until the new release stands.
    struct statvfs fsInfo {};
    ASSERT_EQ(statvfs(install().c_str(), &fsInfo), 0);
    const uint64_t page = fsInfo.f_frsize, freeBytes = uint64_t(fsInfo.f_bavail) * page - page;
    const std::vector<Case> cases = {
        {"the new files do not fit beside the old ones", 3, static_cast<size_t>((freeBytes - 2 * page) / 3), 0},
        {"the disk fills while files are placed", 2, 100000, 400000},
    };
    int version = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Release b = a;
        b.version = "1.0." + std::to_string(version);
        b.folder = "v" + std::to_string(version);
        b.manifestName = "QavraMac_1.0." + std::to_string(version) + "_manifest.xml";
        ++version;
        for (size_t i = 0; i < c.changed; ++i) b.files[i].content = patternBytes(c.length, 10 + i);
        Publish(server_, b);
        const auto before = Snapshot(install());
        const fs::path filler = install() / "filler.bin";
        SetPlacementHookForTesting([&](PlacementStage stage, const std::string&) {
            if (stage == PlacementStage::FILE_PLACED && c.fillAfter > 0 && !fs::exists(filler)) {
                std::error_code ec;
                writeFile(filler, std::string(static_cast<size_t>(c.fillAfter), 'f'));
            }
        });
        auto out = run();
        SetPlacementHookForTesting({});
        fs::remove(filler);
        expectUntouched(out, -ENOSPC, before);
        fs::remove_all(staging());
    }
}

TEST_F(PatcherPlacement, OnlyWhatIsCopiedNeedsRoomBesideTheOldFiles) {
    // The download folder and the install folder on one 1 MiB file system: each download is placed
    // itself, by a second name, which takes no room; a copy does.
    if (mount("tmpfs", work_.path().c_str(), "tmpfs", 0, "size=1024k,mode=0755") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                     << "): the room of a placement by second names is NOT tested";
    }
    struct Unmount {
        fs::path at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{work_.path()};

    Release a;
    a.files = {{"a.bin", patternBytes(120000, 1), ""},
               {"b.bin", patternBytes(120000, 2), ""},
               {"c.bin", patternBytes(120000, 3), ""},
               {"d.bin", patternBytes(120000, 4), ""}};
    struct Case {
        const char* what;
        int linkRefusal;  // what every second name is answered (0: made)
        int32_t code;     // 0: installs
    };
    const std::vector<Case> cases = {
        {"placed by second names", 0, 0},
        {"second names refused, copied after all", EPERM, -ENOSPC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(install());
        fs::remove_all(staging());
        installRelease(a);
        // Three new files of 150,000 bytes: fetched, they leave less free than their size.
        Release b = a;
        b.version = "1.1.0";
        b.folder = "v110";
        b.manifestName = "QavraMac_1.1.0_manifest.xml";
        for (size_t i = 0; i < 3; ++i) b.files[i].content = patternBytes(150000, 10 + i);
        Publish(server_, b);
        uint64_t freeAfterDownload = 0;
        SetPlacementHookForTesting([&](PlacementStage stage, const std::string&) {
            struct statvfs fsInfo {};
            if (stage == PlacementStage::PLACEMENT_CHECKED && statvfs(install().c_str(), &fsInfo) == 0)
                freeAfterDownload = uint64_t(fsInfo.f_bavail) * fsInfo.f_frsize;
        });
        PlacementRecorder files;
        files.before = [&](size_t, const FileOp& op) { return op.kind == FileOp::LINK_NEW ? c.linkRefusal : 0; };
        const auto before = Snapshot(install());
        CallOrderOutcome out;
        {
            ScopedPlacementFiles scoped(files);
            out = run();
        }
        SetPlacementHookForTesting({});
        EXPECT_GT(freeAfterDownload, 0u);
        EXPECT_LT(freeAfterDownload, 3u * 150000u);
        if (c.code == 0) {
            ASSERT_EQ(out.result, CallOrderOutcome::UPDATED) << out.code;
            EXPECT_TRUE(MatchesRelease(install(), b));
        } else {
            expectUntouched(out, c.code, before);
        }
    }
}

TEST_F(PatcherPlacement, AWriteToTheDiskThatFailsLeavesTheInstalledReleaseWhole) {
    // The disk answers one flush of the placement with EIO: the one begun ahead while the
    // bookkeeping waits, or the one before the commit. Either means a write may have failed, and the
    // flush after it need not hear of that again.
    class FailingFlush : public PlacementRecorder {
    public:
        bool failAhead = false;
        int FlushAllAhead(const std::string& path) override {
            return failAhead ? EIO : PlacementRecorder::FlushAllAhead(path);
        }
    };
    struct Case {
        const char* what;
        bool ahead;
    };
    const std::vector<Case> cases = {{"the flush begun ahead", true}, {"the flush before the commit", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(install());
        installRelease(releaseA());
        const auto before = Snapshot(install());
        Publish(server_, releaseB());
        FailingFlush files;
        files.failAhead = c.ahead;
        bool failed = false;
        files.before = [&](size_t, const FileOp& op) {
            // Only the placement's own: putting the release back flushes too.
            if (c.ahead || op.kind != FileOp::FLUSH_ALL || failed) return 0;
            failed = true;
            return EIO;
        };
        CallOrderOutcome out;
        {
            ScopedPlacementFiles scoped(files);
            out = run();
        }
        expectUntouched(out, -EIO, before);

        // With the disk writing again, the same update goes through.
        out = run();
        EXPECT_EQ(out.result, CallOrderOutcome::UPDATED) << out.code;
        EXPECT_TRUE(MatchesRelease(install(), releaseB()));
    }
}

TEST_F(PatcherPlacement, FilesThatBecomeFoldersAndBackInstall) {
    Release a;
    // data/z holds the old release's file only below a folder of its own.
    a.files = {{"data/x", "a file", ""},
               {"data/y/inner.bin", "in a folder", ""},
               {"data/z/deeper/inner.bin", "deeper in a folder", ""},
               {"keep.bin", "kept", ""}};
    installRelease(a);
    Release b = a;
    b.version = "1.1.0";
    b.folder = "v110";
    b.manifestName = "QavraMac_1.1.0_manifest.xml";
    b.files = {{"data/x/inner.bin", "now in a folder", ""},
               {"data/y", "now a file", ""},
               {"data/z", "now a file too", ""},
               {"keep.bin", "kept", ""}};
    Publish(server_, b);
    auto out = run();
    ASSERT_EQ(out.result, CallOrderOutcome::UPDATED) << out.code;
    EXPECT_TRUE(MatchesRelease(install(), b));

    Release c = a;
    c.version = "1.2.0";
    c.folder = "v120";
    c.manifestName = "QavraMac_1.2.0_manifest.xml";
    Publish(server_, c);
    out = run();
    ASSERT_EQ(out.result, CallOrderOutcome::UPDATED) << out.code;
    EXPECT_TRUE(MatchesRelease(install(), c));
}

TEST_F(PatcherPlacement, ALetterCaseRenameLeavesOnlyTheNewName) {
    Release a;
    a.files = {{"data/x.bin", patternBytes(3000, 1), ""}, {"data/y.bin", patternBytes(3000, 2), ""}};
    installRelease(a);
    Release b = a;
    b.version = "1.1.0";
    b.folder = "v110";
    b.manifestName = "QavraMac_1.1.0_manifest.xml";
    b.files[0].path = "Data/X.bin";  // the same content under a new name
    Publish(server_, b);
    auto out = run();
    ASSERT_EQ(out.result, CallOrderOutcome::UPDATED) << out.code;
    EXPECT_TRUE(MatchesRelease(install(), b));
    EXPECT_FALSE(fs::exists(install() / "data/x.bin"));
}

// Every file of the release is in place with its content, and the version file names it; other
// files may stand beside them.
::testing::AssertionResult HoldsRelease(const fs::path& install, const Release& r) {
    for (const auto& f : r.files) {
        std::string rel = f.path;
        std::replace(rel.begin(), rel.end(), '\\', '/');
        if (!fs::is_regular_file(install / rel) || readFile(install / rel) != f.content)
            return ::testing::AssertionFailure() << "not in place: " << rel;
    }
    if (readFile(install / r.versionFileName).find("version=\"" + r.version + "\"") == std::string::npos)
        return ::testing::AssertionFailure() << "installed version file is not " << r.version;
    return ::testing::AssertionSuccess();
}

TEST_F(PatcherPlacement, TheUpdatersOwnNamesAreRefusedBeforeAnythingIsFetched) {
    struct Case {
        const char* what;
        std::function<void(Release&)> name;  // makes the release (or the installed one) name the folder
        std::string verCurName;              // a version-file name from preferences, or empty
    };
    auto serverEntry = [this](const std::string& path) {
        return [this, path](Release& r) {
            r.files.push_back({path, "the server's bytes", ""});
            Publish(server_, r);
        };
    };
    auto manifestNamed = [this](const std::string& name) {
        return [this, name](Release& r) {
            r.manifestName = name;
            Publish(server_, r);
        };
    };
    auto versionFileNamed = [this](const std::string& name) {
        return [this, name](Release& r) {
            r.versionFileName = name;
            Publish(server_, r);
        };
    };
    const std::vector<Case> cases = {
        {"the live journal", serverEntry("Qavra_placement_undo/journal"), ""},
        {"a kept file, in other letter case", serverEntry("qavra_PLACEMENT_undo/0"), ""},
        {"a temporary, with backslashes", serverEntry("QAVRA_PLACEMENT_UNDO\\new-1"), ""},
        {"the folder itself", serverEntry("Qavra_Placement_Undo"), ""},
        {"an entry of the installed manifest",
         [this](Release& r) {
             Release a = releaseA();
             a.files.push_back({"Qavra_placement_undo/5", "", ""});
             writeFile(install() / a.manifestName, ManifestXml(a.folder, a.files));
             Publish(server_, r);
         },
         ""},
        {"the server manifest's name", manifestNamed("Qavra_placement_undo/journal"), ""},
        {"the version file's name", [this](Release& r) { Publish(server_, r); },
         "qavra_placement_undo/QavraMac_ver_cur.xml"},
        // Placed, the manifest would be replaced by the name file, and every later check would fail.
        {"the server manifest's name is the version-file-name file's", manifestNamed("Qavra_ver_cur_filename.txt"), ""},
        {"the server manifest's name folds into the name file's beyond ASCII",
         manifestNamed("QAVRA_VER_CUR_\xEF\xAC\x81LENAME.TXT"), ""},
        {"a new file is the update marker", serverEntry("UPDATING.txt"), ""},
        {"a new file is below a temporary of the marker", serverEntry("updating.txt.TMP-a1b2c3/x.bin"), ""},
        {"a new file is a probe of letter case", serverEntry("Qavra_Case_Probe_Ab12Cd"), ""},
        {"the version file's name is the marker", versionFileNamed("UPDATING.txt"), "UPDATING.txt"},
        // Placed, the next check would take the game file for the launcher's version.
        {"a new file is the launcher's version file", serverEntry("LauncherMac_ver_cur.xml"), ""},
        {"a new file is the launcher's version file in other letter case", serverEntry("launchermac_VER_CUR.XML"), ""},
        {"a new file is a temporary of the launcher's version file", serverEntry(".LauncherMac_ver_cur.xml.Ab12Cd"),
         ""},
        {"the server manifest's name is the launcher's version file", manifestNamed("LauncherMac_ver_cur.xml"), ""},
        {"the version file's name is the launcher's", versionFileNamed("LauncherMac_Ver_Cur.xml"),
         "LauncherMac_Ver_Cur.xml"},
        {"an entry of the installed manifest is the name file",
         [this](Release& r) {
             Release a = releaseA();
             a.files.push_back({"qavra_ver_cur_filename.txt", "", ""});
             writeFile(install() / a.manifestName, ManifestXml(a.folder, a.files));
             Publish(server_, r);
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(install());
        installRelease(releaseA());
        Release b = releaseB();
        c.name(b);
        server_.resetRecord();
        expectRefusedBeforeFetching(b, c.verCurName);
    }
}

TEST_F(PatcherPlacement, EveryNameAReleasePlacesIsItsOwnBeforeAnythingIsFetched) {
    // The manifest, the version file and each game file go to names of their own: two of them at
    // one name (in any letter case), or one below the other, would leave one in place of the other.
    struct Case {
        const char* what;
        std::function<void(Release&)> name;
        std::string verCurName;  // a version-file name from preferences, or empty
    };
    const std::vector<Case> cases = {
        {"the manifest's name is a game file it lists unchanged",
         [](Release& r) { r.manifestName = "data/maps/world.pak"; }, ""},
        {"the same in other letter case", [](Release& r) { r.manifestName = "DATA/Maps/World.pak"; }, ""},
        {"the manifest's name is below a game file", [](Release& r) { r.manifestName = "data/readme.txt/list.xml"; },
         ""},
        {"the manifest's name is the version file's", [](Release& r) { r.manifestName = "QavraMac_ver_cur.xml"; }, ""},
        {"the manifest's name is the version file's in other letter case",
         [](Release& r) { r.manifestName = "qavramac_VER_CUR.xml"; }, ""},
        {"a game file is the version file",
         [](Release& r) {
             r.files.push_back({"QavraMac_Ver_Cur.xml", "the server's bytes", ""});
         },
         ""},
        {"a game file is below the manifest's name",
         [](Release& r) {
             r.files.push_back({r.manifestName + "\\inner.bin", "the server's bytes", ""});
         },
         ""},
        {"the version file's name is a game file", [](Release& r) { r.versionFileName = "data/new/extra.bin"; },
         "data/new/extra.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(install());
        fs::remove_all(staging());
        installRelease(releaseA());
        Release b = releaseB();
        c.name(b);
        Publish(server_, b);
        server_.resetRecord();
        expectRefusedBeforeFetching(b, c.verCurName);
    }
}

TEST_F(PatcherPlacement, AReleaseRenewsTheGamesCertificatesWhileTheDownloadsTrustTheLaunchersOwn) {
    // As the launcher sets it: the downloads' bundle lies in a folder of the launcher's own, which
    // no release writes; the install folder's data/cacert.pem is the game's.
    const std::string usable = readFile(server_.caPath());
    Release a = releaseA();
    a.files.push_back({"data/cacert.pem", usable, ""});
    installRelease(a);  // an install whose manifest lists the game's bundle
    Release b = releaseB();
    b.files.push_back({"data\\cacert.pem", "not a certificate", ""});
    Publish(server_, b);
    auto out = run();
    ASSERT_EQ(out.result, CallOrderOutcome::UPDATED) << out.code;
    EXPECT_TRUE(MatchesRelease(install(), b));
    EXPECT_EQ(readFile(install() / "data/cacert.pem"), "not a certificate");
    // The next update still verifies its downloads, and puts a usable bundle back.
    Release c = releaseB();
    c.version = "1.2.0";
    c.folder = "v120";
    c.manifestName = "QavraMac_1.2.0_manifest.xml";
    c.files[0].content = patternBytes(300002, 21);
    c.files.push_back({"data/cacert.pem", usable, ""});
    Publish(server_, c);
    out = run();
    ASSERT_EQ(out.result, CallOrderOutcome::UPDATED) << out.code;
    EXPECT_TRUE(MatchesRelease(install(), c));
    EXPECT_EQ(readFile(install() / "data/cacert.pem"), usable);
    EXPECT_EQ(run().result, CallOrderOutcome::UP_TO_DATE);
}

TEST_F(PatcherPlacement, AJournalNamingPathsOutsideTheInstallFolderIsNeverActedOn) {
    installRelease(releaseA());
    const fs::path victim = install().parent_path() / "victim.txt", planted = install().parent_path() / "planted.sh";
    writeFile(victim, "the player's own");
    const fs::path folder = install() / PLACEMENT_FOLDER;
    const std::string journal("R5 ../planted.sh\0C0 ../victim.txt\0", 34);
    writeFile(folder / "journal", journal);
    writeFile(folder / "5", "#!/bin/sh\necho planted\n");

    // The initialisation that finds it fails with a code of its own, and so does its check.
    Patcher patcher;
    patcher.Init(stagingArg().c_str(), installArg().c_str());
    EXPECT_TRUE(patcher.GetFailed());
    EXPECT_EQ(patcher.GetFailed_Code(), DL_FAIL_PLACEMENT_JOURNAL);
    EXPECT_TRUE(patcher.SoftwareUpdateProcessCheck());
    EXPECT_EQ(patcher.GetFailed_Code(), DL_FAIL_PLACEMENT_JOURNAL);
    EXPECT_EQ(readFile(victim), "the player's own");
    EXPECT_FALSE(fs::exists(planted));
    // Kept as it was, for inspection, and out of the way.
    EXPECT_EQ(readFile(folder / "journal-unsettled-1"), journal);
    EXPECT_EQ(readFile(folder / "5"), "#!/bin/sh\necho planted\n");
    EXPECT_NE(launcherLog().find("refusing the journal of an interrupted placement"), std::string::npos);

    // Which release stands is not known any more: the next update places what differs from the
    // new one and drops what the old one had.
    const Release b = releaseB();
    Publish(server_, b);
    auto out = run();
    ASSERT_EQ(out.result, CallOrderOutcome::UPDATED) << out.code;
    EXPECT_TRUE(HoldsRelease(install(), b));
    EXPECT_FALSE(fs::exists(install() / "data/gone.bin"));
    EXPECT_EQ(readFile(victim), "the player's own");
    EXPECT_FALSE(fs::exists(planted));
    EXPECT_EQ(run().result, CallOrderOutcome::UP_TO_DATE);
}

TEST_F(PatcherPlacement, AJournalThatCannotBeSettledNeverBlocksUpdates) {
    // The player puts a file of their own into the folder the failing placement made where the old
    // release had a file: that file cannot come back without deleting theirs.
    installRelease(releaseA());
    const Release b = releaseB();
    Publish(server_, b);
    const std::string oldFile = readFile(install() / "data/old.bin");
    SetPlacementHookForTesting([&](PlacementStage stage, const std::string& what) {
        if (stage != PlacementStage::FILE_PLACED || what != "data/old.bin/inner.bin") return;
        writeFile(install() / "data/old.bin/mine.txt", "the player's own");
        fs::remove(staging() / "data/new/extra.bin");
    });
    auto out = run();
    SetPlacementHookForTesting({});
    EXPECT_EQ(out.result, CallOrderOutcome::FAILED);
    EXPECT_EQ(out.code, -ENOENT);
    EXPECT_EQ(readFile(install() / "data/old.bin/mine.txt"), "the player's own");
    // What could not go back is kept with the journal set aside; nothing else of the updater's stays.
    const fs::path folder = install() / PLACEMENT_FOLDER;
    EXPECT_TRUE(fs::exists(folder / "journal-unsettled-1"));
    EXPECT_FALSE(fs::exists(folder / "journal"));
    bool kept = false;
    for (const auto& e : fs::directory_iterator(folder)) kept = kept || readFile(e.path()) == oldFile;
    EXPECT_TRUE(kept);
    EXPECT_NE(readFile(install() / "QavraMac_ver_cur.xml").find("version=\"0.0.0\""), std::string::npos);

    // The next update places what differs from the new release over what stands, and later ones
    // find it in place.
    server_.resetRecord();
    out = run();
    ASSERT_EQ(out.result, CallOrderOutcome::UPDATED) << out.code;
    EXPECT_TRUE(HoldsRelease(install(), b));
    EXPECT_FALSE(fs::exists(install() / "data/gone.bin"));
    // What stood whole was not fetched again.
    EXPECT_TRUE(server_.requestsFor(serverPath(b, "data/maps/world.pak")).empty());
    EXPECT_EQ(readFile(install() / "data/old.bin/mine.txt"), "the player's own");
    EXPECT_EQ(run().result, CallOrderOutcome::UP_TO_DATE);
}

TEST_F(PatcherPlacement, AfterAJournalThatCannotBeTrustedWhatStandsWholeIsNotFetchedAgain) {
    // Manifests write a checksum as a signed or as an unsigned number, and the comparison goes
    // by text: what marks the folder unknown lists what stands in the server's own form.
    struct Case {
        const char* what;
        bool signedTexts;
    };
    for (auto [what, signedTexts] : std::vector<Case>{{"unsigned", false}, {"signed", true}}) {
        SCOPED_TRACE(what);
        fs::remove_all(install());
        auto written = [signedTexts = signedTexts](Release r) {
            r.files.push_back({"data/notes.txt", "first\n", ""});  // its CRC-32 is above the signed range
            for (auto& f : r.files)
                if (signedTexts) f.checksumText = std::to_string(static_cast<int32_t>(crcOf(f.content)));
            return r;
        };
        const Release a = written(releaseA()), b = written(releaseB());
        installRelease(a);
        writeFile(install() / PLACEMENT_FOLDER / "journal", std::string("X0 a\0", 5));
        Publish(server_, b);
        server_.resetRecord();
        auto out = run();
        ASSERT_EQ(out.result, CallOrderOutcome::UPDATED) << out.code;
        EXPECT_TRUE(HoldsRelease(install(), b));
        for (const char* whole : {"data/notes.txt", "data/maps/world.pak"})
            EXPECT_TRUE(server_.requestsFor(serverPath(b, whole)).empty()) << whole;
    }
}

TEST_F(PatcherPlacement, ARecoveryCutShortAfterAFileCameBackIsFinished) {
    // A release with a file where the next one has a deep folder; its rollback was killed after
    // the file was back, before the journal went: every path below the file now answers ENOTDIR.
    Release a = releaseA();
    a.files.push_back({"sounds/ambient/wind", "a file where a deep folder comes", ""});
    installRelease(a);
    const auto installedA = TreeOf(install());
    const fs::path folder = install() / PLACEMENT_FOLDER;
    writeFile(folder / "journal", std::string("R0 sounds/ambient/wind\0D0 sounds/ambient/wind\0"
                                              "D0 sounds/ambient/wind/deep\0D0 sounds/ambient/wind/deep/er\0"
                                              "C0 sounds/ambient/wind/deep/er/y.bin\0",
                                              142));
    Release b = releaseB();
    b.files.push_back({"sounds/ambient/wind/deep/er/y.bin", "deep below", ""});
    Publish(server_, b);

    // Offline the next start finishes putting the release back; online the update goes through.
    server_.setRule("/" + UpdateRootPath() + "QavraMac_ver_cur.xml", FaultRule().status(503));
    EXPECT_EQ(run().result, CallOrderOutcome::FAILED);
    server_.clearRules();
    EXPECT_EQ(TreeOf(install()), installedA);
    EXPECT_FALSE(fs::exists(folder));
    auto out = run();
    ASSERT_EQ(out.result, CallOrderOutcome::UPDATED) << out.code;
    EXPECT_TRUE(MatchesRelease(install(), b));
}

TEST_F(PatcherPlacement, AKeptFileNoRecordNamesIsKept) {
    // A power cut kept a move aside and lost the record written before it.
    installRelease(releaseA());
    const fs::path folder = install() / PLACEMENT_FOLDER;
    fs::create_directories(folder);
    writeFile(folder / "journal", "");
    fs::rename(install() / "Qavra.exe", folder / "0");
    const std::string kept = readFile(folder / "0");
    Publish(server_, releaseB());
    server_.setRule("/" + UpdateRootPath() + "QavraMac_ver_cur.xml", FaultRule().status(503));
    EXPECT_EQ(run().result, CallOrderOutcome::FAILED);
    EXPECT_EQ(readFile(folder / "0"), kept);
    EXPECT_NE(launcherLog().find("no record of a placement names it"), std::string::npos);
    // It stays out of later placements' way.
    server_.clearRules();
    auto out = run();
    EXPECT_EQ(out.result, CallOrderOutcome::UPDATED) << out.code;
    EXPECT_EQ(readFile(folder / "0"), kept);
}

TEST_F(PatcherPlacement, ADropNeverTakesAFileThePlacementPlacedWhereLetterCaseFoldsBeyondAscii) {
    // Where the file system takes "Ñandú" and "ñandú" for one name, the release that renames the one
    // into the other with new content places the new file over the old one; dropping the old name
    // must not take the new file with it. A file of two names (a player's tool linked equal files)
    // is two entries all the same.
    const std::string upper =
                          "data/\xC3\x91"
                          "and\xC3\xBA.bin",
                      lower =
                          "data/\xC3\xB1"
                          "and\xC3\xBA.bin";
    const std::string same = patternBytes(3000, 1);
    struct Case {
        const char* what;
        bool folding;
        std::vector<std::pair<std::string, std::string>> linked;  // made one file, with two names
        std::vector<ReleaseFile> a, b;
    };
    const std::vector<Case> cases = {
        {"renamed in letter case",
         true,
         {},
         {{upper, same, ""}, {"data/keep.bin", "kept", ""}},
         {{lower, patternBytes(3500, 3), ""}, {"data/keep.bin", "kept", ""}}},
        {"renamed in letter case, the old file with a second name",
         true,
         {{upper, "data/keep.bin"}},
         {{upper, same, ""}, {"data/keep.bin", same, ""}},
         {{lower, patternBytes(3500, 3), ""}, {"data/keep.bin", same, ""}}},
        {"both names of one file replaced",
         false,
         {{"data/a.bin", "data/b.bin"}},
         {{"data/a.bin", same, ""}, {"data/b.bin", same, ""}},
         {{"data/a.bin", patternBytes(10, 4), ""}, {"data/b.bin", patternBytes(20, 5), ""}}},
        {"one name of a file replaced, the other dropped",
         false,
         {{"data/a.bin", "data/b.bin"}},
         {{"data/a.bin", same, ""}, {"data/b.bin", same, ""}},
         {{"data/a.bin", patternBytes(10, 4), ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(install());
        FoldingFiles folding(install());
        std::optional<ScopedPlacementFiles> scoped;
        if (c.folding) scoped.emplace(folding);
        Release a;
        a.files = c.a;
        installRelease(a);
        for (const auto& [from, to] : c.linked) {
            fs::remove(install() / to);
            fs::create_hard_link(install() / from, install() / to);
        }
        Release b = a;
        b.version = "1.1.0";
        b.folder = "v110";
        b.manifestName = "QavraMac_1.1.0_manifest.xml";
        b.files = c.b;
        Publish(server_, b);
        auto out = run();
        ASSERT_EQ(out.result, CallOrderOutcome::UPDATED) << out.code;
        EXPECT_TRUE(MatchesRelease(install(), b));
        EXPECT_EQ(run().result, CallOrderOutcome::UP_TO_DATE);
    }
}

TEST_F(PatcherPlacement, TheReleasesNamesTakeNoFolderOfThePlayersAndReachNothingBehindALink) {
    // The player's own: a folder in the install folder, and a folder elsewhere that a link in the
    // install folder names.
    const fs::path outside = work_.path() / "elsewhere";
    struct Case {
        const char* what;
        std::function<void(Release&)> name;
        int32_t code;
    };
    const std::vector<Case> cases = {
        {"the manifest's name is a folder of the player's", [](Release& r) { r.manifestName = "saves"; }, -EISDIR},
        {"the version file's name is a folder of the player's", [](Release& r) { r.versionFileName = "saves"; },
         -EISDIR},
        {"the manifest's name is below a link", [](Release& r) { r.manifestName = "linked/victim.txt"; },
         DL_FAIL_FILE_SYSTEM},
        {"the version file's name is below a link", [](Release& r) { r.versionFileName = "linked/victim.txt"; },
         DL_FAIL_FILE_SYSTEM},
        {"a new file is below a link",
         [](Release& r) {
             r.files.push_back({"linked/victim.txt", "the server's bytes", ""});
         },
         DL_FAIL_FILE_SYSTEM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(install());
        fs::remove_all(outside);
        installRelease(releaseA());
        writeFile(install() / "saves/slot1.sav", "the player's own");
        writeFile(outside / "victim.txt", "the player's own, elsewhere");
        fs::create_directory_symlink(outside, install() / "linked");
        const auto outsideBefore = EntriesOf(outside);
        Release b = releaseB();
        c.name(b);
        Publish(server_, b);
        const auto before = Snapshot(install());
        CallOrderOptions o;
        o.downloadFolder = stagingArg();
        o.installFolder = installArg();
        o.retries = 0;
        if (b.versionFileName != releaseA().versionFileName) o.verCurName = b.versionFileName;
        expectUntouched(RunLauncherCallOrder(o), c.code, before);
        EXPECT_EQ(EntriesOf(outside), outsideBefore);
        fs::remove_all(staging());
    }
}

TEST_F(PatcherPlacement, WhatTheOldReleaseDropsIsNeverReachedThroughALink) {
    // The old release had extra/victim.txt; the player has since made "extra" a link to a folder of
    // their own that holds a file of that name, and put a link to another file of theirs where the
    // new release changes data/readme.txt.
    Release a = releaseA();
    a.files.push_back({"extra/victim.txt", "the old release's", ""});
    installRelease(a);
    const fs::path outside = work_.path() / "elsewhere";
    writeFile(outside / "victim.txt", "the player's own");
    writeFile(outside / "readme.txt", "the player's readme");
    fs::remove_all(install() / "extra");
    fs::create_directory_symlink(outside, install() / "extra");
    fs::remove(install() / "data/readme.txt");
    fs::create_symlink(outside / "readme.txt", install() / "data/readme.txt");
    const auto outsideBefore = EntriesOf(outside);

    const Release b = releaseB();
    Publish(server_, b);
    auto out = run();
    ASSERT_EQ(out.result, CallOrderOutcome::UPDATED) << out.code;
    EXPECT_EQ(EntriesOf(outside), outsideBefore);
    // The link in the way of a new file is replaced itself; the one above a dropped file stays, and
    // what it leads to is not the release's to drop.
    EXPECT_FALSE(fs::is_symlink(install() / "data/readme.txt"));
    EXPECT_TRUE(HoldsRelease(install(), b));
    EXPECT_TRUE(fs::is_symlink(install() / "extra"));
    EXPECT_NE(launcherLog().find("below the symbolic link"), std::string::npos);
    EXPECT_EQ(run().result, CallOrderOutcome::UP_TO_DATE);
}

TEST_F(PatcherPlacement, EachWriteOfThePlacementsOwnFailsAtASiteOfItsOwn) {
    // The code stays the system error; the site (its line and log text) tells which write failed.
    struct Case {
        const char* what;
        std::function<bool(const FileOp&)> fails;
        bool once;  // else every try (the manifest's are retried)
        const char* logged;
    };
    const Release b = releaseB();
    const std::string stagedManifest = (staging() / b.manifestName).string();
    const std::vector<Case> cases = {
        {"the journal", [](const FileOp& op) { return op.kind == FileOp::APPEND && op.create; }, true,
         "Failed to write the placement journal"},
        {"the flush before the commit", [](const FileOp& op) { return op.kind == FileOp::FLUSH_ALL; }, true,
         "Failed to write the placed files to the disk"},
        {"the commit", [](const FileOp& op) { return op.kind == FileOp::APPEND && !op.create; }, true,
         "Failed to write the placement journal"},
        {"the new manifest",
         [&](const FileOp& op) {
             return (op.kind == FileOp::COPY_NEW || op.kind == FileOp::LINK_NEW) && op.a == stagedManifest;
         },
         false, "Failed to copy new Manifest file into place!"},
    };
    std::set<std::string> texts;
    std::set<int32_t> lines;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(install());
        installRelease(releaseA());
        const auto before = Snapshot(install());
        Publish(server_, b);
        PlacementRecorder files;
        bool failed = false;
        files.before = [&](size_t, const FileOp& op) {
            if (!c.fails(op) || (c.once && failed)) return 0;
            failed = true;
            return EIO;
        };
        const size_t logBefore = launcherLog().size();
        CallOrderOutcome out;
        {
            ScopedPlacementFiles scoped(files);
            out = run();
        }
        EXPECT_TRUE(failed);
        expectUntouched(out, -EIO, before);
        EXPECT_NE(launcherLog().find(c.logged, logBefore), std::string::npos);
        texts.insert(c.logged);
        lines.insert(out.line);
    }
    // One site for each text: the journal's two writes share theirs.
    EXPECT_EQ(lines.size(), texts.size());
}

TEST_F(PatcherPlacement, WhatAJournalSetAsideKeepsIsNeverTakenForANewPlacements) {
    // An earlier journal, set aside, keeps files under the lowest number and the highest.
    installRelease(releaseA());
    const fs::path folder = install() / PLACEMENT_FOLDER;
    const std::string journal("R0 data/a.bin\0R18446744073709551615 data/b.bin\0", 47);
    writeFile(folder / "journal-unsettled-1", journal);
    writeFile(folder / "0", "kept for data/a.bin");
    writeFile(folder / "18446744073709551615", "kept for data/b.bin");

    const Release b = releaseB();
    Publish(server_, b);
    // The folder listed in the order that puts the highest number last.
    class SortedListing : public PlacementRecorder {
    public:
        int List(const std::string& folder, std::vector<std::string>& names) override {
            const int e = PlacementRecorder::List(folder, names);
            std::sort(names.begin(), names.end());
            return e;
        }
    } listing;
    CallOrderOutcome out;
    {
        ScopedPlacementFiles scoped(listing);
        out = run();
    }
    EXPECT_EQ(out.result, CallOrderOutcome::UPDATED) << out.code;
    EXPECT_TRUE(HoldsRelease(install(), b));
    EXPECT_EQ(readFile(folder / "journal-unsettled-1"), journal);
    EXPECT_EQ(readFile(folder / "0"), "kept for data/a.bin");
    EXPECT_EQ(readFile(folder / "18446744073709551615"), "kept for data/b.bin");
}

TEST_F(PatcherPlacement, APreviousLauncherVersionPlacingKeepsThisVersionsPlacementWaiting) {
    const Release a = releaseA();
    installRelease(a);
    const Release b = releaseB();
    Publish(server_, b);
    struct stat folder {};
    ASSERT_EQ(stat(install().c_str(), &folder), 0);
    PreviousVersionPlacing previous(installArg());
    ASSERT_TRUE(previous.Holds());

    std::atomic<bool> done{false};
    CallOrderOutcome out;
    std::thread update([&] {
        out = run();
        done = true;
    });
    // Until the kernel has this version's placement queued behind the previous version's lock (or
    // it went ahead without waiting).
    while (!FlockWaitedFor(folder.st_ino) && !done.load()) std::this_thread::yield();
    EXPECT_FALSE(done.load());
    EXPECT_TRUE(HoldsRelease(install(), a));
    previous.LetGo();
    update.join();
    ASSERT_EQ(out.result, CallOrderOutcome::UPDATED) << out.code;
    EXPECT_TRUE(MatchesRelease(install(), b));
}

TEST_F(PatcherPlacement, BlanksAroundTheInstalledVersionOrManifestNameStillLetItUpdate) {
    // The version reads as the same numbers with each of these; the check and the placement's
    // second look at the installed release must agree about the same bytes.
    struct Case {
        const char* what;
        std::string version;       // as the installed version file writes it
        std::string manifestName;  // the release's, as its version file writes it
    };
    const std::vector<Case> cases = {
        {"a blank after the version", "1.0.0 ", "QavraMac_1.0.0_manifest.xml"},
        {"a blank before the version", " 1.0.0", "QavraMac_1.0.0_manifest.xml"},
        {"a line end after the version", "1.0.0\n", "QavraMac_1.0.0_manifest.xml"},
        {"a blank after the manifest's name", "1.0.0", "QavraMac_1.0.0_manifest.xml "},
        {"a blank before the manifest's name", "1.0.0", " QavraMac_1.0.0_manifest.xml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(install());
        Release a = releaseA();
        a.manifestName = c.manifestName;
        installRelease(a);
        const fs::path versionFile = install() / a.versionFileName;
        std::string text = readFile(versionFile);
        const std::string written = "version=\"" + a.version + "\"";
        ASSERT_NE(text.find(written), std::string::npos);
        text.replace(text.find(written), written.size(), "version=\"" + c.version + "\"");
        writeFile(versionFile, text);

        const Release b = releaseB();
        Publish(server_, b);
        auto out = run();
        ASSERT_EQ(out.result, CallOrderOutcome::UPDATED) << out.code;
        EXPECT_TRUE(MatchesRelease(install(), b));
    }
}

TEST_F(PatcherPlacement, APlacementLandsOnlyOnTheReleaseItWasComparedWith) {
    // Two launchers on one install folder. The first compares 1.0.0 with 1.1.0 and fetches its
    // files; then 1.2.0 is published and the second compares 1.0.0 with it. The first places while
    // the second waits to patch: the second's plan is for a release that no longer stands.
    Release a;
    a.files = {{"Qavra.exe", patternBytes(20000, 1), ""},
               {"data/table.bin", patternBytes(4000, 2), ""},
               {"data/keep.bin", patternBytes(3000, 3), ""}};
    installRelease(a);
    Release b = a;
    b.version = "1.1.0";
    b.folder = "v110";
    b.manifestName = "QavraMac_1.1.0_manifest.xml";
    b.files = {a.files[0], {"data/table.bin", patternBytes(4000, 12), ""}};  // keep.bin dropped
    Release c = a;
    c.version = "1.2.0";
    c.folder = "v120";
    c.manifestName = "QavraMac_1.2.0_manifest.xml";
    c.files = {{"Qavra.exe", patternBytes(20000, 21), ""}, a.files[1], a.files[2], {"data/new.bin", "new", ""}};

    Publish(server_, b);
    Patcher first;
    const std::string firstStaging = (work_.path() / "tmp/first/Downloads/").string();
    first.Init(firstStaging.c_str(), installArg().c_str());
    ASSERT_TRUE(first.InternetConnected());
    while (!first.SoftwareUpdateProcessCheck() && !first.GetFailed()) first.SoftwareUpdateProcessDownloadPause(1);
    ASSERT_TRUE(first.SoftwareUpdateProcessAvailable());
    while (!first.SoftwareUpdateProcessPrep() && !first.GetFailed()) first.SoftwareUpdateProcessDownloadPause(1);
    while (!first.SoftwareUpdateProcessDownload() && !first.GetFailed()) first.SoftwareUpdateProcessDownloadPause(1);
    ASSERT_FALSE(first.GetFailed()) << first.GetFailed_Code();

    Publish(server_, c);
    CallOrderOptions second;
    second.downloadFolder = stagingArg();
    second.installFolder = installArg();
    second.retries = 1;
    second.beforePatch = [&](int attempt) {
        if (attempt != 1) return;
        first.SoftwareUpdateProcessPatch();
        ASSERT_FALSE(first.GetFailed()) << first.GetFailed_Code();
        ASSERT_TRUE(HoldsRelease(install(), b));  // the second launcher's marker stands beside it
    };
    const size_t logBefore = launcherLog().size();
    auto out = RunLauncherCallOrder(second);
    ASSERT_EQ(out.result, CallOrderOutcome::UPDATED) << out.code;
    // Refused before anything moved, and compared again.
    EXPECT_EQ(out.attempts, 2);
    EXPECT_NE(launcherLog().find("is not the one this update was compared with", logBefore), std::string::npos);
    EXPECT_TRUE(MatchesRelease(install(), c));
    EXPECT_EQ(run().result, CallOrderOutcome::UP_TO_DATE);
}

}  // namespace
