#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/Log.h"
#include "support/TestEnv.h"

namespace fs = std::filesystem;
using qavra::test::readFile;
using qavra::test::writeFile;

namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { Log_StartNewRunForTesting(); }
    fs::path logs() const { return home.path() / "Documents/Qavra/Logs"; }
    fs::path old(int n) const { return logs() / ("Launcher_log (old " + std::to_string(n) + ").txt"); }
    fs::path current() const { return logs() / "Launcher_log.txt"; }
    qavra::test::ScopedHome home;
};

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

// The echo's reader went away (as with `QavraLauncher | head -1`): the writer lives on, with the
// default broken-pipe action in place, and the entries still reach the file.
TEST_F(LogTest, EchoToAClosedPipeDoesNotEndTheProcess) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGPIPE, SIG_DFL);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        Log("Launcher: first\n");
        Log("Launcher: second\n");
        sigset_t pending;
        sigpending(&pending);
        _exit(sigismember(&pending, SIGPIPE) == 1 ? 3 : 0);
    }
    close(out[0]);
    close(out[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a broken-pipe signal was left pending";
    const std::string text = readFile(current());
    EXPECT_NE(text.find("Launcher: second"), std::string::npos) << text;
}

TEST_F(LogTest, FirstEntryRotatesOldCopies) {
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
        for (int n = 1; n < existing && n < 9; ++n) EXPECT_EQ(readFile(old(n + 1)), "old " + std::to_string(n) + "\n");
        EXPECT_FALSE(fs::exists(old(10))) << "at most nine old copies are kept";
    }
}

TEST_F(LogTest, LineFormatAndCut) {
    Log("Launcher: hello\n");
    std::string content = readFile(current());
    EXPECT_TRUE(std::regex_match(content, std::regex(R"(\[\d{1,2}:\d{2}:\d{2} \d{4}-\d{2}-\d{2}\] Launcher: hello\n)")))
        << content;

    fs::remove(current());
    Log(std::string(2000, 'x').append("\n").c_str());
    std::string cut = readFile(current());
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
        EXPECT_EQ(st.st_mode & 0777 & ~currentUmask(), 0775u & ~currentUmask());
    }
    Log("Launcher: appended\n");
    EXPECT_NE(readFile(current()).find("] Launcher: appended\n"), std::string::npos);
}

TEST(LogLine, TimeStampShape) {
    struct tm t {};
    t.tm_hour = 9; t.tm_min = 5; t.tm_sec = 3; t.tm_year = 126; t.tm_mon = 2; t.tm_mday = 7;
    char line[1024];
    FormatLogLine(line, sizeof line, t, "Launcher: started\n");
    EXPECT_STREQ(line, "[9:05:03 2026-03-07] Launcher: started\n");
    t.tm_hour = 23; t.tm_mon = 11; t.tm_mday = 31;
    FormatLogLine(line, sizeof line, t, "x");
    EXPECT_STREQ(line, "[23:05:03 2026-12-31] x");
}

TEST(LogLine, EveryFieldAndEveryCutAsThePrintfFormPrintsIt) {
    struct Fields {
        int hour, min, sec, year, mon, mday;
    };
    const std::string longText(1100, 'y');
    for (const Fields& f : std::vector<Fields>{{0, 0, 0, 70, 0, 1},
                                               {9, 5, 3, 126, 2, 7},
                                               {23, 59, 60, 199, 11, 31},
                                               {100, 123, -5, 8100, 99, -15},
                                               {-1, -10, 7, -1900, -1, 0},
                                               {INT_MAX, INT_MIN, 0, INT_MAX, INT_MAX, INT_MIN}})
        for (size_t size : {size_t{1}, size_t{2}, size_t{9}, size_t{22}, size_t{23}, size_t{40}, size_t{1024}})
            for (const char* text : {"", "Launcher: started\n", longText.c_str()}) {
                struct tm t {};
                t.tm_hour = f.hour; t.tm_min = f.min; t.tm_sec = f.sec;
                t.tm_year = f.year; t.tm_mon = f.mon; t.tm_mday = f.mday;
                std::vector<char> ours(size, '#'), printed(size, '#');
                FormatLogLine(ours.data(), size, t, text);
                snprintf(printed.data(), size, "[%d:%02d:%02d %lld-%02lld-%02d] %s", f.hour, f.min, f.sec,
                         static_cast<long long>(f.year) + 1900, static_cast<long long>(f.mon) + 1, f.mday, text);
                EXPECT_STREQ(ours.data(), printed.data()) << "size " << size << ", hour " << f.hour;
            }
}

TEST_F(LogTest, ConcurrentEntriesNeverInterleave) {
    constexpr int kThreads = 4, kEntries = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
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

TEST_F(LogTest, PathsThatDoNotFitAreRefusedNotCut) {
    // Paths of this writer may have 247 characters. By the length of HOME: the current log does
    // not fit; the current log fits but the oldest copy's name does not.
    const size_t oldestSuffix = std::string("/Documents/Qavra/Logs/Launcher_log (old 10).txt").size();
    const size_t currentSuffix = std::string("/Documents/Qavra/Logs/Launcher_log.txt").size();
    for (size_t homeLength : {248 - currentSuffix, 248 - oldestSuffix}) {
        SCOPED_TRACE(homeLength);
        Log_StartNewRunForTesting();
        fs::path longHome = home.path() / "x";
        longHome += std::string(homeLength - longHome.string().size(), 'h');
        ASSERT_EQ(longHome.string().size(), homeLength);
        fs::create_directories(longHome / "Documents/Qavra/Logs");
        writeFile(longHome / "Documents/Qavra/Logs/Launcher_log.txt", "previous run\n");
        setenv("HOME", longHome.c_str(), 1);

        testing::internal::CaptureStdout();
        Log("Launcher: far away\n");
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("] Launcher: far away\n"), std::string::npos) << "the entry still reaches standard output";
        EXPECT_NE(out.find("longer than 247 characters"), std::string::npos) << out;
        // Nothing renamed, made or written under a cut name.
        std::vector<std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(longHome))
            if (e.is_regular_file()) files.push_back(e.path().filename().string());
        EXPECT_EQ(files, std::vector<std::string>{"Launcher_log.txt"});
        EXPECT_EQ(readFile(longHome / "Documents/Qavra/Logs/Launcher_log.txt"), "previous run\n");
        fs::remove_all(longHome);
    }
}

TEST_F(LogTest, MissingHomeStillPrintsAndDoesNotCrash) {
    unsetenv("HOME");
    testing::internal::CaptureStdout();
    Log("Launcher: no home\n");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Launcher: no home"), std::string::npos);
}

}  // namespace
