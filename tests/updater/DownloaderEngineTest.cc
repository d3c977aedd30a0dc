// The downloader's engine against loopback servers: faults and their codes, retries, stalls, the
// parallel limit, the write callback, the verdict on a finished transfer and the connectivity probe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "curl/CurlSetup.h"
#include "downloader/CRC32.h"
#include "downloader/Downloader.h"
#include "downloader/DownloadLogHints.h"
#include "downloader/DownloaderImpl.h"
#include "downloader/DownloaderSettings.h"
#include "downloader/DownloaderTestAccess.h"
#include "downloader/TransferLog.h"
#include "downloader/Verdict.h"
#include "peers/DownloadServer.h"
#include "peers/NginxServer.h"
#include "support/TestEnv.h"

using qavra::updater::CurlLogPath;
using qavra::updater::CurrentFile;
using qavra::updater::DL_FAIL_DOWNLOAD;
using qavra::updater::DL_FAIL_CRC;
using qavra::updater::DL_FAIL_DOWNLOAD_DIR;
using qavra::updater::DL_FAIL_LENGTH;
using qavra::updater::DL_FAIL_NOT_CONNECTED;
using qavra::updater::DL_FAIL_TIMED_OUT;
using qavra::updater::DL_FAIL_XML;
using qavra::updater::DL_FailCode;
using qavra::updater::DL_OP_MAKE_DIRECTORY;
using qavra::updater::Downloader;
using qavra::updater::DownloaderImpl;
using qavra::updater::DownloaderSettings;
using qavra::updater::DownloaderTestAccess;
using qavra::updater::gCRC;
using qavra::updater::GetCurlErrorLogHint;
using qavra::updater::GetDownloaderSettings;
using qavra::updater::GetHttpResponseLogHint;
using qavra::updater::GetValidationLogHint;
using qavra::updater::FileRequest;
using qavra::updater::Judge;
using qavra::updater::NO_FILE_CHECKSUM;
using qavra::updater::Verdict;
using qavra::updater::ResetCurlLogForTesting;
using qavra::updater::SetFileOpenerForTesting;
using qavra::updater::SetFolderAccessBridge;

namespace fs = std::filesystem;
using qavra::test::DownloadServer;
using qavra::test::FaultRule;

namespace {

using Access = DownloaderTestAccess;

// Progress calls in the order they came. SetUp empties the list, and tests that loop over cases
// clear it for each one, so that a comparison sees a single case.
std::vector<std::pair<std::string, int>> g_progress;
void recordProgress(std::string name, int code) {
    g_progress.emplace_back(std::move(name), code);
}

// The bytes follow from position and seed, so expected content can be rebuilt anywhere.
// Neighbouring bytes differ and the pattern repeats after 251 bytes: seed 3 starts with 21, 152,
// 32.
std::string content(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) % 251);
    return s;
}

uint32_t crcOf(const std::string& s) {
    return gCRC.FullCRC(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// A target that puts one byte wrong at a fixed offset of the file: what reaches the disk differs
// from what was received, which only a checksum taken on the file as written can see.
struct CorruptingTarget {
    int fd;
    int64_t at;
    // Bytes written so far, which is also the file offset where the next buffer begins.
    int64_t position = 0;
};

ssize_t corruptingWrite(void* cookie, const char* data, size_t size) {
    auto* target = static_cast<CorruptingTarget*>(cookie);
    std::string bytes(data, size);
    // Translates the file offset into an index of this buffer. With at = 1000 and a first buffer
    // of 4096 bytes, index 1000 is changed; the next buffer starts at 4096 and no longer contains
    // the offset. The exclusive or with a nonzero value guarantees a different byte.
    if (target->at >= target->position && target->at < target->position + static_cast<int64_t>(size))
        bytes[static_cast<size_t>(target->at - target->position)] ^= 0x5a;
    // The number of bytes stays the same, so a length test still passes. The position advances by
    // what was really written, which keeps the offset right after a short write.
    ssize_t written = write(target->fd, bytes.data(), size);
    if (written > 0) target->position += written;
    return written;
}

// Called when the stream is closed. It owns both the descriptor and the target and releases them,
// so the stream must be closed once and the target not used afterwards.
int corruptingClose(void* cookie) {
    auto* target = static_cast<CorruptingTarget*>(cookie);
    int result = close(target->fd);
    delete target;
    return result;
}

FILE* openCorrupting(const char* path, int64_t at) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    // Only writing and closing are provided, so the stream can neither read nor seek. The data
    // still lands in an ordinary file that can be opened by its path meanwhile.
    cookie_io_functions_t io{nullptr, corruptingWrite, nullptr, corruptingClose};
    return fopencookie(new CorruptingTarget{fd, at}, "w", io);
}

// A target whose writes are refused (a full disk) once the file reaches `from` bytes.
struct RefusingTarget {
    int fd;
    int64_t from;
    int64_t position = 0;
};

ssize_t refusingWrite(void* cookie, const char* data, size_t size) {
    auto* target = static_cast<RefusingTarget*>(cookie);
    // The whole buffer is refused as soon as it would cross the limit. With from = 19000 and 16384
    // bytes already down, a further 3616 would reach 20000, so none of them is written. With from
    // = 0 the first byte is already too much.
    if (target->position + static_cast<int64_t>(size) > target->from) {
        errno = ENOSPC;
        return -1;
    }
    // Up to the limit the data goes to the real file, so a refused target leaves a partial file
    // behind.
    ssize_t written = write(target->fd, data, size);
    if (written > 0) target->position += written;
    return written;
}

int refusingClose(void* cookie) {
    auto* target = static_cast<RefusingTarget*>(cookie);
    int result = close(target->fd);
    delete target;
    return result;
}

// The same construction as openCorrupting, with a target that stops accepting data; refusingClose
// frees it.
FILE* openRefusing(const char* path, int64_t from) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    cookie_io_functions_t io{nullptr, refusingWrite, nullptr, refusingClose};
    return fopencookie(new RefusingTarget{fd, from}, "w", io);
}

// Surrounds each test with its own home, target folder, server and certificate folder. The
// engine's settings, file opener, folder bridge and certificate path are process-wide, so SetUp
// brings them to a known state and TearDown puts them back. Tests may change the settings freely
// in between.
class DownloaderEngine : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before anything is changed, since TearDown copies this back as a whole.
        saved_ = GetDownloaderSettings();
        auto& s = GetDownloaderSettings();
        // A short wait keeps the cases with eleven attempts quick.
        s.retryWait = std::chrono::milliseconds(20);
        g_progress.clear();
        // The bundle is looked for at data/cacert.pem below the base path, so the server's own CA
        // certificate is placed there under that name. Without it the https transfers could not be
        // verified.
        fs::create_directories(certBase_.path() / "data");
        fs::copy_file(server_.caPath(), certBase_.path() / "data/cacert.pem");
        qavra::updater::SetCertBasePath(certBase_.path().string());
        ResetCurlLogForTesting();
        SetFolderAccessBridge({});
        SetFileOpenerForTesting([](const char* path, const char* mode) { return std::fopen(path, mode); });
    }
    void TearDown() override {
        GetDownloaderSettings() = saved_;
        // Openers installed by tests hold references to local variables of the test body, which
        // are gone by now. Leaving one in place would let the next test call into them.
        SetFileOpenerForTesting([](const char* path, const char* mode) { return std::fopen(path, mode); });
        SetFolderAccessBridge({});
        qavra::updater::SetCertBasePath("");
    }
    // The closing slash matters because file names are appended directly, as in localRoot() +
    // "a.bin".
    std::string localRoot() const { return local_.path().string() + "/"; }
    // Transfers from this server are verified against its CA.
    void trust(const qavra::test::NginxServer& nginx) {
        // This replaces the certificate that SetUp copied, so call it before the transfers from
        // the nginx server begin.
        fs::copy_file(nginx.caPath(), certBase_.path() / "data/cacert.pem", fs::copy_options::overwrite_existing);
    }
    // Files written into a folder a server serves, with what Download takes of each.
    struct ServedFiles {
        qavra::test::TempDir folder;
        std::vector<std::string> names;
        std::vector<uint64_t> sizes;
        std::vector<uint32_t> crcs;
        // The three lists run in parallel: entry i of each describes the same file, which is the
        // form the list version of Download takes.
        void add(const std::string& name, const std::string& body) {
            names.push_back(name);
            qavra::test::writeFile(folder.path() / name, body);
            sizes.push_back(body.size());
            crcs.push_back(crcOf(body));
        }
    };
    std::unique_ptr<Downloader> make() {
        auto dl = std::make_unique<Downloader>();
        dl->SetServerURLPath(server_.baseUrl().c_str());
        dl->SetLocalPath(localRoot().c_str());
        return dl;
    }
    // Steps the downloader like the download worker does, about once a millisecond.
    static int run(Downloader& dl) {
        // The limit turns an engine that never finishes into a failed test: the returned count is
        // then still above 0, where callers expect 0.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        int left;
        while ((left = dl.Update()) > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return left;
    }
    std::string launcherLog() const {
        return qavra::test::readFile(home_.path() / "Documents/Qavra/Logs/Launcher_log.txt");
    }

    // Members are built in this order and destroyed in reverse. HOME is therefore redirected
    // before the server starts and until everything else is gone, and root_ exists before server_
    // takes its path.
    qavra::test::ScopedHome home_;
    qavra::test::TempDir root_, certBase_, local_;
    DownloadServer server_{root_.path(), true};
    DownloaderSettings saved_;
};

