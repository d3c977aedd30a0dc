/*
 * Builds releases on a test download server, prepares and inspects install folders, and sets the
 * updater up for each test. Publish writes a Release to the server, and MatchesRelease later
 * rebuilds the same manifest text and CRCs from the same Release and compares them with the disk.
 * Both rely on ManifestXml giving equal text for equal input. The updater's settings are shared
 * objects, so SetUp replaces them before a test body runs and TearDown puts the defaults back.
 */
#include "PatcherTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "curl/CurlSetup.h"
#include "downloader/CRC32.h"
#include "downloader/DownloaderSettings.h"
#include "patcher/Patcher.h"

using qavra::updater::DownloaderSettings;
using qavra::updater::gCRC;
using qavra::updater::GetDownloaderSettings;
using qavra::updater::GetPatcherSettings;
using qavra::updater::PatcherSettings;
using qavra::updater::ResetCurlLogForTesting;
using qavra::updater::SetPlacementHookForTesting;

namespace fs = std::filesystem;

namespace qavra::test {

// The bytes depend on n and seed alone, so content can be rebuilt for comparison. With seed 1,
// byte 0 is 7 and byte 1 is 138. Without the i >> 8 term the sequence would repeat every 251
// bytes, and a block written at the wrong multiple of 251 would go unnoticed.
std::string patternBytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) % 251);
    return s;
}

