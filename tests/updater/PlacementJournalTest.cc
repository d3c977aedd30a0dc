// The journal's bytes: what the placement writes reads back the same, and anything else it
// never writes is refused as a whole, never acted on in part.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "PlacementRecorder.h"
#include "downloader/InstallName.h"
#include "patcher/PlacementJournal.h"
#include "patcher/UpdateFiles.h"
#include "support/TestEnv.h"

using qavra::updater::DecodeJournal;
using qavra::updater::DiskPlacementFiles;
using qavra::updater::EncodeJournal;
using qavra::updater::JournalRecord;
using qavra::updater::PLACEMENT_FOLDER;
using qavra::updater::PlacementJournal;
using qavra::updater::ReadJournal;
namespace update_files = qavra::updater::update_files;

namespace fs = std::filesystem;
using namespace qavra::test;

namespace {

using namespace std::string_literals;
using qavra::test::readFile;
using qavra::test::writeFile;

// Whether the change ops[at] is on the disk by a flush that answered before `end`: one of its
// folder, or of everything.
bool flushedBefore(const std::vector<FileOp>& ops, size_t at, size_t end) {
    const std::string folder = fs::path(ops[at].a).parent_path().string();
    for (size_t i = at + 1; i < end; ++i) {
        if (ops[i].result != 0) continue;
        if (ops[i].kind == FileOp::FLUSH_ALL) return true;
        if (ops[i].kind == FileOp::FLUSH_FOLDER &&
            fs::path(ops[i].a).lexically_normal() == fs::path(folder).lexically_normal())
            return true;
    }
    return false;
}

TEST(PlacementJournal, WhatIsWrittenReadsBack) {
    const std::vector<JournalRecord> records = {{JournalRecord::MOVED_ASIDE, 0, "data/x"},
                                                {JournalRecord::FOLDER_CREATED, 0, "data/x"},
                                                {JournalRecord::CREATED, 1, "data/x/inner.bin"},
                                                {JournalRecord::MOVED_ASIDE, 2, "sv/\xC3\xB1 100%.bin"},
                                                {JournalRecord::COMMITTED, 0, ""}};
    const ReadJournal read = DecodeJournal(EncodeJournal(records));
    EXPECT_EQ(read.refusal, "");
    EXPECT_TRUE(read.committed);
    EXPECT_EQ(read.records, records);
}

TEST(PlacementJournal, ARecordCutShortIsLeftOut) {
    const std::string whole = EncodeJournal({{JournalRecord::MOVED_ASIDE, 0, "a.bin"}});
    for (const std::string& tail : {"C1 b.b"s, "K0 "s, "R"s}) {
        const ReadJournal read = DecodeJournal(whole + tail);
        EXPECT_EQ(read.refusal, "") << tail;
        EXPECT_FALSE(read.committed) << tail;
        ASSERT_EQ(read.records.size(), 1u) << tail;
        EXPECT_EQ(read.records[0].relative, "a.bin");
    }
    EXPECT_TRUE(DecodeJournal("").records.empty());
}

TEST(PlacementJournal, AnythingThePlacementNeverWritesIsRefused) {
    for (const std::string& bytes : {
             "R5 ../planted.sh\0"s,
             "C0 ../victim.txt\0"s,
             "R0 /etc/passwd\0"s,
             "R0 data\\x.bin\0"s,  // not in the normal form the placement writes
             "D0 a//b\0"s,
             "C0 Qavra_placement_undo/journal\0"s,
             "R1 qavra_placement_UNDO/0\0"s,
             "D3 data\0"s,     // a folder has no number
             "R0 a\0R0 b\0"s,  // one kept entry for two
             "C4 a\0C4 b\0"s,
             "K0 \0R0 a\0"s,  // nothing comes after the commit
             "K0 a\0"s,
             "X0 a\0"s,
             "R a\0"s,
             "R-1 a\0"s,
             "R07 a\0"s,
             "R99999999999999999999999 a\0"s,
             "R18446744073709551615 a\0"s,  // no number after it
             "C18446744073709551614 a\0"s,
             "Ra\0"s,
             "\0"s,
             "R0 \0"s,
             "R0 a\0\0"s,
         }) {
        const ReadJournal read = DecodeJournal(bytes);
        EXPECT_NE(read.refusal, "") << testing::PrintToString(bytes);
    }
}

// Every entry below a folder without following links: "folder", "link" or the file's bytes.
std::map<std::string, std::string> entriesOf(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        const std::string rel = fs::relative(e.path(), folder).generic_string();
        out[rel] = e.is_symlink() ? "link" : e.is_directory() ? "folder" : readFile(e.path());
    }
    return out;
}

