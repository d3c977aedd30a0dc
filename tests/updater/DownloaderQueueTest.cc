// The downloader's queues without a server: queuing and joining by name, reference-counted completed
// records, the counters and their reads from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "downloader/Downloader.h"
#include "downloader/DownloaderImpl.h"
#include "downloader/DownloaderTestAccess.h"
#include "support/TestEnv.h"

using qavra::updater::CompletedFile;
using qavra::updater::CurrentFile;
using qavra::updater::Downloader;
using qavra::updater::DownloaderTestAccess;
namespace HStringUtil = qavra::updater::HStringUtil;

namespace {

using Access = DownloaderTestAccess;

// It is global because recordProgress is a free function with nothing else to write to. SetUp
// empties it before each test, so entries from one test never count in the next.
std::vector<std::pair<std::string, int>> g_progress;
void recordProgress(std::string name, int code) {
    g_progress.emplace_back(std::move(name), code);
}

// Each test gets a fresh Downloader with fixed addresses, so the expected URLs and paths can be
// written out literally. The home is declared before the downloader and is therefore destroyed
// after it, so it still exists while the downloader shuts down.
class DownloaderQueue : public ::testing::Test {
protected:
    void SetUp() override {
        g_progress.clear();
        dl = std::make_unique<Downloader>();
        dl->SetServerURLPath("https://127.0.0.1:1/root/");
        dl->SetLocalPath("/tmp/nowhere/");
    }
    // Puts a finished record straight into the completed queue, as if a transfer had ended. The
    // last field is the reference count, starting at 1. Nothing is merged here: calling it twice
    // with one name gives two records, which the tests on duplicate names depend on. The publish
    // call has to follow the push, as it does after the other direct queue changes in these tests.
    void complete(const std::string& name, bool success) {
        Access::queues(*dl).PushCompleted(CompletedFile{name, "/tmp/nowhere/", success, 1});
        Access::queues(*dl).publish();
    }
    qavra::test::ScopedHome home;
    std::unique_ptr<Downloader> dl;
};

TEST_F(DownloaderQueue, RepeatedRequestsMerge) {
    dl->Download("a.pak", 100, 0, 7, nullptr);
    // The same name again joins the waiting entry instead of adding one, so its 100 bytes are
    // counted once: 1 file and 100 bytes remain, not 3 files or 200 bytes.
    dl->Download("a.pak", 100, 0, 7, recordProgress);
    std::vector<std::string> done;
    // This form carries no length or checksum; it only adds a completion callback to the entry and
    // leaves the length of 100 alone.
    dl->Download("a.pak", [&](const char* path) { done.emplace_back(path); });
    EXPECT_EQ(dl->GetFilesRemaining(), 1);
    EXPECT_EQ(dl->GetBytesRemaining(), 100u);
    const auto& pending = Access::pending(*dl).front();
    EXPECT_EQ(pending.progressCallbacks.size(), 2u);  // the null one of the first request stays
    EXPECT_EQ(pending.callbacks.size(), 1u);
    EXPECT_EQ(pending.serverURL, "https://127.0.0.1:1/root/");
    EXPECT_EQ(pending.localPath, "/tmp/nowhere/");

    // Later changes of the addresses leave the queued file as it was.
    dl->SetLocalPath("/elsewhere/");
    EXPECT_EQ(Access::pending(*dl).front().localPath, "/tmp/nowhere/");
    EXPECT_EQ(dl->GetUserDownloadsPath(), "/elsewhere/");
}

// A length of zero, whether given or simply not known yet, is counted as one byte. The large file
// pushes the sum to 5368709125, which does not fit in 32 bits, so a counter narrowed anywhere on
// the way would show here.
TEST_F(DownloaderQueue, CountersCountEmptyLengthAsOne) {
    dl->Download("zero.bin", 0, 0, 0xFFFFFFFFu, nullptr);
    dl->Download("named.bin", nullptr);
    // Names and lengths are paired by position: big1 gets 5368709120 and big2 gets 3. The two
    // empty lists show that the remaining arguments may be left out for a whole batch.
    dl->Download(std::vector<std::string>{"big1", "big2"}, {5368709120ull, 3}, {}, {});
    EXPECT_EQ(dl->GetBytesRemaining(), 1u + 1u + 5368709120ull + 3u);
    // Nothing has finished yet, so the total is made up of the remaining bytes alone.
    EXPECT_EQ(dl->GetBytesTotal(), dl->GetBytesRemaining());
    EXPECT_EQ(dl->GetBytesCompleted(), 0u);
    EXPECT_EQ(dl->GetFilesTotal(), 4);
    EXPECT_EQ(dl->GetFilesCompleted(), 0);
    EXPECT_EQ(dl->GetFileCurName(), "");
    EXPECT_FALSE(dl->FullyCompleted());
}

TEST_F(DownloaderQueue, CompletedRecordsAreReferenceCounted) {
    complete("ok.pak", true);
    std::vector<std::string> done;
    // A successful record already exists, so the request is answered on the spot: the progress
    // callback gets code 0 and the next request's callback gets the local folder joined with the
    // name. Each request also takes a reference, so the count goes from 1 to 2 to 3.
    dl->Download("ok.pak", 10, 0, 1, recordProgress);
    dl->Download("ok.pak", [&](const char* path) { done.emplace_back(path); });
    EXPECT_EQ(g_progress, (std::vector<std::pair<std::string, int>>{{"ok.pak", 0}}));
    EXPECT_EQ(done, std::vector<std::string>{"/tmp/nowhere/ok.pak"});
    EXPECT_EQ(Access::completed(*dl).front().refCount, 3);
    EXPECT_EQ(dl->GetFilesRemaining(), 0);  // nothing is fetched again

    // Each call gives back one reference: 3 to 2, then 2 to 1 with the record still there, and the
    // third removes it.
    dl->ForgetCompleted("ok.pak");
    dl->ForgetCompleted("ok.pak");
    EXPECT_TRUE(dl->Completed("ok.pak"));
    dl->ForgetCompleted("ok.pak");
    EXPECT_FALSE(dl->Completed("ok.pak"));
    dl->ForgetCompleted("ok.pak");  // nothing left: no effect

    // A failed record held once is dropped and the file queued again.
    complete("bad.pak", false);
    dl->Download("bad.pak", 10, 0, 1, nullptr);
    EXPECT_FALSE(dl->Completed("bad.pak"));
    EXPECT_EQ(dl->GetFilesRemaining(), 1);

    // Held twice, one request only drops a reference and joins the failed record.
    complete("bad2.pak", false);
    // The record was pushed last, so back() is the one for bad2.pak. With two references the
    // request lowers the count to 1 and keeps the record, so no new file is queued; the one still
    // remaining is bad.pak from above.
    Access::completed(*dl).back().refCount = 2;
    dl->Download("bad2.pak", 10, 0, 1, nullptr);
    EXPECT_TRUE(dl->Completed("bad2.pak"));
    EXPECT_EQ(dl->GetFilesRemaining(), 1);
    EXPECT_FALSE(dl->FullyCompletedSuccessfully());
}

TEST_F(DownloaderQueue, LookupsAndState) {
    EXPECT_EQ(dl->FindCompleted("x"), -1);
    // With nothing queued and nothing recorded, both checks hold: an empty downloader counts as
    // finished and successful.
    EXPECT_TRUE(dl->FullyCompleted());
    EXPECT_TRUE(dl->FullyCompletedSuccessfully());
    EXPECT_EQ(dl->PrintState(), "m_filesPending: <> m_filesCurrent: <> m_filesCompleted: <>");

    dl->Download("p1", 1, 0, 1, nullptr);
    dl->Download("p2", 1, 0, 1, nullptr);
    complete("c1", true);
    complete("dir\\sub/c2.txt", true);
    EXPECT_EQ(dl->PrintState(), "m_filesPending: <p1, p2> m_filesCurrent: <> m_filesCompleted: <c1, dir\\sub/c2.txt>");
    EXPECT_EQ(dl->FindCompleted("dir\\sub/c2.txt"), 1);
    // The bare file name is enough to drop the record stored under dir\sub/, whereas FindCompleted
    // is given the full name with its separators unchanged.
    dl->ForgetCompletedWorkout("c2.txt");
    EXPECT_EQ(dl->FindCompleted("dir\\sub/c2.txt"), -1);
    // p1 and p2 are still pending, yet this is true: the check judges the completed records only
    // and does not tell whether work is left.
    EXPECT_TRUE(dl->FullyCompletedSuccessfully());
}

TEST_F(DownloaderQueue, FullSuccessIsDecidedByEachNamesFirstRecord) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, bool>> records;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"all succeeded", {{"a", true}, {"b", true}}, true},
        {"one failed", {{"a", true}, {"b", false}, {"c", true}}, false},
        {"a later failed record of a succeeded name", {{"a", true}, {"b", true}, {"a", false}}, true},
        {"a later success of a failed name", {{"a", false}, {"a", true}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, the failed record of b from the second case would still be there and would
        // turn the third case false.
        dl->ForgetAllCompleted();
        for (auto [name, success] : c.records) complete(name, success);
        EXPECT_EQ(dl->FullyCompletedSuccessfully(), c.expected);
    }
}

