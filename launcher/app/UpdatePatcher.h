#pragma once
#include <cstdint>
#include <string>

namespace qavra::launcher {

// The patcher as the update flow sees it: the flat functions it calls, so tests can play a
// patcher's answers. The main thread runs Init, the check and the failure queries; one update
// worker at a time runs a phase; the byte counters may be read from the main thread meanwhile.
class UpdatePatcher {
public:
    virtual ~UpdatePatcher() = default;
    virtual void Init(const std::string& downloadFolder, const std::string& installFolder) = 0;
    virtual bool InternetConnected() = 0;
    virtual void SetServerDownloadVerCur(const std::string& name) = 0;
    virtual bool AvailabilityWasChecked() = 0;
    virtual bool ProcessCheck() = 0;
    virtual bool ProcessAvail() = 0;
    virtual bool IsMandatoryUpdate() = 0;
    virtual bool IsLauncherUpdateAvailable() = 0;
    virtual std::string LauncherUpdateURL() = 0;
    virtual bool ProcessPrep() = 0;
    virtual bool ProcessDownload() = 0;
    // The download worker's pause between steps (one millisecond at most); it may end early
    // when a transfer has data. Without a patcher to wait on, a plain sleep.
    virtual void DownloadPause();
    virtual void ProcessPatch() = 0;
    virtual bool VerifyLocalSoftwareFiles() = 0;
    virtual std::int64_t BytesTotal() = 0;
    virtual std::int64_t BytesCompleted() = 0;
    virtual std::uint64_t BytesRemaining() = 0;
    virtual bool Failed() = 0;
    virtual std::int32_t FailedCode() = 0;
    virtual std::int32_t FailedSubCode() = 0;
    virtual std::int32_t FailedLine() = 0;
    virtual std::string FailedFile() = 0;
    virtual bool SaveFile(const std::string& path, const std::string& data) = 0;
    virtual bool DelFile(const std::string& path) = 0;
};

// The real one: the patcher's flat functions over the global patcher.
UpdatePatcher& FlatUpdatePatcher();

}  // namespace qavra::launcher