TEST(PlacementJournal, RecoveryReachesNothingThroughALink) {
    // Since the placement, the player has made "linked" a link to a folder of their own that holds
    // files of the names the journal records below it.
    struct Case {
        const char* what;
        std::string journal;
        PlacementJournal::Settled settled;
    };
    const std::vector<Case> cases = {
        {"a new file below the link is left alone", "C0 linked/victim.txt\0"s, PlacementJournal::Settled::PUT_BACK},
        {"a folder made below the link is left alone", "D0 linked/sub\0"s, PlacementJournal::Settled::PUT_BACK},
        // It stays kept, and what stands is described without reading through the link.
        {"what was moved aside does not go back below the link", "R0 linked/victim.txt\0"s,
         PlacementJournal::Settled::GAVE_UP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qavra::test::ScopedHome home;  // the log goes there
        qavra::test::TempDir dir;
        const fs::path install = dir / "Qavra", outside = dir / "elsewhere", folder = install / PLACEMENT_FOLDER;
        writeFile(outside / "victim.txt", "the player's own");
        fs::create_directories(outside / "sub");
        fs::create_directories(install);
        fs::create_directory_symlink(outside, install / "linked");
        writeFile(folder / "journal", c.journal);
        if (c.settled == PlacementJournal::Settled::GAVE_UP) writeFile(folder / "0", "the old release's");
        const auto outsideBefore = entriesOf(outside);

        PlacementJournal journal(install.string() + "/", DiskPlacementFiles());
        EXPECT_EQ(journal.Settle(), c.settled);
        EXPECT_EQ(entriesOf(outside), outsideBefore);
        EXPECT_TRUE(fs::is_symlink(install / "linked"));
        if (c.settled == PlacementJournal::Settled::GAVE_UP) {
            EXPECT_EQ(readFile(folder / "0"), "the old release's");
            const std::string described = readFile(install / update_files::DEFAULT_MANIFEST);
            EXPECT_NE(described.find("<manifest>"), std::string::npos) << described;
            EXPECT_EQ(described.find("victim.txt"), std::string::npos) << described;
        }
        EXPECT_NE(readFile(home.path() / "Documents/Qavra/Logs/Launcher_log.txt").find("below the symbolic link"),
                  std::string::npos);
    }
}

TEST(PlacementJournal, WhatACommittedPlacementKeptIsOffTheDiskBeforeItsJournal) {
    // Kept for the old release: a folder tree the new file replaced (with a link in it), a
    // dropped file, and a new file's temporary a crash left.
    TempDir dir;
    const fs::path root = dir.path() / "inst", folder = root / PLACEMENT_FOLDER, outside = dir.path() / "outside";
    writeFile(outside / "keep.txt", "not the updater's");
    writeFile(root / "data/y", "now a file");
    writeFile(folder / "0/inner.bin", "was in the folder");
    writeFile(folder / "0/deep/er/z.bin", "deeper");
    fs::create_directory_symlink(outside, folder / "0/deep/link");
    writeFile(folder / "1", "dropped");
    writeFile(folder / "new-3", "a temporary");
    writeFile(folder / "journal", EncodeJournal({{JournalRecord::MOVED_ASIDE, 0, "data/y"},
                                                 {JournalRecord::CREATED, 2, "data/y"},
                                                 {JournalRecord::MOVED_ASIDE, 1, "dropped.bin"},
                                                 {JournalRecord::CREATED, 3, "fresh.bin"},
                                                 {JournalRecord::COMMITTED, 0, ""}}));

    PlacementRecorder recorder(UnflushedDiskFiles());
    EXPECT_EQ(PlacementJournal(root.string() + "/", recorder).Settle(), PlacementJournal::Settled::FINISHED);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(readFile(root / "data/y"), "now a file");
    EXPECT_EQ(readFile(outside / "keep.txt"), "not the updater's");

    // A power cut after the journal is gone must not leave anything it named.
    const std::string journal = (folder / "journal").string();
    const auto& ops = recorder.ops;
    const auto gone = std::find_if(ops.begin(), ops.end(),
                                   [&](const FileOp& op) { return op.kind == FileOp::REMOVE_FILE && op.a == journal; });
    ASSERT_NE(gone, ops.end());
    const size_t end = static_cast<size_t>(gone - ops.begin());
    for (size_t i = 0; i < end; ++i) {
        if (!ops[i].changes()) continue;
        EXPECT_TRUE(flushedBefore(ops, i, end)) << KindName(ops[i].kind) << " " << ops[i].a;
    }
}

}  // namespace