// Records of one name put in beside each other: when the name's record goes, the next one of the
// name is its record, wherever it stands in the queue.
TEST_F(DownloaderQueue, TheNextRecordOfANameTakesOverWhenTheFirstGoes) {
    complete("a", false);
    complete("b", true);
    complete("a", true);
    complete("a", false);
    EXPECT_EQ(dl->FindCompleted("a"), 0);
    EXPECT_FALSE(dl->CompletedSuccessfully("a"));
    // Every record here holds one reference, so one call removes exactly one record. The queue
    // goes from a, b, a, a to b, a, a, which is why the name is now found at index 1.
    dl->ForgetCompleted("a");
    EXPECT_EQ(dl->FindCompleted("a"), 1);
    EXPECT_TRUE(dl->CompletedSuccessfully("a"));
    // The failed record of a at index 2 does not matter, because the successful one at index 1
    // comes first for that name.
    EXPECT_TRUE(dl->FullyCompletedSuccessfully());
    dl->ForgetCompleted("a");
    EXPECT_EQ(dl->FindCompleted("a"), 1);
    EXPECT_FALSE(dl->CompletedSuccessfully("a"));
    dl->ForgetCompleted("a");
    EXPECT_FALSE(dl->Completed("a"));
    EXPECT_EQ(dl->FindCompleted("b"), 0);
}