uint32_t crcOf(const std::string& bytes) {
    return gCRC.FullCRC(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string UpdateRootPath() {
    return "gameassets/Qavra_Updates_Root/";
}

// Paths and overrides go into the XML unescaped, so they must not hold markup characters such as &
// or <. The fixed modification time keeps the text a function of the arguments, which
// MatchesRelease needs for its exact comparison.
std::string ManifestXml(const std::string& folder, const std::vector<ReleaseFile>& files) {
    std::string xml = "<manifest folder=\"" + folder + "\">\n<files>\n";
    for (const auto& f : files) {
        std::string checksum = f.checksumText.empty() ? std::to_string(crcOf(f.content)) : f.checksumText;
        std::string length = f.lengthText.empty() ? std::to_string(f.content.size()) : f.lengthText;
        xml += "  <file><path>" + f.path + "</path><length>" + length +
               "</length><modified>2019-3-4 10:20:30</modified><checksum>" + checksum + "</checksum></file>\n";
    }
    return xml + "</files>\n</manifest>\n";
}

void Publish(const DownloadServer& server, const Release& r) {
    const std::string root = UpdateRootPath();
    for (const auto& f : r.files) {
        std::string rel = f.path;
        // The manifest keeps the separators as given, but the server path uses "/":
        // "data\maps\world.pak" in folder v100 is stored under v100/data/maps/world.pak.
        std::replace(rel.begin(), rel.end(), '\\', '/');
        // A path that tries to leave the tree is published inside it anyway: the client must
        // refuse the manifest before it asks for the file.
        if (rel.find("..") != std::string::npos) continue;
        server.putFile(root + r.folder + "/" + rel, f.content);
    }
    // Built from the full file list, so it also names the paths the loop skipped. The version file
    // comes later because its checksum covers this exact text.
    std::string manifest = ManifestXml(r.folder, r.files);
    server.putFile(root + r.manifestName, manifest);
    std::string versionFile = "<Qavra version=\"" + r.version + "\" manifest=\"" + r.manifestName + "\"";
    if (!r.manifestChecksumOverride.empty()) {
        versionFile += " manifest_checksum=\"" + r.manifestChecksumOverride + "\"";
    } else if (r.manifestChecksum) {
        // Written as a signed number, unlike the file checksums in the manifest: a CRC of
        // 4294967295 becomes -1 here.
        versionFile += " manifest_checksum=\"" + std::to_string(static_cast<int32_t>(crcOf(manifest))) + "\"";
    }
    if (!r.mandatoryVersion.empty()) versionFile += " mandatory_version=\"" + r.mandatoryVersion + "\"";
    versionFile += " />\n";
    server.putFile(root + r.versionFileName, versionFile);
    server.putFile(root + "LauncherMac_ver_cur.xml",
                   "<Launcher version=\"" + r.launcherVersion + "\" URL=\"" + r.launcherUrl + "\" />\n");
}

// Existing files in the folder are left alone, so a test that reuses it must empty it first. The
// version file names the manifest written next to it; the two names must stay equal.
void InstallDefaults(const fs::path& install, const std::string& launcherVersion) {
    fs::create_directories(install);
    writeFile(install / "QavraMac_ver_cur.xml",
              "<Qavra version=\"0.0.0\" sversion=\"0.0.0\" manifest=\"QavraMac_0.0.0_manifest.xml\" />\n");
    writeFile(install / "QavraMac_0.0.0_manifest.xml", "<manifest>\n<files/>\n</manifest>\n");
    writeFile(install / "LauncherMac_ver_cur.xml", "<Launcher version=\"" + launcherVersion + "\" />\n");
}

// A missing folder gives an empty map. Directories get no entry, so a leftover empty folder does
// not show in a comparison.
std::map<std::string, uint32_t> TreeOf(const fs::path& folder) {
    std::map<std::string, uint32_t> tree;
    if (!fs::exists(folder)) return tree;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (e.is_regular_file()) tree[fs::relative(e.path(), folder).generic_string()] = crcOf(readFile(e.path()));
    }
    return tree;
}

::testing::AssertionResult MatchesRelease(const fs::path& install, const Release& r) {
    auto tree = TreeOf(install);
    std::map<std::string, uint32_t> expected;
    for (const auto& f : r.files) {
        std::string rel = f.path;
        std::replace(rel.begin(), rel.end(), '\\', '/');
        expected[rel] = crcOf(f.content);
    }
    for (const auto& [path, crc] : expected) {
        auto it = tree.find(path);
        if (it == tree.end()) return ::testing::AssertionFailure() << "missing " << path;
        if (it->second != crc) return ::testing::AssertionFailure() << "wrong content in " << path;
    }
    // These names are tolerated next to the release's files. UPDATING.txt is not among them, so a
    // test must remove it after a failed update before it calls this function.
    const std::vector<std::string> bookkeeping = {r.manifestName, r.versionFileName, "LauncherMac_ver_cur.xml",
                                                  "Qavra_ver_cur_filename.txt"};
    for (const auto& [path, crc] : tree) {
        bool known =
            expected.count(path) || std::find(bookkeeping.begin(), bookkeeping.end(), path) != bookkeeping.end();
        if (!known) return ::testing::AssertionFailure() << "unexpected file " << path;
    }
    if (readFile(install / r.manifestName) != ManifestXml(r.folder, r.files))
        return ::testing::AssertionFailure() << "installed manifest differs";
    // The file ends with a zero byte, which is appended as a one-character string because adding
    // the literal "\0" would append nothing. For "QavraMac_ver_cur.xml" it is 21 bytes long.
    if (readFile(install / "Qavra_ver_cur_filename.txt") != r.versionFileName + std::string(1, '\0'))
        return ::testing::AssertionFailure() << "version-file-name file holds the wrong name";
    if (readFile(install / r.versionFileName).find("version=\"" + r.version + "\"") == std::string::npos)
        return ::testing::AssertionFailure() << "installed version file is not " << r.version;
    return ::testing::AssertionSuccess();
}

void PatcherPeerTest::SetUp() {
    server_.installCaBundle(certBase_.path());
    qavra::updater::SetCertBasePath(certBase_.path().string() + "/");
    ResetCurlLogForTesting();
    auto& s = GetDownloaderSettings();
    // Replacing the whole object first keeps values from an earlier test from surviving in fields
    // not set below.
    s = DownloaderSettings{};
    s.retryWait = std::chrono::milliseconds(20);
    s.publicProbeHost = server_.httpBaseUrl();
    s.fallbackProbeHost = server_.httpBaseUrl();
    s.probeAttempts = 1;
    s.probeWaitMilliseconds = 1;
    GetPatcherSettings().updateRoot = updateRoot();
    SetPlacementHookForTesting({});
}

// The update root and certificate path point at members that end with the fixture, so they are
// reset before those members go.
void PatcherPeerTest::TearDown() {
    GetDownloaderSettings() = DownloaderSettings{};
    GetPatcherSettings() = PatcherSettings{};
    SetPlacementHookForTesting({});
    qavra::updater::SetCertBasePath("");
}

std::string PatcherPeerTest::launcherLog() const {
    return readFile(home_.path() / "Documents/Qavra/Logs/Launcher_log.txt");
}

}  // namespace qavra::test
