#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "peers/DownloadServer.h"
#include "support/TestEnv.h"

namespace qavra::test {

std::string patternBytes(size_t n, unsigned seed);
uint32_t crcOf(const std::string& bytes);

struct ReleaseFile {
    std::string path;  // as the manifest writes it ("\" or "/")
    std::string content;
    std::string checksumText;     // empty: the decimal CRC of the content
    std::string lengthText = "";  // empty: the content's length
};

// One published game version on the download server.
struct Release {
    std::string version = "1.0.0";
    std::string folder = "v1";
    std::string manifestName = "QavraMac_1.0.0_manifest.xml";
    std::vector<ReleaseFile> files;
    std::string mandatoryVersion;  // empty: attribute left out
    bool manifestChecksum = true;  // give manifest_checksum
    std::string manifestChecksumOverride;
    std::string launcherVersion = "1.0.0";
    std::string launcherUrl = "https://example.invalid/launcher";
    std::string versionFileName = "QavraMac_ver_cur.xml";
};

std::string ManifestXml(const std::string& folder, const std::vector<ReleaseFile>& files);
std::string UpdateRootPath();  // "gameassets/Qavra_Updates_Root/"
// Writes the release below the server's update root (files, manifest, both version files).
void Publish(const DownloadServer& server, const Release& release);

// The launcher's first-start defaults: version 0.0.0, the empty manifest, its own version file.
void InstallDefaults(const std::filesystem::path& install, const std::string& launcherVersion = "1.0.0");

// Every file below the folder (relative, "/") with the CRC of its content.
std::map<std::string, uint32_t> TreeOf(const std::filesystem::path& folder);
// The install folder holds exactly the release's files (by CRC), its manifest and version file.
::testing::AssertionResult MatchesRelease(const std::filesystem::path& install, const Release& release);

// A download server with the test CA installed, the downloader's waits shortened and its
// connectivity probe pointed at the loopback server; HOME is private to the test.
class PatcherPeerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string updateRoot() const { return server_.baseUrl() + UpdateRootPath(); }
    std::filesystem::path install() const { return work_.path() / "Qavra"; }
    std::filesystem::path staging() const { return work_.path() / "tmp/Downloads"; }
    std::string installArg() const { return install().string() + "/"; }
    std::string stagingArg() const { return staging().string() + "/"; }
    std::string launcherLog() const;
    std::string serverPath(const Release& r, const std::string& file) const {
        return "/" + UpdateRootPath() + r.folder + "/" + file;
    }

    ScopedHome home_;
    TempDir root_, certBase_, work_;
    DownloadServer server_{root_.path(), true};
};

}  // namespace qavra::test
