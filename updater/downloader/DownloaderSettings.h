#pragma once
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace qavra::updater {

// Process-wide knobs of the downloader. Set on the main thread before the first downloader is
// made (the launcher from its settings file, tests to shorten waits); read-only afterwards.
struct DownloaderSettings {
    // A transfer with no write for more than this many seconds is stalled.
    int stallLimitSeconds = 30;
    // A transfer that receives fewer than lowSpeedBytesPerSecond on average over lowSpeedWindow
    // is stalled too: a trickle of bytes would otherwise keep it alive for ever. A window of 0
    // turns the rule off.
    uint64_t lowSpeedBytesPerSecond = 1024;
    std::chrono::milliseconds lowSpeedWindow{60000};
    // A file queued without an expected length is refused once it grows past its cap; one with a
    // length is refused as soon as it passes that length. Each kind has a cap of its own, far above
    // any real one but of its order, so a server streaming without end is cut off soon: a version
    // file is under 1 KB, a manifest of 100,000 files about 15 MB.
    uint64_t maxVersionFileBytes = 1ull << 20;
    uint64_t maxManifestBytes = 64ull << 20;
    uint64_t maxUnsizedBytes = 256ull << 20;  // any other file without a length
    // Failed attempts allowed before a file fails for good (so retries + 1 attempts).
    int maxRetries = 10;
    std::chrono::milliseconds retryWait{1000};
    unsigned initialConcurrent = 5;
    unsigned maxConcurrent = 50;
    long sampleMilliseconds = 51;

    // Connectivity probe: the public host asked while no server address is set, and the
    // product's own host asked after any failure of the first target (no scheme: plain http).
    std::string publicProbeHost = "www.example.com";
    std::string fallbackProbeHost = "www.qavra.com";
    int probeAttempts = 11;
    int probeWaitMilliseconds = 10;
    long probeConnectTimeoutSeconds = 5;
    long probeTimeoutSeconds = 10;
    // The whole probe, every try and the fallback included: it runs on the launcher's main
    // thread. The first target's tries leave the fallback its connect time within this.
    long probeTotalMilliseconds = 15000;
};

DownloaderSettings& GetDownloaderSettings();

// The platform bridge's folder-access prompts, which the launcher implements. The downloader
// calls them from whichever thread runs the pass and waits for the answer.
struct FolderAccessBridge {
    // True when the user agrees to grant access to the documents folder.
    std::function<bool()> promptUserForFolderAccess;
    // Tells the user the application has no access and will quit now.
    std::function<void()> promptApplicationWillQuit;
    // Ends the process (exit status 0); tests replace it to observe the quit path.
    std::function<void()> quit;
};

// Without a bridge, the user cannot be asked: access counts as refused.
void SetFolderAccessBridge(FolderAccessBridge bridge);
FolderAccessBridge& GetFolderAccessBridge();

// Opens a download target or the transfer log; tests replace it to simulate a refused open.
using FileOpener = std::function<FILE*(const char* path, const char* mode)>;
void SetFileOpenerForTesting(FileOpener opener);
// Forgets the process-wide transfer log so the next start opens it again (tests change HOME).
void ResetCurlLogForTesting();

}  // namespace qavra::updater