// Runs one file through each fault and compares the failure record with the number of requests the
// server saw. A lasting fault gives 11 requests, the first attempt and ten retries; a fault
// limited to two answers gives 3.
TEST_F(DownloaderEngine, FaultsGiveTheirCodesAndAttempts) {
    struct Case {
        const char* what;
        FaultRule rule;
        bool withLength;
        bool withChecksum;
        int32_t code;  // 0: success
        int subcode;
        size_t requests;
    };
    // Code 22 is libcurl's code for an HTTP error, with the status as its subcode. The redirect
    // loop's 121 requests are 11 attempts of 11 requests each, since every attempt follows the
    // redirects up to a limit. Where length and checksum are both wrong, the length is reported.
    const std::vector<Case> cases = {
        {"plain file", FaultRule(), true, true, 0, 0, 1},
        {"persistent 404", FaultRule().status(404), true, true, 22, 404, 11},
        {"persistent 403 without tests", FaultRule().status(403), false, false, 22, 403, 11},
        {"503 twice then served", FaultRule().status(503).count(2), true, true, 0, 0, 3},
        {"500 once then served", FaultRule().status(500).count(1), true, true, 0, 0, 2},
        {"flipped byte once", FaultRule().flipByte(100).count(1), true, true, 0, 0, 2},
        {"flipped byte always, no length", FaultRule().flipByte(100), false, true, DL_FAIL_CRC, 0, 11},
        {"flipped byte always, with length", FaultRule().flipByte(100), true, true, DL_FAIL_CRC, 0, 11},
        {"html 404 page with status 200", FaultRule().html404(), true, false, DL_FAIL_LENGTH, 0, 11},
        {"short body", FaultRule().shortBody(10), true, false, DL_FAIL_LENGTH, 0, 11},
        {"short body and checksum", FaultRule().shortBody(10), true, true, DL_FAIL_LENGTH, 0, 11},
        {"connection closed early", FaultRule().closeAfter(10), true, true, DL_FAIL_LENGTH, 0, 11},
        {"delay before headers", FaultRule().delayMs(300), true, true, 0, 0, 1},
        {"bandwidth cap", FaultRule().rate(200000), true, true, 0, 0, 1},
        {"redirect loop", FaultRule().redirectLoop(), true, false, DL_FAIL_LENGTH, 0, 121},
        {"redirect to http", FaultRule().redirectHttp(), true, false, DL_FAIL_LENGTH, 0, 11},
    };
    const std::string body = content(100000, 3);
    server_.putFile("v1/file.bin", body);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server_.clearRules();
        server_.resetRecord();
        g_progress.clear();
        // Removes the file of the previous case, which a failing transfer could otherwise seem to
        // have produced.
        fs::remove_all(local_.path() / "v1");
        if (c.rule.toJson().size() > 0) server_.setRule("/v1/file.bin", c.rule);

        auto dl = make();
        // A length of 0 and a checksum of 0xFFFFFFFF mean that there is nothing to test. The name
        // uses a backslash, while the request and the local file use a slash; later queries must
        // repeat the name as it was given.
        dl->Download("v1\\file.bin", c.withLength ? body.size() : 0, 0, c.withChecksum ? crcOf(body) : 0xFFFFFFFFu,
                     recordProgress);
        // 0 only says that the pass is over. It is returned for failures too, so the outcome has
        // to be asked for separately.
        EXPECT_EQ(run(*dl), 0);
        EXPECT_EQ(server_.requestsFor("/v1/file.bin").size(), c.requests);
        if (c.code == 0) {
            EXPECT_FALSE(dl->Failed());
            EXPECT_TRUE(dl->CompletedSuccessfully("v1\\file.bin"));
            EXPECT_EQ(qavra::test::readFile(local_.path() / "v1/file.bin"), body);
            EXPECT_EQ(g_progress, (std::vector<std::pair<std::string, int>>{{"v1\\file.bin", 0}}));
            // Holds after retries as well: bytes of discarded attempts must not stay in the count.
            EXPECT_EQ(dl->GetBytesCompleted(), dl->GetBytesTotal());
            EXPECT_EQ(dl->GetBytesRemaining(), 0u);
        } else {
            EXPECT_TRUE(dl->Failed());
            EXPECT_EQ(dl->FailedCode(), (DL_FailCode{c.code, c.subcode, -1, 0, 0}));
            EXPECT_FALSE(dl->CompletedSuccessfully("v1\\file.bin"));
            // An HTTP failure that has used up its attempts completes the file, so its code is
            // found in the completed record and in the progress call. The verdict test below shows
            // that length and checksum failures end the pass instead.
            if (c.code == 22) {
                EXPECT_TRUE(dl->Completed("v1\\file.bin"));
                EXPECT_EQ(dl->CompletedFailure("v1\\file.bin"), (DL_FailCode{22, c.subcode, -1, 0, 0}));
                EXPECT_EQ(g_progress, (std::vector<std::pair<std::string, int>>{{"v1\\file.bin", 22}}));
            }
        }
    }
    // Nothing was ever fetched over plain http.
    for (const auto& r : server_.requests()) EXPECT_EQ(r.scheme, "https") << r.path;
    EXPECT_TRUE(fs::exists(CurlLogPath()));
    EXPECT_GT(fs::file_size(CurlLogPath()), 0u);
}

TEST_F(DownloaderEngine, FileWithoutTestsEndingInErrorFailsWithoutRetry) {
    server_.putFile("a.bin", content(5000, 1));
    server_.setRule("/a.bin", FaultRule().closeAfter(5));
    auto dl = make();
    std::vector<std::string> done;
    dl->Download("a.bin", 0, 0, 0xFFFFFFFFu, recordProgress);
    // Asking for the same name again attaches a callback to the queued file and starts no second
    // transfer, as the single request below shows.
    dl->Download("a.bin", [&](const char* path) { done.emplace_back(path); });
    run(*dl);
    // With neither a length nor a checksum there is nothing to judge the content by, and the
    // libcurl error completes the file at once.
    EXPECT_EQ(server_.requestsFor("/a.bin").size(), 1u);
    EXPECT_TRUE(dl->Completed("a.bin"));
    EXPECT_FALSE(dl->CompletedSuccessfully("a.bin"));
    // Its own libcurl code reaches both progress calls, never 0 or 100.
    ASSERT_EQ(g_progress.size(), 2u);
    EXPECT_EQ(g_progress[0].second, CURLE_PARTIAL_FILE);
    EXPECT_EQ(g_progress[1].second, CURLE_PARTIAL_FILE);
    // The callback gets the full local path and runs for a failed file too, so a caller that needs
    // the content must ask CompletedSuccessfully.
    EXPECT_EQ(done, std::vector<std::string>{localRoot() + "a.bin"});
    // The completed record keeps the code once later passes have cleared the pass's record.
    server_.putFile("b.bin", content(100, 2));
    dl->Download("b.bin", 0, 0, 0xFFFFFFFFu, nullptr);
    // The second pass clears Failed(), which speaks for the latest pass only, while the completed
    // records of both passes remain.
    run(*dl);
    EXPECT_TRUE(dl->CompletedSuccessfully("b.bin"));
    EXPECT_FALSE(dl->Failed());
    EXPECT_EQ(dl->CompletedFailure("a.bin"), (DL_FailCode{CURLE_PARTIAL_FILE, 0, -1, 0, 0}));
    EXPECT_EQ(dl->CompletedFailure("b.bin"), DL_FailCode::Cleared());
    // A name never asked for gives the same cleared record as a success, so this call alone cannot
    // tell the two apart.
    EXPECT_EQ(dl->CompletedFailure("never.bin"), DL_FailCode::Cleared());
}

