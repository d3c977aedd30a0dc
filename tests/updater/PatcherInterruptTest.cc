#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include "PatcherTestSupport.h"
#include "downloader/InstallName.h"

using qavra::updater::PLACEMENT_FOLDER;

extern char** environ;

namespace fs = std::filesystem;
using namespace qavra::test;

namespace {

// The driver program as a child process; killed and reaped when the object dies.
class Driver {
public:
    Driver(const std::vector<std::string>& args, const fs::path& output) {
        std::vector<std::string> argv = {PATCHER_DRIVER};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Driver() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    // Exit status, or -1 when it did not end within the time given.
    int wait(std::chrono::seconds limit = std::chrono::seconds(120)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    void killHard() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The driver's RESULT line, found only where it starts a line of its own ("" when none does).
std::string resultLine(const std::string& out) {
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        if (out.compare(at, 7, "RESULT ") == 0) return out.substr(at, end - at);
        at = end + 1;
    }
    return {};
}

class PatcherInterrupt : public PatcherPeerTest {
protected:
    std::vector<std::string> args(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> a = {
            "--download",   stagingArg(),         "--install",   installArg(),
            "--root",       updateRoot(),         "--cert-base", certBase_.path().string() + "/",
            "--probe-host", server_.httpBaseUrl()};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    fs::path output() const { return work_.path() / "driver.out"; }
    int runToEnd(const std::vector<std::string>& extra = {}) {
        Driver d(args(extra), output());
        EXPECT_TRUE(d.started());
        return d.wait();
    }
    // Each run stages in a folder of its own, as the launcher's temporary folder is new every
    // run: what a killed run must hand on to the next one cannot be kept there.
    std::vector<std::string> argsOfNewRun(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> a = args(extra);
        stagingOfRun_ = work_.path() / ("tmp/run-" + std::to_string(++runs_)) / "Downloads";
        a[1] = stagingOfRun_.string() + "/";
        return a;
    }
    int runToEndInNewRun(const std::vector<std::string>& extra = {}) {
        Driver d(argsOfNewRun(extra), output());
        EXPECT_TRUE(d.started());
        return d.wait();
    }
    int runs_ = 0;
    fs::path stagingOfRun_;  // of the latest run

    static Release releaseA() {
        Release r;
        r.version = "2.0.0";
        r.folder = "v200";
        r.manifestName = "QavraMac_2.0.0_manifest.xml";
        r.files = {{"Qavra.exe", patternBytes(200000, 1), ""},
                   {"data\\a.pak", patternBytes(50000, 2), ""},
                   {"data\\b.pak", patternBytes(40000, 3), ""},
                   {"data/gone.bin", patternBytes(3000, 4), ""}};
        return r;
    }
    static Release releaseB() {
        Release r;
        r.version = "2.1.0";
        r.folder = "v210";
        r.manifestName = "QavraMac_2.1.0_manifest.xml";
        r.files = {{"Qavra.exe", patternBytes(200100, 5), ""},
                   {"data\\a.pak", patternBytes(50000, 2), ""},
                   {"data\\b.pak", patternBytes(40010, 6), ""},
                   {"data/new/c.pak", patternBytes(30000, 7), ""},
                   {"big.bin", patternBytes(600000, 8), ""}};
        return r;
    }
};

TEST_F(PatcherInterrupt, DriverExitsWithTheFailureCode) {
    InstallDefaults(install());
    Publish(server_, releaseA());
    server_.setRule("/" + UpdateRootPath() + "QavraMac_ver_cur.xml", FaultRule().status(404));
    EXPECT_EQ(runToEnd(), 22);
    std::string out = readFile(output());
    const std::string result = resultLine(out);
    EXPECT_EQ(result.rfind("RESULT FAILED code=22 subcode=404 file=Patcher.cpp", 0), 0u) << out;
    // A failed version check is not retried: the launcher shows its box and quits.
    EXPECT_NE(result.find(" attempts=1 "), std::string::npos) << result;

    server_.clearRules();
    EXPECT_EQ(runToEnd(), 0);
    EXPECT_EQ(resultLine(readFile(output())).rfind("RESULT UPDATED", 0), 0u) << readFile(output());
    EXPECT_TRUE(MatchesRelease(install(), releaseA()));
    EXPECT_EQ(runToEnd(), 0);
    EXPECT_EQ(resultLine(readFile(output())).rfind("RESULT UP_TO_DATE", 0), 0u) << readFile(output());
}

TEST_F(PatcherInterrupt, KilledDuringDownloadTheNextRunCompletes) {
    InstallDefaults(install());
    Release a = releaseA();
    Publish(server_, a);
    ASSERT_EQ(runToEnd(), 0);
    Release b = releaseB();
    Publish(server_, b);
    server_.resetRecord();
    const std::string bigPath = "/" + UpdateRootPath() + b.folder + "/big.bin";
    server_.setRule(bigPath, FaultRule().rate(100000));
    {
        Driver d(args(), output());
        ASSERT_TRUE(d.started());
        // Stop it once the small files are staged and the big one is part way in.
        ASSERT_TRUE(waitFor([&] {
            std::error_code ec;
            return fs::file_size(staging() / "big.bin", ec) > 50000 && !ec &&
                   fs::exists(staging() / "data/new/c.pak") && fs::file_size(staging() / "Qavra.exe", ec) == 200100;
        }));
        d.killHard();
    }
    EXPECT_FALSE(fs::exists(install() / "big.bin"));
    server_.clearRules();
    ASSERT_EQ(runToEnd(), 0) << readFile(output());
    EXPECT_TRUE(MatchesRelease(install(), b));
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(install() / "UPDATING.txt"));
    // What the killed run had fetched whole was placed from the staging folder; the half file
    // was fetched again.
    EXPECT_EQ(server_.requestsFor("/" + UpdateRootPath() + b.folder + "/Qavra.exe").size(), 1u);
    EXPECT_EQ(server_.requestsFor(bigPath).size(), 2u);
}

TEST_F(PatcherInterrupt, KilledDuringPlacementTheNextRunCompletes) {
    const std::vector<std::string> stops = {"checked",    "file:1",   "file:3",  "file:4",
                                            "extraneous", "manifest", "version", "name"};
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop);
        fs::remove_all(install());
        fs::remove_all(work_.path() / "tmp");
        InstallDefaults(install());
        Release a = releaseA();
        Publish(server_, a);
        ASSERT_EQ(runToEndInNewRun(), 0);
        const auto installedA = TreeOf(install());
        Release b = releaseB();
        Publish(server_, b);
        const fs::path ready = work_.path() / "ready";
        fs::remove(ready);
        {
            Driver d(argsOfNewRun({"--stop-at", stop, "--ready", ready.string()}), output());
            ASSERT_TRUE(d.started());
            ASSERT_TRUE(waitFor([&] { return fs::exists(ready); }));
            d.killHard();
        }
        // Stopped after the new version file went in, the update is done but for tidying up,
        // which the next check finishes; the launcher's marker stays until an update succeeds.
        const bool switched = stop == "version" || stop == "name";
        if (!switched) {
            // Stopped before, the next start puts the old release back whole, even when its
            // update then fails (here: the server is gone).
            server_.setRule("/" + UpdateRootPath() + "QavraMac_ver_cur.xml", FaultRule().status(503));
            EXPECT_NE(runToEndInNewRun(), 0);
            server_.clearRules();
            fs::remove(install() / "UPDATING.txt");
            EXPECT_EQ(TreeOf(install()), installedA);
        }
        // Whatever the stop left, the install folder names a version and a readable manifest.
        ASSERT_EQ(runToEndInNewRun(), 0) << readFile(output());
        const std::string out = readFile(output());
        const bool updated = out.find("RESULT UPDATED") != std::string::npos;
        EXPECT_EQ(updated, !switched) << out;
        if (switched) {
            EXPECT_NE(out.find("RESULT UP_TO_DATE"), std::string::npos) << out;
            fs::remove(install() / "UPDATING.txt");
        }
        EXPECT_TRUE(MatchesRelease(install(), b));
        EXPECT_FALSE(fs::exists(stagingOfRun_));
        EXPECT_FALSE(fs::exists(install() / "UPDATING.txt"));
        // And a further run finds nothing to do.
        ASSERT_EQ(runToEndInNewRun(), 0);
        EXPECT_NE(readFile(output()).find("RESULT UP_TO_DATE"), std::string::npos);
    }
}

TEST_F(PatcherInterrupt, KillsSpreadOverAWholePlacementEndInOneWholeRelease) {
    const Release a = releaseA(), b = releaseB();
    std::map<std::string, uint32_t> installedA;
    auto installA = [&] {
        fs::remove_all(install());
        fs::remove_all(work_.path() / "tmp");
        InstallDefaults(install());
        Publish(server_, a);
        EXPECT_EQ(runToEndInNewRun(), 0);
        installedA = TreeOf(install());
        Publish(server_, b);
    };

    // How many file operations the placement of B makes, and which one commits it.
    installA();
    const fs::path counted = work_.path() / "ops";
    ASSERT_EQ(runToEndInNewRun({"--count-ops", counted.string()}), 0);
    ASSERT_TRUE(MatchesRelease(install(), b));
    size_t total = 0, commit = 0;
    {
        std::istringstream in(readFile(counted));
        in >> total >> commit;
    }
    ASSERT_GT(total, 20u);
    ASSERT_LT(commit, total);
    std::printf("the placement of B makes %zu file operations; the commit is op %zu\n", total, commit + 1);

    // Kills before op 1, each sixteenth of the way, and on both sides of the commit.
    std::set<size_t> stops = {1, commit, commit + 1, commit + 2, total};
    for (size_t k = 1; k < 16; ++k) stops.insert(1 + k * (total - 1) / 16);
    for (size_t stop : stops) {
        SCOPED_TRACE("killed before op " + std::to_string(stop) + " of " + std::to_string(total));
        installA();
        const fs::path ready = work_.path() / "ready";
        fs::remove(ready);
        {
            Driver d(argsOfNewRun({"--stop-at", "op:" + std::to_string(stop), "--ready", ready.string()}), output());
            ASSERT_TRUE(d.started());
            ASSERT_TRUE(waitFor([&] { return fs::exists(ready); }));
            d.killHard();
        }
        const bool committed = stop - 1 > commit;
        // Offline, the next start leaves exactly one release: the old one, or once committed the new.
        server_.setRule("/" + UpdateRootPath() + "QavraMac_ver_cur.xml", FaultRule().status(503));
        EXPECT_NE(runToEndInNewRun(), 0);
        server_.clearRules();
        fs::remove(install() / "UPDATING.txt");
        if (committed) {
            EXPECT_TRUE(MatchesRelease(install(), b));
        } else {
            EXPECT_EQ(TreeOf(install()), installedA);
        }
        EXPECT_FALSE(fs::exists(install() / PLACEMENT_FOLDER));
        // Online, the update ends in the new release, placed again only when it was not committed.
        ASSERT_EQ(runToEndInNewRun(), 0) << readFile(output());
        const std::string out = readFile(output());
        EXPECT_NE(out.find(committed ? "RESULT UP_TO_DATE" : "RESULT UPDATED"), std::string::npos) << out;
        EXPECT_TRUE(MatchesRelease(install(), b));
        EXPECT_FALSE(fs::exists(install() / PLACEMENT_FOLDER));
        EXPECT_FALSE(fs::exists(stagingOfRun_));
    }
}

}  // namespace
