// The update against a server that names files oddly or sends without end.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "LauncherCallOrder.h"
#include "PatcherTestSupport.h"
#include "downloader/DownloaderSettings.h"
#include "downloader/FailCode.h"

using qavra::updater::DL_FAIL_LENGTH;
using qavra::updater::DL_FAIL_TIMED_OUT;
using qavra::updater::GetDownloaderSettings;

namespace fs = std::filesystem;
using namespace qavra::test;

namespace {

class PatcherTransfer : public PatcherPeerTest {
protected:
    CallOrderOutcome run(int retries = 3) {
        CallOrderOptions o;
        o.downloadFolder = stagingArg();
        o.installFolder = installArg();
        o.retries = retries;
        return RunLauncherCallOrder(o);
    }
    static Release release() {
        Release r;
        r.files = {{"Qavra.exe", patternBytes(60000, 1), ""}, {"data/slow.bin", patternBytes(24000, 2), ""}};
        return r;
    }
};

TEST_F(PatcherTransfer, EveryFileNameDownloads) {
    InstallDefaults(install());
    Release r = release();
    const std::vector<std::string> names = {"music/track #1.ogg",
                                            "cfg/a?b=1.bin",
                                            "data/with space.bin",
                                            "%2e%2e/up.bin",
                                            "sv/\xC3\xB1"
                                            "and\xC3\xBA 100%.bin",
                                            "plain-Name_1.0~x.bin",
                                            "mods\\back slash.bin"};
    for (size_t i = 0; i < names.size(); ++i) r.files.push_back({names[i], patternBytes(1000 + i, 20 + i), ""});
    Publish(server_, r);
    // What an unescaped "%2e%2e" reaches on the server: the folder above the release.
    server_.putFile(UpdateRootPath() + "up.bin", "not the file the manifest names");
    auto out = run();
    ASSERT_EQ(out.result, CallOrderOutcome::UPDATED) << out.code << " " << out.subcode;
    EXPECT_EQ(out.attempts, 1);
    EXPECT_TRUE(MatchesRelease(install(), r));
    for (std::string name : names) {
        SCOPED_TRACE(name);
        std::replace(name.begin(), name.end(), '\\', '/');
        EXPECT_EQ(server_.requestsFor(serverPath(r, name)).size(), 1u);
    }
}

TEST_F(PatcherTransfer, ATransferThatWouldNotEndIsCutOff) {
    const std::string root = "/" + UpdateRootPath();
    struct Case {
        const char* what;
        std::string path;  // where the rule applies
        FaultRule rule;
        int32_t code;
        int attempts;       // a failed version check quits; a failed phase is tried four times
        int64_t sentBelow;  // every answer of the path stops short of this many bytes
    };
    const int64_t endless = int64_t(96) << 20;  // more than anyone may send; finite so a run without the limits ends
    const Release r = release();
    const std::vector<Case> cases = {
        {"version file without a length, without end", root + r.versionFileName, FaultRule().noLength().append(endless),
         CURLE_WRITE_ERROR, 1, 48 << 20},
        {"version file declaring 96 MiB", root + r.versionFileName, FaultRule().append(96 << 20),
         CURLE_FILESIZE_EXCEEDED, 1, 48 << 20},
        {"manifest without a length, without end", root + r.manifestName, FaultRule().noLength().append(endless),
         CURLE_WRITE_ERROR, 4, 48 << 20},
        {"game file sending 32 MiB past its length", serverPath(r, "Qavra.exe"),
         FaultRule().noLength().append(32 << 20).rate(8 << 20), DL_FAIL_LENGTH, 4, 16 << 20},
        {"game file declaring 32 MiB past its length", serverPath(r, "Qavra.exe"),
         FaultRule().append(32 << 20).rate(8 << 20), DL_FAIL_LENGTH, 4, 16 << 20},
        {"game file trickling below the low-speed limit", serverPath(r, "data/slow.bin"), FaultRule().rate(2048),
         DL_FAIL_TIMED_OUT, 4, 24000},
    };
    auto& settings = GetDownloaderSettings();
    settings.maxManifestBytes = 1 << 20;
    settings.maxRetries = 1;
    // Under 8 KiB/s for 300 ms counts as a stall (a minute and 1 KiB/s in the product).
    settings.lowSpeedBytesPerSecond = 8192;
    settings.lowSpeedWindow = std::chrono::milliseconds(300);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(install());
        fs::remove_all(staging());
        InstallDefaults(install());
        Publish(server_, r);
        server_.clearRules();
        server_.resetRecord();
        server_.setRule(c.path, c.rule);
        auto out = run();
        EXPECT_EQ(out.result, CallOrderOutcome::FAILED);
        EXPECT_EQ(out.code, c.code);
        EXPECT_EQ(out.attempts, c.attempts);
        const auto requests = server_.requestsFor(c.path);
        EXPECT_FALSE(requests.empty());
        for (const auto& req : requests) EXPECT_LT(req.bytes, c.sentBelow);
        EXPECT_FALSE(fs::exists(install() / "Qavra.exe"));
    }
    // A healthy server with the same limits installs.
    server_.clearRules();
    fs::remove_all(staging());
    auto out = run();
    ASSERT_EQ(out.result, CallOrderOutcome::UPDATED) << out.code;
    EXPECT_TRUE(MatchesRelease(install(), r));
}

TEST_F(PatcherTransfer, VersionFilesAndManifestsEachHaveACapOfTheirOwnOrder) {
    // The product's caps: a version file streamed without a length is cut off near its 1 MiB (what
    // the sockets buffer aside), where a manifest of a few MiB is read whole.
    const std::string root = "/" + UpdateRootPath();
    InstallDefaults(install());
    Release r = release();
    r.manifestChecksum = false;
    Publish(server_, r);
    std::string manifest = ManifestXml(r.folder, r.files);
    const std::string padding = "<!-- " + std::string(3 << 20, 'x') + " -->\n";
    manifest.insert(manifest.rfind("</manifest>"), padding);
    server_.putFile(UpdateRootPath() + r.manifestName, manifest);

    server_.setRule(root + r.versionFileName, FaultRule().noLength().append(int64_t(96) << 20));
    auto out = run();
    EXPECT_EQ(out.result, CallOrderOutcome::FAILED);
    EXPECT_EQ(out.code, CURLE_WRITE_ERROR);
    for (const auto& req : server_.requestsFor(root + r.versionFileName)) EXPECT_LT(req.bytes, 16 << 20);

    server_.clearRules();
    out = run();
    ASSERT_EQ(out.result, CallOrderOutcome::UPDATED) << out.code;
    EXPECT_EQ(readFile(install() / r.manifestName), manifest);
    EXPECT_EQ(readFile(install() / "Qavra.exe"), r.files[0].content);
}

}  // namespace
