// The update flow's patcher over the patcher's flat functions.
#include "app/UpdatePatcher.h"

#include <chrono>
#include <thread>
#include <vector>

#include "patcher/PatcherFlat.h"

namespace qavra::launcher {

namespace {

// The flat functions take writable C texts.
std::vector<char> writable(const std::string& s) { return std::vector<char>(s.c_str(), s.c_str() + s.size() + 1); }

// Stateless; any thread, as the flat functions allow.
class Flat final : public UpdatePatcher {
public:
    // The flat function gets pointers into local copies, valid only until this call returns. The
    // caller's strings can't be changed through them.
    void Init(const std::string& downloadFolder, const std::string& installFolder) override {
        auto d = writable(downloadFolder), i = writable(installFolder);
        patcher_Init(d.data(), i.data());
    }
    bool InternetConnected() override { return patcher_InternetConnected(); }
    void SetServerDownloadVerCur(const std::string& name) override {
        auto n = writable(name);
        patcher_SetSoftwareUpdateProcessServerDownloadVerCur(n.data());
    }
    bool AvailabilityWasChecked() override { return patcher_AvailabilityWasChecked(); }
    bool ProcessCheck() override { return patcher_SoftwareUpdateProcessCheck(); }
    bool ProcessAvail() override { return patcher_SoftwareUpdateProcessAvail(); }
    bool IsMandatoryUpdate() override { return patcher_SoftwareUpdateProcessIsMandatoryUpdate(); }
    bool IsLauncherUpdateAvailable() override { return patcher_IsLauncherUpdateAvailable(); }
    std::string LauncherUpdateURL() override {
        const char* url = patcher_GetLauncherUpdateURL();
        // A std::string must not be built from a null pointer, so no address is reported as an
        // empty text. FailedFile does the same.
        return url ? url : "";
    }
    bool ProcessPrep() override { return patcher_SoftwareUpdateProcessPrep(); }
    bool ProcessDownload() override { return patcher_SoftwareUpdateProcessDownload(); }
    // Replaces the base class's sleep. It is the one operation with a default body, so another
    // patcher, such as a test's, may leave it out but must supply the rest.
    void DownloadPause() override { patcher_SoftwareUpdateProcessDownloadPause(1); }
    void ProcessPatch() override { patcher_SoftwareUpdateProcessPatch(); }
    bool VerifyLocalSoftwareFiles() override { return patcher_VerifyLocalSoftwareFiles(); }
    // The counters are passed straight through without a lock or a cached copy, so two calls in a
    // row may see different moments of a running download.
    std::int64_t BytesTotal() override { return patcher_GetSoftwareUpdateBytesTotal(); }
    std::int64_t BytesCompleted() override { return patcher_GetSoftwareUpdateBytesCompleted(); }
    std::uint64_t BytesRemaining() override { return patcher_GetSoftwareUpdateBytesRemaining(); }
    // The failure's parts are fetched by separate calls. Read them together before starting
    // another phase if they are to describe the same failure.
    bool Failed() override { return patcher_GetFailed(); }
    std::int32_t FailedCode() override { return patcher_GetFailed_Code(); }
    std::int32_t FailedSubCode() override { return patcher_GetFailed_SubCode(); }
    std::int32_t FailedLine() override { return patcher_GetFailed_Line(); }
    std::string FailedFile() override {
        const char* file = patcher_GetFailed_File();
        return file ? file : "";
    }
    bool SaveFile(const std::string& path, const std::string& data) override {
        auto p = writable(path);
        auto d = writable(data);  // the marker ends with one NUL byte
        // The size includes the NUL that writable adds: "abc" is passed as 4 bytes, and empty data
        // as 1.
        return patcher_SaveFile(p.data(), d.data(), d.size());
    }
    bool DelFile(const std::string& path) override {
        auto p = writable(path);
        return patcher_DelFile(p.data());
    }
};

}  // namespace

// Blocks the calling thread, so it belongs on the download worker and not on the main thread.
void UpdatePatcher::DownloadPause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

UpdatePatcher& FlatUpdatePatcher() {
    // Built on the first call and shared by all later ones. Callers get a reference and must not
    // delete it.
    static Flat flat;
    return flat;
}

}  // namespace qavra::launcher