TEST_F(DownloaderQueue, ForgetAllKeepsRemaining) {
    dl->Download("p", 50, 0, 1, nullptr);
    auto& queues = Access::queues(*dl);
    // The two calls must cancel out in the remaining counter, so that the 50 bytes of the pending
    // file are still there at the end. Forgetting the completed records clears only the completed
    // side.
    queues.moveToCompleted(0);  // pretend a finished zero-length file
    queues.addRemaining(0);
    complete("done", true);
    dl->ForgetAllCompleted();
    EXPECT_EQ(dl->GetFilesCompleted(), 0);
    EXPECT_EQ(dl->GetBytesCompleted(), 0u);
    EXPECT_EQ(dl->GetBytesRemaining(), 50u);
}

// An entry is detached when its name is contained in the cancelled name, not the other way round.
// For x/y.dat that covers y.dat, x/y.dat itself and the empty name, which is part of any string;
// z.dat keeps its callbacks.
TEST_F(DownloaderQueue, CancelDetachesCallbacksBySubstring) {
    std::vector<std::string> done;
    auto onDone = [&](const char* path) { done.emplace_back(path); };
    for (const char* name : {"y.dat", "x/y.dat", "", "z.dat"}) {
        // Two requests per name merge into one entry holding one callback of each kind, so both
        // lists can be checked after the cancel.
        dl->Download(name, 1, 0, 1, recordProgress);
        dl->Download(name, onDone);
    }
    dl->CancelDownload("x/y.dat");
    for (const auto& p : Access::pending(*dl)) {
        bool detached = p.name != "z.dat";
        EXPECT_EQ(p.callbacks.empty(), detached) << p.name;
        EXPECT_EQ(p.progressCallbacks.empty(), detached) << p.name;
    }
    // Cancelling removes callbacks, not files: all four entries stay queued.
    EXPECT_EQ(dl->GetFilesRemaining(), 4);
}

