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

#include <cerrno>
#include <cstring>
#include <functional>

#include "LauncherCallOrder.h"
#include "Patcher.h"
#include "PatcherTestSupport.h"
#include "SafePath.h"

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

TEST_F(PatcherPlacement, FilesThatBecomeFoldersAndBackInstall) {
    Release a;
    a.files = {{"data/x", "a file", ""}, {"data/y/inner.bin", "in a folder", ""}, {"keep.bin", "kept", ""}};
    installRelease(a);
    Release b = a;
    b.version = "1.1.0";
    b.folder = "v110";
    b.manifestName = "QavraMac_1.1.0_manifest.xml";
    b.files = {{"data/x/inner.bin", "now in a folder", ""}, {"data/y", "now a file", ""}, {"keep.bin", "kept", ""}};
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

}  // namespace