TEST_F(DownloaderEngine, TransferLogPathThatDoesNotFitIsRefusedNotCut) {
    // HOME such that the transfer log's path is one character too long.
    const std::string suffix = "/Documents/Qavra/Logs/Curl_Log.txt";
    // Solves for the number of letters: the suffix has 34 characters and one more goes to the
    // separator. A home of 22 characters needs 191 letters, as 22 + 1 + 191 + 34 = 248, one above
    // the longest path accepted.
    const fs::path longHome = home_.path() / std::string(248 - suffix.size() - home_.path().string().size() - 1, 'h');
    ASSERT_EQ((longHome.string() + suffix).size(), 248u);
    fs::create_directories(longHome);
    // The fixture's ScopedHome restores HOME at the end, so this change needs no undoing here.
    setenv("HOME", longHome.c_str(), 1);
    // An empty path is the sign that no transfer log can be kept.
    EXPECT_EQ(CurlLogPath(), "");

    const std::string body = content(2000, 6);
    server_.putFile("c.bin", body);
    // Capturing begins before the downloader is made, so the notice is caught whether construction
    // or the transfer prints it.
    testing::internal::CaptureStdout();
    auto dl = make();
    dl->Download("c.bin", body.size(), 0, crcOf(body), nullptr);
    EXPECT_EQ(run(*dl), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(dl->CompletedSuccessfully("c.bin")) << "the transfer runs without its log";
    EXPECT_NE(out.find("transfer log's path is longer than 247 characters"), std::string::npos) << out;
    // Nothing was written below the long home under a cut name.
    for (const auto& e : fs::recursive_directory_iterator(longHome)) EXPECT_FALSE(e.is_regular_file()) << e.path();
}

TEST_F(DownloaderEngine, CompletionCallbackRunsOnceAfterValidation) {
    const std::string body = content(3000, 2);
    server_.putFile("b.bin", body);
    server_.setRule("/b.bin", FaultRule().flipByte(7).count(1));
    auto dl = make();
    std::vector<std::string> done;
    dl->Download("b.bin", body.size(), 0, crcOf(body), nullptr);
    // The first attempt arrives with byte 7 flipped and fails its checksum, the second is right. A
    // callback that ran before the checksum test would fire twice and see the wrong content the
    // first time.
    dl->Download("b.bin", [&](const char* path) {
        done.emplace_back(path);
        EXPECT_EQ(qavra::test::readFile(path), body);  // never announced with the bad content
    });
    run(*dl);
    EXPECT_EQ(done.size(), 1u);
    EXPECT_TRUE(dl->CompletedSuccessfully("b.bin"));
}

TEST_F(DownloaderEngine, StalledTransferIsRestartedThenFails) {
    auto& s = GetDownloaderSettings();
    // One second without data counts as a stall and one retry is allowed, so the file fails after
    // two requests. Longer limits would only make the test slower.
    s.stallLimitSeconds = 1;
    s.maxRetries = 1;
    const std::string body = content(50000, 4);
    server_.putFile("slow.bin", body);
    // The rule has no count, so the second attempt stalls after 1000 bytes just like the first.
    server_.setRule("/slow.bin", FaultRule().stallAfter(1000));
    auto dl = make();
    dl->Download("slow.bin", body.size(), 0, crcOf(body), nullptr);
    EXPECT_EQ(run(*dl), 0);
    EXPECT_EQ(dl->FailedCode().code, DL_FAIL_TIMED_OUT);
    EXPECT_EQ(server_.requestsFor("/slow.bin").size(), 2u);
    EXPECT_NE(launcherLog().find("\"slow.bin\" timed out!"), std::string::npos);
}

TEST_F(DownloaderEngine, StallThenServedCountsBytesOnce) {
    auto& s = GetDownloaderSettings();
    s.stallLimitSeconds = 1;
    const std::string body = content(20000, 5);
    server_.putFile("s.bin", body);
    server_.setRule("/s.bin", FaultRule().stallAfter(500).count(1));
    auto dl = make();
    dl->Download("s.bin", body.size(), 0, crcOf(body), nullptr);
    EXPECT_EQ(run(*dl), 0);
    EXPECT_FALSE(dl->Failed());
    EXPECT_TRUE(dl->CompletedSuccessfully("s.bin"));
    // The first attempt delivers up to 500 bytes before it stalls, the second all 20000. The count
    // must end at 20000, so a restart has to take the abandoned bytes out again.
    EXPECT_EQ(dl->GetBytesCompleted(), body.size());
    EXPECT_EQ(dl->GetBytesTotal(), body.size());
}

TEST_F(DownloaderEngine, ParallelismGrowsUnderLoadAndStaysCapped) {
    const std::string body = content(48 * 1024, 6);
    std::vector<std::string> names;
    // Many files with capped speed keep transfers waiting and in flight over many samples. With a
    // few quick files the limit would have no time to grow.
    for (int i = 0; i < 160; ++i) {
        names.push_back("par/f" + std::to_string(i) + ".bin");
        server_.putFile(names.back(), body);
    }
    server_.setRule("/par/*", FaultRule().rate(96 * 1024));
    auto dl = make();
    dl->Download(names, std::vector<uint64_t>(names.size(), body.size()), {},
                 std::vector<uint32_t>(names.size(), crcOf(body)));
    EXPECT_EQ(run(*dl), 0);
    EXPECT_FALSE(dl->Failed());
    EXPECT_TRUE(dl->FullyCompletedSuccessfully());
    EXPECT_EQ(dl->GetFilesCompleted(), 160);
    // The engine's own limit and the number of transfers the server really saw at once are both
    // checked: the first could grow without being used, or the second exceed it.
    EXPECT_GT(Access::maxConcurrent(*dl), 5u);
    EXPECT_LE(Access::maxConcurrent(*dl), 50u);
    EXPECT_GT(server_.maxConcurrent(), 5);
    EXPECT_LE(server_.maxConcurrent(), 50);
}

// A transfer that restarts takes its bytes out of the count the limit is sampled on. While the two
// that restart are nearly the only ones sending (the others trickle), each restart takes out more
// than everything brings in between two samples; afterwards more transfers bring more, and the
// limit must grow.
TEST_F(DownloaderEngine, ParallelismKeepsGrowingAfterARetryAndAStall) {
    auto& s = GetDownloaderSettings();
    s.stallLimitSeconds = 1;
    const int64_t slow = 24 * 1024, trickle = 1000, pace = 96 * 1024;
    const std::string restarting = content(slow, 9), trickled = content(3 * trickle, 10), small = content(pace / 2, 11);
    struct Queued {
        std::string name;
        const std::string* body;
    };
    // The order of the queue makes the scenario: the two files that restart come first, six
    // trickling ones run beside them, and the eighty that bring the load follow.
    std::vector<Queued> queued = {{"retried.bin", &restarting}, {"stalled.bin", &restarting}};
    // The first wave trickles until both have restarted (a stall is seen within two seconds).
    for (int i = 0; i < 6; ++i) queued.push_back({"wait/w" + std::to_string(i) + ".bin", &trickled});
    for (int i = 0; i < 80; ++i) queued.push_back({"fill/f" + std::to_string(i) + ".bin", &small});
    std::vector<std::string> names;
    std::vector<uint64_t> lengths;
    std::vector<uint32_t> checksums;
    for (const auto& q : queued) {
        server_.putFile(q.name, *q.body);
        names.push_back(q.name);
        lengths.push_back(q.body->size());
        checksums.push_back(crcOf(*q.body));
    }
    // This file arrives whole and then fails its checksum, so its restart takes out all 24576
    // bytes. The stalled one stops halfway, so its restart takes out about 12288.
    server_.setRule("/retried.bin", FaultRule().flipByte(100).rate(slow).count(1));
    server_.setRule("/stalled.bin", FaultRule().stallAfter(slow / 2).rate(slow).count(1));
    server_.setRule("/wait/*", FaultRule().rate(trickle));
    server_.setRule("/fill/*", FaultRule().rate(pace));
    auto dl = make();
    dl->Download(names, lengths, {}, checksums);

    // A request that has restarted may be in transfer, waiting in the queue again or already
    // complete, so three places are searched. Completion counts as well, because both files can
    // complete only on a second attempt. The lists are read between calls of Update, on the same
    // thread.
    auto restarted = [&](const std::string& name) {
        for (const auto& t : Access::current(*dl))
            if (t->request.name == name && t->request.retries > 0) return true;
        for (const auto& p : Access::pending(*dl))
            if (p.name == name && p.retries > 0) return true;
        return Access::queues(*dl).GetCompletedFileByName(name) >= 0;
    };
    bool retried = false, stalled = false;
    unsigned limitAfterBoth = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (dl->Update() > 0 && std::chrono::steady_clock::now() < deadline) {
        // The limit is noted once, at the first moment both restarts have been seen; 0 stands for
        // "not yet". Each sighting is remembered, since the two need not be visible at the same
        // time.
        if (!limitAfterBoth) {
            retried = retried || restarted("retried.bin");
            stalled = stalled || restarted("stalled.bin");
            if (retried && stalled) limitAfterBoth = Access::maxConcurrent(*dl);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(dl->FullyCompletedSuccessfully());
    EXPECT_EQ(server_.requestsFor("/retried.bin").size(), 2u);
    EXPECT_EQ(server_.requestsFor("/stalled.bin").size(), 2u);
    // A rate is bytes per millisecond: no sample can have seen more than the whole download.
    EXPECT_LT(Access::bestRate(*dl), static_cast<float>(dl->GetBytesTotal()));
    // Growth can be shown only if both restarts happened and the limit had not yet reached its cap
    // of 50. Otherwise the last comparison would prove nothing, so the test stops.
    ASSERT_NE(limitAfterBoth, 0u);
    ASSERT_LT(limitAfterBoth, 50u);
    EXPECT_GT(Access::maxConcurrent(*dl), limitAfterBoth);
}

TEST_F(DownloaderEngine, FolderFailuresAndNotConnected) {
    auto dl = make();
    // Sets the result of the connectivity check by hand. Update must then end the pass at once,
    // without a single request.
    Access::setConnected(*dl, false);
    dl->Download("x.bin", 1, 0, 1, nullptr);
    EXPECT_EQ(dl->Update(), 0);
    EXPECT_EQ(dl->FailedCode(), (DL_FailCode{101, 0, -1, 0, 0}));
    EXPECT_EQ(server_.requests().size(), 0u);

    // A regular file in the middle of the path makes creating the folder fail whatever rights the
    // test runs with, which a folder without write permission would not do for root.
    qavra::test::writeFile(local_.path() / "blocker", "a file where a folder should be");
    dl = make();
    EXPECT_FALSE(dl->EnsurePath(localRoot() + "blocker/sub/x.bin"));
    DL_FailCode record = dl->FailedCode();
    EXPECT_EQ(record.code, DL_FAIL_DOWNLOAD_DIR);
    EXPECT_EQ(record.subcode, 6);
    EXPECT_NE(record.osError, -1);
    EXPECT_EQ(record.operation, static_cast<uint32_t>(DL_OP_MAKE_DIRECTORY));
    // A name without a folder part leaves nothing to create, which counts as success.
    EXPECT_TRUE(dl->EnsurePath("plain-name.bin"));

    dl->Download("blocker/sub/x.bin", 1, 0, 1, nullptr);
    EXPECT_EQ(dl->Update(), 0);
    EXPECT_EQ(dl->FailedCode(), (DL_FailCode{107, 0, -1, 0, 0}));
    // Update returned 0 although an entry is left, so its 0 must not be taken to mean that the
    // queue is empty.
    EXPECT_EQ(dl->GetFilesRemaining(), 1);  // the entry stays queued
}

// When the target cannot be opened for lack of permission, the user is asked once. Consent leads
// to a second try; a refusal, or a second failure after consent, takes the path that ends the
// launcher.
TEST_F(DownloaderEngine, RefusedOpenTakesThePromptPath) {
    struct Case {
        int error;
        bool agree;
        bool refusedAgain;
        bool quits;
    };
    for (auto [error, agree, refusedAgain, quits] : std::vector<Case>{{EACCES, true, false, false},
                                                                      {EPERM, true, false, false},
                                                                      {EACCES, false, false, true},
                                                                      {EPERM, true, true, true}}) {
        SCOPED_TRACE(testing::Message() << "errno " << error << " agree " << agree);
        const std::string body = content(4000, 7);
        server_.putFile("p.bin", body);
        // The number of opens still to be refused, counted down by the opener. With 2 the try
        // after the prompt fails as well.
        int refusals = refusedAgain ? 2 : 1;
        SetFileOpenerForTesting([&refusals, error](const char* path, const char* mode) -> FILE* {
            // Only the target is refused. Other files opened through the same hook must keep
            // working.
            if (std::string(path).find("p.bin") != std::string::npos && refusals > 0) {
                --refusals;
                errno = error;
                return nullptr;
            }
            return std::fopen(path, mode);
        });
        int prompts = 0, willQuit = 0, quit = 0;
        // The three functions are the prompt, whose result is the user's answer, the notice before
        // quitting and the quitting itself. Counting the calls lets the test follow the path
        // without ending the process.
        SetFolderAccessBridge({[&] {
                                   ++prompts;
                                   return agree;
                               },
                               [&] { ++willQuit; }, [&] { ++quit; }});
        auto dl = make();
        dl->Download("p.bin", body.size(), 0, crcOf(body), nullptr);
        run(*dl);
        // Stays at 1 even when the second open is refused: the user is not asked again for the
        // same file.
        EXPECT_EQ(prompts, 1);
        EXPECT_EQ(willQuit, quits ? 1 : 0);
        EXPECT_EQ(quit, quits ? 1 : 0);
        if (!quits) {
            EXPECT_TRUE(dl->CompletedSuccessfully("p.bin"));
        }
        fs::remove(local_.path() / "p.bin");
    }
}

// Files small and large share HTTP/2 connections where the server offers it, at most 16 streams on one,
// and everything goes over HTTP/1.1 on a server that speaks only that.
TEST_F(DownloaderEngine, FilesShareHttp2ConnectionsWhereOffered) {
    ServedFiles www;
    // A small file takes about a second, so the first 20 are all in flight together.
    qavra::test::NginxServer nginx(www.folder.path(), 16 * 1024);
    trust(nginx);
    const std::string small = content(16 * 1024, 4);
    const std::string large = content(68 * 1024, 5);
    for (int i = 0; i < 40; ++i) www.add("slow/s" + std::to_string(i) + ".bin", small);
    for (int i = 0; i < 2; ++i) www.add("large/l" + std::to_string(i) + ".bin", large);
    // std::tie makes a tuple of references, so the three names stand for the lists inside www and
    // nothing is copied. www must outlive them.
    const auto& [names, sizes, crcs] = std::tie(www.names, www.sizes, www.crcs);
    // More small transfers in flight than one connection may carry, from the start and throughout.
    GetDownloaderSettings().initialConcurrent = 20;
    GetDownloaderSettings().maxConcurrent = 20;

    struct Kind {
        const char* what;
        std::string url;
        bool offersHttp2;
    };
    // The server's record runs on through both rounds. The total expected so far marks where a
    // round begins: with 42 files the first covers entries 0 to 41, the second 42 to 83.
    size_t logged = 0;
    for (const Kind& kind : {Kind{"server offering HTTP/2", nginx.http2Url(), true},
                             Kind{"server speaking HTTP/1.1 only", nginx.http1Url(), false}}) {
        SCOPED_TRACE(kind.what);
        // Without this the second round would find the files of the first, and the comparison of
        // contents could pass on old data.
        fs::remove_all(local_.path() / "slow");
        fs::remove_all(local_.path() / "large");
        auto dl = std::make_unique<Downloader>();
        dl->SetServerURLPath(kind.url.c_str());
        dl->SetLocalPath(localRoot().c_str());
        dl->Download(names, sizes, {}, crcs);
        EXPECT_EQ(run(*dl), 0);
        EXPECT_FALSE(dl->Failed());
        EXPECT_TRUE(dl->FullyCompletedSuccessfully());
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(qavra::test::readFile(local_.path() / names[i]), sizes[i] == small.size() ? small : large)
                << names[i];

        logged += names.size();
        const auto all = nginx.requests(logged);
        // The loop below starts at an index derived from this size, so a short record must stop
        // the test here.
        ASSERT_EQ(all.size(), logged);
        std::set<long> smallConnections;
        for (size_t i = logged - names.size(); i < all.size(); ++i) {
            const qavra::test::NginxRequest& r = all[i];
            EXPECT_EQ(r.http2Listener, kind.offersHttp2);
            EXPECT_EQ(r.status, 200) << r.path;
            EXPECT_EQ(r.protocol, kind.offersHttp2 ? "HTTP/2.0" : "HTTP/1.1") << r.path;
            // Connections are counted for the small files only, since the bounds below are worked
            // out for those.
            if (r.path.find("/slow/") == 0) smallConnections.insert(r.connection);
        }
        if (kind.offersHttp2) {
            // The first 16 share the first connection, those beyond its bound open more, later files reuse them:
            // far fewer connections than the 20 that HTTP/1.1 needs.
            EXPECT_GE(smallConnections.size(), 2u);
            EXPECT_LE(smallConnections.size(), 10u);
        }
    }
}

// Small files starting while large ones are still in flight from the same HTTP/2 server: every file
// comes in whole on its first attempt, each request on a stream of its own.
TEST_F(DownloaderEngine, SmallFilesStartingBesideLargeOnesInFlightComeInFirstTime) {
    ServedFiles www;
    // A large file takes several seconds, a small one about one.
    qavra::test::NginxServer nginx(www.folder.path(), 16 * 1024);
    trust(nginx);
    const std::string small = content(12 * 1024, 6);
    const std::string large = content(68 * 1024, 7);
    // The large files are queued first. With eight transfers at once, three large and five small
    // ones start together, and the other small files start as places become free beside the large
    // ones.
    for (int i = 0; i < 3; ++i) www.add("slow/large" + std::to_string(i) + ".bin", large);
    for (int i = 0; i < 24; ++i) www.add("slow/small" + std::to_string(i) + ".bin", small);
    const auto& [names, sizes, crcs] = std::tie(www.names, www.sizes, www.crcs);
    GetDownloaderSettings().initialConcurrent = 8;
    GetDownloaderSettings().maxConcurrent = 8;
    // Without retries a single failed attempt fails the download, so success below means that each
    // file came in at the first try.
    GetDownloaderSettings().maxRetries = 0;

    auto dl = std::make_unique<Downloader>();
    dl->SetServerURLPath(nginx.http2Url().c_str());
    dl->SetLocalPath(localRoot().c_str());
    dl->Download(names, sizes, {}, crcs);
    EXPECT_EQ(run(*dl), 0);
    EXPECT_FALSE(dl->Failed());
    EXPECT_TRUE(dl->FullyCompletedSuccessfully());
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_TRUE(qavra::test::readFile(local_.path() / names[i]) == (i < 3 ? large : small)) << names[i];
    const auto all = nginx.requests(names.size());
    // 27 files must give exactly 27 requests; a hidden repeat would raise the number.
    EXPECT_EQ(all.size(), names.size());
    for (const auto& r : all) EXPECT_EQ(r.status, 200) << r.path;
}

// Large files are read back while they are still being written; the checksum must still be the
// one of the whole file as it ended up on disk, attempt by attempt.
TEST_F(DownloaderEngine, LargeFileIsCheckedAsWritten) {
    struct Case {
        const char* what;
        FaultRule rule;
        int corruptedAttempts;  // attempts whose target writes one byte wrong
        int64_t corruptAt;
        int32_t code;  // 0: success
        size_t requests;
    };
    const std::string body = content(3 * 1024 * 1024 + 12345, 9);
    // The offsets cover the start, the middle and the tail of a body of 3158073 bytes, so an error
    // is found whether that part is read back during the transfer or after it. The flip by the
    // server at 3145728 lies close to the end as well.
    const std::vector<Case> cases = {
        {"served and written right", FaultRule(), 0, 0, 0, 1},
        {"byte flipped late by the server", FaultRule().flipByte(3 * 1024 * 1024), 0, 0, DL_FAIL_CRC, 2},
        {"byte written wrong early", FaultRule(), 2, 1000, DL_FAIL_CRC, 2},
        {"byte written wrong in the middle", FaultRule(), 2, 1900 * 1000, DL_FAIL_CRC, 2},
        {"byte written wrong in the last bytes", FaultRule(), 2, static_cast<int64_t>(body.size()) - 3, DL_FAIL_CRC, 2},
        {"written wrong once, then right", FaultRule(), 1, 1900 * 1000, 0, 2},
    };
    // One retry means two attempts: two corrupted targets spoil both, while one lets the second
    // attempt succeed.
    GetDownloaderSettings().maxRetries = 1;
    server_.putFile("big.bin", body);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server_.clearRules();
        server_.resetRecord();
        if (c.rule.toJson().size() > 0) server_.setRule("/big.bin", c.rule);
        int corrupted = c.corruptedAttempts;
        // The counter is captured by reference and goes down with each open of the target, so the
        // fault follows the attempts. The offset is copied.
        SetFileOpenerForTesting([&corrupted, at = c.corruptAt](const char* path, const char* mode) -> FILE* {
            if (std::string(path).find("big.bin") != std::string::npos && corrupted > 0) {
                --corrupted;
                return openCorrupting(path, at);
            }
            return std::fopen(path, mode);
        });
        auto dl = make();
        dl->Download("big.bin", body.size(), 0, crcOf(body), nullptr);
        EXPECT_EQ(run(*dl), 0);
        // The number of requests shows that a wrong checksum led to a new transfer, not merely to
        // a second look at the same file.
        EXPECT_EQ(server_.requestsFor("/big.bin").size(), c.requests);
        if (c.code == 0) {
            EXPECT_FALSE(dl->Failed());
            EXPECT_TRUE(dl->CompletedSuccessfully("big.bin"));
            EXPECT_EQ(qavra::test::readFile(local_.path() / "big.bin"), body);
        } else {
            EXPECT_EQ(dl->FailedCode(), (DL_FailCode{c.code, 0, -1, 0, 0}));
            EXPECT_FALSE(fs::exists(local_.path() / "big.bin"));  // a checksum failure deletes the file
        }
        fs::remove(local_.path() / "big.bin");
    }
}

// Targets write through a buffer, so a refused write may surface only when the target is closed;
// without a checksum nothing but the write itself can tell.
TEST_F(DownloaderEngine, TargetRefusingWritesFailsTheFile) {
    struct Case {
        const char* what;
        size_t size;
        int64_t refusedFrom;
        bool withChecksum;
    };
    // The limits lie at the first byte, in the middle of writing and near the end. The last kind
    // may stay in the stream's buffer until it is closed, so the result of closing has to count as
    // part of the write.
    const std::vector<Case> cases = {
        {"small file, refused from its first byte", 20000, 0, true},
        {"small file, refused near its end", 20000, 19000, true},
        {"small file without checksum, refused near its end", 20000, 19000, false},
        {"large file, refused early", 3 * 1024 * 1024, 1000, true},
        {"large file, refused in its last bytes", 3 * 1024 * 1024, 3 * 1024 * 1024 - 100, true},
        {"large file without checksum, refused in its last bytes", 3 * 1024 * 1024, 3 * 1024 * 1024 - 100, false},
    };
    GetDownloaderSettings().maxRetries = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string body = content(c.size, 4);
        server_.putFile("full.bin", body);
        server_.resetRecord();
        SetFileOpenerForTesting([from = c.refusedFrom](const char* path, const char* mode) -> FILE* {
            // Every open of the target is refused at the same point, so the retry meets the same
            // fault and the file fails for good.
            if (std::string(path).find("full.bin") != std::string::npos) return openRefusing(path, from);
            return std::fopen(path, mode);
        });
        auto dl = make();
        dl->Download("full.bin", body.size(), 0, c.withChecksum ? crcOf(body) : 0xFFFFFFFFu, nullptr);
        EXPECT_EQ(run(*dl), 0);
        EXPECT_EQ(server_.requestsFor("/full.bin").size(), 2u);
        // A refused write is reported as a length failure, with or without a checksum: what
        // arrived was complete, but what was stored is not.
        EXPECT_EQ(dl->FailedCode(), (DL_FailCode{DL_FAIL_LENGTH, 0, -1, 0, 0}));
        EXPECT_FALSE(dl->CompletedSuccessfully("full.bin"));
        fs::remove(local_.path() / "full.bin");
    }
}

TEST(DownloaderFileTimes, ModificationTimeIsSetAndAccessTimeKept) {
    qavra::test::TempDir dir;
    const fs::path file = dir / "t.bin";
    struct Case {
        const char* what;
        bool exists;
        int64_t modTime;
        int64_t expectedModTime;  // -1: not checked (no file)
    };
    // The two times differ from each other and from the new one, so setting the wrong field or
    // swapping them would show.
    const int64_t before = 1500000000, atime = 1400000000;
    for (const auto& c : std::vector<Case>{{"no time given", true, Downloader::m_noFileTime, before},
                                           {"time given", true, 1700000000, 1700000000},
                                           {"missing file", false, 1700000000, -1}}) {
        SCOPED_TRACE(c.what);
        fs::remove(file);
        if (c.exists) {
            qavra::test::writeFile(file, "x");
            // utimensat takes the access time first and the modification time second.
            struct timespec times[2] = {{atime, 0}, {before, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        }
        // True is returned for a missing file as well, and the call must not create one.
        EXPECT_TRUE(Downloader::SetLastModDate(nullptr, c.modTime, file.c_str()));
        if (!c.exists) {
            EXPECT_FALSE(fs::exists(file));
            continue;
        }
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, c.expectedModTime);
        EXPECT_EQ(st.st_atim.tv_sec, atime);
    }
}

TEST(DownloaderWriteCallback, RefusesWithoutReadingPastTheChunk) {
    qavra::test::ScopedHome home;
    Downloader dl;
    qavra::test::TempDir dir;
    FILE* f = std::fopen((dir / "out").c_str(), "wb");
    char one = 'x';
    // A chunk from libcurl has no closing zero. This one is a single char, so a text search that
    // looked for a terminator would run past it.
    EXPECT_EQ(DownloaderImpl::CurlWriteData(&one, 1, 1, f), 1u);
    // Returning less than was offered makes libcurl stop the transfer with a write error. Here 0
    // stands for a missing target, below for an error page.
    EXPECT_EQ(DownloaderImpl::CurlWriteData(&one, 1, 1, nullptr), 0u);
    std::string page = "<html><head><title>404 Not Found</title></head></html>";
    EXPECT_EQ(DownloaderImpl::CurlWriteData(page.data(), 1, page.size(), f), 0u);
    // The text starts at offset 66, behind the part that is searched, so this chunk counts as
    // ordinary content and is written.
    std::string late = "<html>" + std::string(60, ' ') + "404 Not Found";  // beyond the first 50 bytes
    EXPECT_EQ(DownloaderImpl::CurlWriteData(late.data(), 1, late.size(), f), late.size());
    std::fclose(f);
    // The file holds the single byte and the 79 bytes of the late page, 80 in all, which shows
    // that the refused page left nothing behind.
    EXPECT_EQ(fs::file_size(dir / "out"), 1u + late.size());
}

TEST(DownloaderWriteCallback, DebugMessageDescribesTheLastCall) {
    qavra::test::ScopedHome home;
    Downloader dl;
    qavra::test::TempDir dir;
    FILE* f = std::fopen((dir / "out").c_str(), "wb");
    const std::string chunk = "ABCDEFGH", page = "<html>404 Not Found</html>";
    int32_t first = 0;
    // The message prints the first four bytes as an integer in the machine's own byte order, so
    // the expected number is computed the same way and not written out.
    std::memcpy(&first, chunk.data(), sizeof first);
    char expectedChunk[1024];
    std::snprintf(expectedChunk, sizeof expectedChunk,
                  "Downloader::CurlWriteData(): 1st of buffer=%d, size=1, count=8, file=%ld\n", first,
                  reinterpret_cast<long>(f));
    struct Case {
        const char* what;
        const std::string* data;
        FILE* target;
        std::string expected;
    };
    // The cases share one downloader and build on each other: the same chunk is written again
    // after a failure to show that its message replaces the error.
    for (const auto& c : std::vector<Case>{
             {"a chunk written", &chunk, f, expectedChunk},
             {"no target", &chunk, nullptr, "Downloader::CurlWriteData(): buffer/file is null\n"},
             {"a chunk after a failure", &chunk, f, expectedChunk},
             {"an error page", &page, f,
              "Downloader::CurlWriteData(): ERROR: \"404 Not Found\" sent to file write callback!\n"},
         }) {
        SCOPED_TRACE(c.what);
        DownloaderImpl::CurlWriteData(const_cast<char*>(c.data->data()), 1, c.data->size(), c.target);
        EXPECT_EQ(std::string(Downloader::GetDebugMessage()), c.expected);
        EXPECT_EQ(std::string(Downloader::GetDebugMessage()), c.expected);  // reading it changes nothing
    }
    std::fclose(f);
}

TEST(DownloaderHints, Tables) {
    EXPECT_STREQ(GetCurlErrorLogHint(CURLE_COULDNT_RESOLVE_HOST),
                 " This could indicate a DNS resolution failure, possibly a network or DNS configuration issue.");
    EXPECT_STREQ(GetCurlErrorLogHint(CURLE_OPERATION_TIMEDOUT),
                 " This could indicate a connection timeout, possibly due to slow or unstable network conditions.");
    EXPECT_EQ(std::string(GetCurlErrorLogHint(CURLE_PEER_FAILED_VERIFICATION)),
              GetCurlErrorLogHint(CURLE_SSL_CONNECT_ERROR));
    EXPECT_STREQ(GetCurlErrorLogHint(CURLE_HTTP_RETURNED_ERROR), "");
    struct Case {
        long status;
        const char* start;
    };
    for (auto [status, start] : std::vector<Case>{{302, " This could indicate a captive portal"},
                                                  {403, " This could indicate a firewall"},
                                                  {404, " This could indicate the file is not available"},
                                                  {503, " This could indicate a CDN or server error"},
                                                  {0, " This could indicate no HTTP response"},
                                                  {204, ""}}) {
        // rfind with position 0 looks only at the beginning, so this compares the start of the
        // hint and leaves the rest of the wording free.
        EXPECT_EQ(std::string(GetHttpResponseLogHint(status)).rfind(start, 0), 0u) << status;
    }
    EXPECT_EQ(std::string(GetValidationLogHint(200)).rfind(" The server returned HTTP 200", 0), 0u);
    EXPECT_EQ(std::string(GetValidationLogHint(0)).rfind(" No HTTP response code", 0), 0u);
    EXPECT_EQ(std::string(GetValidationLogHint(302)).rfind(" The server returned a non-200", 0), 0u);
}

// The verdict on a finished transfer, judged on its own: what the transfer reports (the HTTP status,
// its flags and counts, where its handle left the multi handle) decides whether it completes, tries
// again or ends the pass, and with which code.
TEST(DownloaderVerdict, JudgesAFinishedTransferOnItsOwn) {
    qavra::test::ScopedHome home;
    qavra::test::TempDir dir;
    constexpr int kMax = 10;
    constexpr uint32_t kSum = 1234, kOther = 99;
    // The defaults describe a good transfer, five of five bytes with the right checksum. A case
    // changes only what it is about.
    struct Finished {
        uint64_t length = 5, written = 5;
        uint32_t checksum = kSum, local = kSum;
        bool curlError = false, timedOut = false, writeFailed = false, overLength = false;
        int32_t failCode = 0;
        int retries = 0;
    };
    struct Case {
        // The fields up to removeCode are what Judge is given; those from kind on are what it must
        // return or leave behind.
        const char* what;
        Finished f;
        long status;
        int removeCode;
        Verdict::Kind kind;
        bool success, httpTerminal, afterHttpFailure;
        int32_t code, subcode;
        int retriesAfter;
        bool fileKept;
    };
    auto with = [](auto change) {
        Finished f;
        change(f);
        return f;
    };
    // A retry reports no code and raises the counter by one. At the last attempt length, checksum
    // and stall failures are abandoned with the counter at 11, while an HTTP failure completes
    // with the counter still at 10. The file is deleted when its checksum differs, even if the
    // length is the failure reported.
    const std::vector<Case> cases = {
        {"whole and tested", {}, 200, CURLM_OK, Verdict::COMPLETE, true, false, false, 0, 0, 0, true},
        {"no tests, any status below 400",
         with([](Finished& f) { f.length = 0; f.written = 3; f.checksum = f.local = NO_FILE_CHECKSUM; }), 204,
         CURLM_OK, Verdict::COMPLETE, true, false, false, 0, 0, 0, true},
        {"short", with([](Finished& f) { f.written = 3; }), 200, CURLM_OK, Verdict::RETRY, false, false, false, 0, 0,
         1, true},
        {"past its length", with([](Finished& f) { f.overLength = true; }), 200, CURLM_OK, Verdict::RETRY, false,
         false, false, 0, 0, 1, true},
        {"a refused write without a length",
         with([](Finished& f) { f.length = 0; f.writeFailed = true; f.checksum = f.local = NO_FILE_CHECKSUM; }), 200,
         CURLM_OK, Verdict::RETRY, false, false, false, 0, 0, 1, true},
        {"checksum differs", with([](Finished& f) { f.local = kOther; }), 200, CURLM_OK, Verdict::RETRY, false, false,
         false, 0, 0, 1, false},
        {"handle did not leave the multi handle", {}, 200, CURLM_BAD_EASY_HANDLE, Verdict::RETRY, false, false, false,
         0, 0, 1, true},
        {"HTTP failure, attempts left", with([](Finished& f) { f.curlError = true; f.retries = 3; }), 404, CURLM_OK,
         Verdict::RETRY, false, false, true, 0, 0, 4, true},
        {"HTTP failure at its last attempt", with([](Finished& f) { f.curlError = true; f.retries = kMax; }), 404,
         CURLM_OK, Verdict::COMPLETE, false, true, false, 22, 404, kMax, true},
        {"stalled", with([](Finished& f) { f.timedOut = true; }), 200, CURLM_OK, Verdict::RETRY, false, false, false,
         0, 0, 1, true},
        {"stalled at its last attempt", with([](Finished& f) { f.timedOut = true; f.retries = kMax; }), 200, CURLM_OK,
         Verdict::ABANDON, false, false, false, DL_FAIL_TIMED_OUT, 0, kMax + 1, true},
        {"short at its last attempt", with([](Finished& f) { f.written = 3; f.retries = kMax; }), 200, CURLM_OK,
         Verdict::ABANDON, false, false, false, DL_FAIL_LENGTH, 0, kMax + 1, true},
        {"checksum differs at its last attempt", with([](Finished& f) { f.local = kOther; f.retries = kMax; }), 200,
         CURLM_OK, Verdict::ABANDON, false, false, false, DL_FAIL_CRC, 0, kMax + 1, false},
        {"both tests failed at its last attempt",
         with([](Finished& f) { f.written = 3; f.local = kOther; f.retries = kMax; }), 200, CURLM_OK, Verdict::ABANDON,
         false, false, false, DL_FAIL_LENGTH, 0, kMax + 1, false},
        {"handle did not leave at its last attempt", with([](Finished& f) { f.retries = kMax; }), 200,
         CURLM_BAD_EASY_HANDLE, Verdict::ABANDON, false, false, false, DL_FAIL_DOWNLOAD, 0, kMax + 1, true},
        {"libcurl error below 400 without tests",
         with([](Finished& f) {
             // With no length and no checksum to fail, the libcurl error does not lead to a retry:
             // the file completes without success and carries the error as its code.
             f.length = 0; f.checksum = f.local = NO_FILE_CHECKSUM; f.curlError = true; f.failCode = CURLE_PARTIAL_FILE;
         }),
         200, CURLM_OK, Verdict::COMPLETE, false, false, false, CURLE_PARTIAL_FILE, 0, 0, true},
        {"libcurl error below 400 with a checksum: none was taken",
         with([](Finished& f) { f.local = NO_FILE_CHECKSUM; f.curlError = true; f.failCode = CURLE_PARTIAL_FILE; }),
         0, CURLM_OK, Verdict::RETRY, false, false, false, 0, 0, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FileRequest request = FileRequest::Named("judged/file.bin");
        request.localPath = dir.path().string() + "/";
        request.length = c.f.length;
        request.checksum = c.f.checksum;
        request.retries = c.f.retries;
        CurrentFile t(std::move(request));
        fs::create_directories(dir / "judged");
        // Written anew for each case, because Judge may have deleted it in the one before. It
        // gives fileKept something to observe.
        qavra::test::writeFile(t.local, "bytes");
        t.written = c.f.written;
        t.localChecksum = c.f.local;
        t.curlError = c.f.curlError;
        t.timedOut = c.f.timedOut;
        t.writeFailed = c.f.writeFailed;
        t.overLength = c.f.overLength;
        t.failCode = c.f.failCode;

        // Judge does more than answer: it also changes the retry counter in the request and may
        // remove the local file, both checked below.
        const Verdict verdict = Judge(t, c.status, c.removeCode, kMax);
        EXPECT_EQ(verdict.kind, c.kind);
        EXPECT_EQ(verdict.success, c.success);
        EXPECT_EQ(verdict.httpTerminal, c.httpTerminal);
        EXPECT_EQ(verdict.afterHttpFailure, c.afterHttpFailure);
        EXPECT_EQ(verdict.code, c.code);
        EXPECT_EQ(verdict.subcode, c.subcode);
        EXPECT_EQ(t.request.retries, c.retriesAfter);
        EXPECT_EQ(fs::exists(t.local), c.fileKept);
    }
}

class ConnectivityProbe : public DownloaderEngine {
protected:
    void SetUp() override {
        // The base class saves the settings first, so the changes made here are undone by its
        // TearDown.
        DownloaderEngine::SetUp();
        server_.putFile("ping.bin", "pong");
        server_.putFile("fallback.bin", "pong");
        auto& s = GetDownloaderSettings();
        s.fallbackProbeHost = server_.httpBaseUrl() + "fallback.bin";
        s.probeConnectTimeoutSeconds = 2;
        s.probeTimeoutSeconds = 2;
    }
    std::unique_ptr<Downloader> probeDownloader() {
        auto dl = make();
        // The probe asks for the server address itself, so it is pointed straight at a small file,
        // over plain http.
        dl->SetServerURLPath((server_.httpBaseUrl() + "ping.bin").c_str());
        return dl;
    }
};

TEST_F(ConnectivityProbe, FirstAnswerIsEnough) {
    // 0 means that no rule is set and the file is served. A 403 counts as connected too: any HTTP
    // answer proves that the network reached a server, and a single request is enough.
    for (int status : {0, 403}) {
        server_.resetRecord();
        server_.clearRules();
        if (status) server_.setRule("/ping.bin", FaultRule().status(status));
        auto dl = probeDownloader();
        EXPECT_TRUE(dl->InternetConnected()) << status;
        EXPECT_EQ(Access::lastConnectCode(*dl), 0);
        EXPECT_EQ(server_.requests().size(), 1u) << status;
    }
}

TEST_F(ConnectivityProbe, LaterSuccessStillAsksTheFallback) {
    // Two attempts are cut off and the third is answered, which makes three requests. After such a
    // late success the fallback is still asked, and here its failure decides the result.
    server_.setRule("/ping.bin", FaultRule().closeAfter(0).count(2));
    GetDownloaderSettings().fallbackProbeHost = "127.0.0.1:1";
    auto dl = probeDownloader();
    EXPECT_FALSE(dl->InternetConnected());
    EXPECT_EQ(server_.requestsFor("/ping.bin").size(), 3u);
    EXPECT_EQ(Access::lastConnectCode(*dl), CURLE_COULDNT_CONNECT);
    // The probe's result is remembered: the download that follows is refused as not connected.
    dl->Download("x.bin", 1, 0, 1, nullptr);
    EXPECT_EQ(dl->Update(), 0);
    EXPECT_EQ(dl->FailedCode().code, DL_FAIL_NOT_CONNECTED);
}

TEST_F(ConnectivityProbe, AllAttemptsFailAndFallbackDecides) {
    // Without a count the fault lasts, so all eleven attempts fail and the one answer from the
    // fallback makes the result true.
    server_.setRule("/ping.bin", FaultRule().closeAfter(0));
    auto dl = probeDownloader();
    EXPECT_TRUE(dl->InternetConnected());
    EXPECT_EQ(server_.requestsFor("/ping.bin").size(), 11u);
    EXPECT_EQ(server_.requestsFor("/fallback.bin").size(), 1u);
    EXPECT_NE(launcherLog().find("reached maximum number of attempts trying to ping our server."), std::string::npos);

    // Without a server address the public host is asked and named.
    server_.resetRecord();
    GetDownloaderSettings().publicProbeHost = server_.httpBaseUrl() + "ping.bin";
    auto fresh = make();
    // This text counts as having no server address, which makes the probe turn to the public host.
    fresh->SetServerURLPath("REQUIRED");
    EXPECT_TRUE(fresh->InternetConnected());
    EXPECT_EQ(server_.requestsFor("/ping.bin").size(), 11u);
    EXPECT_NE(launcherLog().find("trying to ping " + server_.httpBaseUrl() + "ping.bin."), std::string::npos);
}

// A silent first target may not use up the whole probe: its tries stop in time for the fallback,
// which is still asked, last, and decides.
TEST_F(ConnectivityProbe, SilentTargetsStayWithinTheProbesTotalTime) {
    auto& s = GetDownloaderSettings();
    // A silent try lasts one second and the whole probe three, which leaves room for two tries and
    // the fallback. The servers answer only after 20 seconds, so each request ends by its time
    // limit.
    s.probeTimeoutSeconds = 1;
    s.probeConnectTimeoutSeconds = 1;
    s.probeTotalMilliseconds = 3000;
    server_.setRule("/ping.bin", FaultRule().delayMs(20000));
    server_.setRule("/fallback.bin", FaultRule().delayMs(20000));
    auto dl = probeDownloader();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(dl->InternetConnected());
    const auto took = std::chrono::steady_clock::now() - began;
    const auto pings = server_.requestsFor("/ping.bin").size();
    EXPECT_GE(pings, 1u);
    EXPECT_LE(pings, 2u) << "each silent try takes a second, and two fit before the fallback's share";
    EXPECT_EQ(server_.requestsFor("/fallback.bin").size(), 1u);
    // The last request recorded must be the fallback's, as no further try on the first target may
    // follow it.
    EXPECT_EQ(server_.requests().back().path, "/fallback.bin");
    EXPECT_EQ(Access::lastConnectCode(*dl), CURLE_OPERATION_TIMEDOUT)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST_F(ConnectivityProbe, SilentHostCannotHangTheProbe) {
    auto& s = GetDownloaderSettings();
    // Here the number of attempts, not the total time, bounds the probe: two silent tries of a
    // second each, then the fallback.
    s.probeAttempts = 2;
    s.probeTimeoutSeconds = 1;
    server_.setRule("/ping.bin", FaultRule().delayMs(20000));
    server_.setRule("/fallback.bin", FaultRule().delayMs(20000));
    auto dl = probeDownloader();
    EXPECT_FALSE(dl->InternetConnected());
    EXPECT_EQ(Access::lastConnectCode(*dl), CURLE_OPERATION_TIMEDOUT);
}

}  // namespace

namespace {

// The launcher's main thread reads progress while the download worker runs the passes; under
// ThreadSanitizer this shows those reads are safe against the engine's changes.
TEST_F(DownloaderEngine, ProgressReadsWhileTransfersRun) {
    const std::string body = content(64 * 1024, 8);
    std::vector<std::string> names;
    for (int i = 0; i < 30; ++i) {
        names.push_back("r/f" + std::to_string(i) + ".bin");
        server_.putFile(names.back(), body);
    }
    // The cap keeps the transfers running long enough for the reader to meet them in progress.
    server_.setRule("/r/*", FaultRule().rate(512 * 1024));
    auto dl = make();
    dl->Download(names, std::vector<uint64_t>(names.size(), body.size()), {},
                 std::vector<uint32_t>(names.size(), crcOf(body)));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> maxSeen{0};
    std::thread reader([&] {
        while (!stop.load()) {
            uint64_t completed = dl->GetBytesCompleted();
            // Only this thread writes maxSeen, so a separate load and store cannot lose a value.
            if (completed > maxSeen.load()) maxSeen = completed;
            (void)dl->GetBytesTotal();
            (void)dl->GetFilesRemaining();
            (void)dl->GetFileCurName();
            (void)dl->GetFileCurLengthTotal();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Use EXPECT and not ASSERT until the thread is joined: an early return would destroy a
    // running std::thread and end the program.
    EXPECT_EQ(run(*dl), 0);
    stop = true;
    reader.join();
    EXPECT_TRUE(dl->FullyCompletedSuccessfully());
    EXPECT_EQ(dl->GetBytesCompleted(), body.size() * names.size());
    // Shows that the reader really saw bytes counted, so the test did not pass without any reading
    // of progress.
    EXPECT_GT(maxSeen.load(), 0u);
}

}  // namespace

namespace {

TEST_F(DownloaderEngine, ADownloadIsAFileOfItsOwnNeverWrittenIntoAnotherName) {
    // What an earlier attempt left may stand in the install folder too, by a second name.
    qavra::test::TempDir elsewhere;
    const std::string kept = "placed earlier\n";
    qavra::test::writeFile(local_.path() / "data/twice.bin", kept);
    // Both names now lead to the same file on disk. Opening the local name and truncating it would
    // change the content under the other name too.
    fs::create_hard_link(local_.path() / "data/twice.bin", elsewhere.path() / "twice.bin");
    const std::string body = content(3000, 7);
    server_.putFile("data/twice.bin", body);
    auto dl = make();
    dl->Download("data/twice.bin", body.size(), 0, 0xFFFFFFFFu, nullptr);
    EXPECT_EQ(run(*dl), 0);
    EXPECT_TRUE(dl->CompletedSuccessfully("data/twice.bin"));
    EXPECT_EQ(qavra::test::readFile(local_.path() / "data/twice.bin"), body);
    EXPECT_EQ(qavra::test::readFile(elsewhere.path() / "twice.bin"), kept);
    // A count of 1 shows that the download stands in a new file and that the old link was left to
    // the other name.
    EXPECT_EQ(fs::hard_link_count(local_.path() / "data/twice.bin"), 1u);
}

TEST_F(DownloaderEngine, NameLeavingTheFolderIsNeverWritten) {
    server_.putFile("ok.bin", "fine");
    // The names climb out with slashes, climb out with backslashes, start at the root or contain
    // an empty part. Each is refused before any request is sent.
    for (const char* name : {"../escape.bin", "..\\..\\escape.bin", "/abs/escape.bin", "a//b.bin"}) {
        SCOPED_TRACE(name);
        g_progress.clear();
        auto dl = make();
        dl->Download(name, 4, 0, 0xFFFFFFFFu, recordProgress);
        EXPECT_EQ(run(*dl), 0);
        EXPECT_EQ(dl->FailedCode().code, DL_FAIL_XML);
        // The refused file is completed with a failure, so a caller waiting for this name still
        // gets its progress call, with the same code.
        EXPECT_TRUE(dl->Completed(name));
        EXPECT_FALSE(dl->CompletedSuccessfully(name));
        EXPECT_EQ(g_progress, (std::vector<std::pair<std::string, int>>{{name, DL_FAIL_XML}}));
    }
    EXPECT_EQ(server_.requests().size(), 0u);
    EXPECT_FALSE(fs::exists(local_.path().parent_path() / "escape.bin"));
}

}  // namespace
