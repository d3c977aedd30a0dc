/*
 * Exercises the launcher's log through real files: rotation of old copies, line format, recovery
 * of removed folders and writing from several threads. Each fixture test has its own scoped home
 * folder and resets the run state first, because the first entry of a run is the one that rotates
 * the old files. The tests then call Log and read the files back; only the time stamp test formats
 * a line in memory.
 */
#include "Log.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using qavra::test::readFile;
using qavra::test::writeFile;

namespace {

class LogTest : public ::testing::Test {
protected:
    // The home member is constructed before SetUp runs, so the new run already logs below the
    // scoped folder.
    void SetUp() override { Log_StartNewRunForTesting(); }
    fs::path logs() const { return home.path() / "Documents/Qavra/Logs"; }
    fs::path old(int n) const { return logs() / ("Launcher_log (old " + std::to_string(n) + ").txt"); }
    fs::path current() const { return logs() / "Launcher_log.txt"; }
    qavra::test::ScopedHome home;
};

// The mask can only be read by setting it, so it is put back at once. It belongs to the whole
// process: a file created by another thread in between would get the wrong mode.
mode_t currentUmask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Entry text without its "[h:mm:ss yyyy-mm-dd] " stamp.
std::string stripStamp(const std::string& line) {
    static const std::regex stamp(R"(^\[\d{1,2}:\d{2}:\d{2} \d{4}-\d{2}-\d{2}\] )");
    return std::regex_replace(line, stamp, "", std::regex_constants::format_first_only);
}

TEST_F(LogTest, FirstEntryRotatesOldCopies) {
    // The number counts all files present beforehand: 5 means the current log plus old copies 1 to
    // 4, and 10 means the current log plus copies 1 to 9, the full set.
    for (int existing : {0, 5, 10}) {
        SCOPED_TRACE(existing);
        fs::remove_all(home.path() / "Documents");
        Log_StartNewRunForTesting();
        if (existing > 0) {
            writeFile(current(), "previous current\n");
            for (int n = 1; n < existing; ++n) writeFile(old(n), "old " + std::to_string(n) + "\n");
        }
        Log("Launcher: first\n");
        Log("Launcher: second\n");

        EXPECT_EQ(stripStamp(readFile(current()).substr(0, readFile(current()).find('\n') + 1)), "Launcher: first\n");
        EXPECT_NE(readFile(current()).find("] Launcher: second\n"), std::string::npos) << "later entries append";
        if (existing == 0) {
            EXPECT_FALSE(fs::exists(old(1)));
            continue;
        }
        EXPECT_EQ(readFile(old(1)), "previous current\n");
        // Each old copy moves up by one. The limit of 9 leaves out the last copy of a full set,
        // which has no place to move to and is dropped.
        for (int n = 1; n < existing && n < 9; ++n) EXPECT_EQ(readFile(old(n + 1)), "old " + std::to_string(n) + "\n");
        EXPECT_FALSE(fs::exists(old(10))) << "at most nine old copies are kept";
    }
}

TEST_F(LogTest, LineFormatAndCut) {
    Log("Launcher: hello\n");
    std::string content = readFile(current());
    EXPECT_TRUE(std::regex_match(content, std::regex(R"(\[\d{1,2}:\d{2}:\d{2} \d{4}-\d{2}-\d{2}\] Launcher: hello\n)")))
        << content;

    // Only the file goes, the run continues, so the next entry creates the file anew without
    // rotating.
    fs::remove(current());
    Log(std::string(2000, 'x').append("\n").c_str());
    std::string cut = readFile(current());
    // A 1024-byte line buffer holds 1023 characters and the closing NUL; the stamp uses up part of
    // them.
    EXPECT_EQ(cut.size(), 1023u);
    EXPECT_NE(cut.back(), '\n') << "a cut line loses its line end";
}

TEST_F(LogTest, LaterEntryRemakesRemovedFoldersAndAppends) {
    Log("Launcher: first\n");
    // Cleaned away while the run goes on: the next entry makes the folders again, mode 0775, and
    // appends rather than starting a rotation.
    for (const char* removed : {"Documents/Qavra/Logs", "Documents"}) {
        SCOPED_TRACE(removed);
        fs::remove_all(home.path() / removed);
        Log("Launcher: after removal\n");
        ASSERT_TRUE(fs::exists(current()));
        EXPECT_EQ(stripStamp(readFile(current())), "Launcher: after removal\n");
        EXPECT_FALSE(fs::exists(old(1)));
        struct stat st {};
        ASSERT_EQ(stat(logs().c_str(), &st), 0);
        // The umask is taken out of both sides: with a mask of 022 the folder has 0755 and the
        // expected 0775 becomes 0755 too.
        EXPECT_EQ(st.st_mode & 0777 & ~currentUmask(), 0775u & ~currentUmask());
    }
    Log("Launcher: appended\n");
    EXPECT_NE(readFile(current()).find("] Launcher: appended\n"), std::string::npos);
}

TEST(LogLine, TimeStampShape) {
    struct tm t {};
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 2 mean March 2026. The hour is
    // written without a leading zero, all other fields with one.
    t.tm_hour = 9; t.tm_min = 5; t.tm_sec = 3; t.tm_year = 126; t.tm_mon = 2; t.tm_mday = 7;
    char line[1024];
    FormatLogLine(line, sizeof line, t, "Launcher: started\n");
    EXPECT_STREQ(line, "[9:05:03 2026-03-07] Launcher: started\n");
    t.tm_hour = 23; t.tm_mon = 11; t.tm_mday = 31;
    FormatLogLine(line, sizeof line, t, "x");
    EXPECT_STREQ(line, "[23:05:03 2026-12-31] x");
}

TEST_F(LogTest, ConcurrentEntriesNeverInterleave) {
    constexpr int kThreads = 4, kEntries = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // Each thread repeats one fixed text, so with the stamps removed 800 whole lines
            // shrink to exactly four different ones. A torn or mixed line would add a fifth or
            // change the count.
            std::string text = "Downloader: thread " + std::to_string(t) + " " + std::string(100, char('a' + t)) + "\n";
            for (int i = 0; i < kEntries; ++i) Log(text.c_str());
        });
    for (auto& th : threads) th.join();

    std::istringstream in(readFile(current()));
    std::string line;
    int count = 0;
    std::set<std::string> seen;
    while (std::getline(in, line)) {
        ++count;
        seen.insert(stripStamp(line));
    }
    EXPECT_EQ(count, kThreads * kEntries);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads)) << "every line is one whole entry";
}

TEST_F(LogTest, MissingHomeStillPrintsAndDoesNotCrash) {
    unsetenv("HOME");
    testing::internal::CaptureStdout();
    Log("Launcher: no home\n");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Launcher: no home"), std::string::npos);
}

}  // namespace