// The split is at the last separator, slash or backslash, and that separator belongs to neither
// part. A path without a folder and one directly under the root therefore both give an empty
// folder.
TEST(SplitFilename, Table) {
    struct Case {
        const char* path;
        const char* folder;
        const char* file;
    };
    for (auto [path, folder, file] : std::vector<Case>{{"a\\b/c.txt", "a\\b", "c.txt"},
                                                       {"c.txt", "", "c.txt"},
                                                       {"/c.txt", "", "c.txt"},
                                                       {"a/b\\c.txt", "a/b", "c.txt"}}) {
        std::string fo, fi;
        HStringUtil::SplitFilename(path, fo, fi);
        EXPECT_EQ(fo, folder) << path;
        EXPECT_EQ(fi, file) << path;
    }
}

// Nothing measures time here; a search through the whole queue for each new name would need over a
// billion comparisons for 50000 names and make the test visibly slow. The last lookup also shows
// that entries keep the order in which they were added.
TEST_F(DownloaderQueue, QueuingManyNamesStaysLinear) {
    std::vector<std::string> names;
    for (int i = 0; i < 50000; ++i) names.push_back("data/file" + std::to_string(i) + ".pak");
    dl->Download(names, std::vector<uint64_t>(names.size(), 2), {}, {});
    EXPECT_EQ(dl->GetFilesRemaining(), 50000);
    EXPECT_EQ(dl->GetBytesRemaining(), 100000u);
    EXPECT_EQ(Access::queues(*dl).GetPendingFileByName("data/file49999.pak"), 49999);
}

// Another thread reads the progress getters while the owner changes the queues; run under
// ThreadSanitizer this shows the reads never touch a list being changed.
TEST_F(DownloaderQueue, GettersAreSafeWhileQueuesChange) {
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        uint64_t sink = 0;
        while (!stop.load()) {
            sink += dl->GetBytesTotal() + dl->GetBytesCompleted() + dl->GetBytesRemaining() +
                    dl->GetFileCurLengthTotal() + dl->GetFileCurLengthCompleted();
            sink += static_cast<uint64_t>(dl->GetFilesTotal() + dl->GetFilesCompleted() + dl->GetFilesRemaining());
            sink += dl->GetFileCurName().size();
        }
        EXPECT_GT(sink, 0u);
    });
    auto& queues = Access::queues(*dl);
    for (int round = 0; round < 2000; ++round) {
        std::string name = "f" + std::to_string(round);
        dl->Download(name, 10, 0, 1, nullptr);
        // Each round takes one file through all the stages: pending, current, completed. Only one
        // file is queued at a time, so index 0 and begin() always mean this round's file.
        queues.PushCurrent(std::make_unique<CurrentFile>(queues.TakePending(0)));
        queues.publish();
        Access::current(*dl).front()->written = 5;
        // Five of the ten bytes are reported first, and moveToCompleted then settles the whole
        // length of 10, so the remaining bytes and files are back at zero after the round.
        queues.NoteWritten(5);
        queues.moveToCompleted(10);
        queues.TakeCurrent(Access::current(*dl).begin());
        queues.PushCompleted(CompletedFile{name, "/tmp/", true, 1});
        queues.publish();
        if (round % 100 == 0) dl->ForgetAllCompleted();
    }
    // The flag must be set before the join, or the reader would loop forever. The join in turn
    // must come before the test returns, because the thread uses local variables by reference.
    stop = true;
    reader.join();
    EXPECT_EQ(dl->GetFilesRemaining(), 0);
}

}  // namespace
