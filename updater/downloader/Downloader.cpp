// The downloader's front: queues requests on its engine and answers the progress getters from what
// the engine publishes.
#include "downloader/Downloader.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "downloader/DownloaderImpl.h"
#include "log/Log.h"

namespace qavra::updater {

Downloader* Downloader::mInstance = nullptr;
const std::vector<int64_t> Downloader::m_emptyFileTime;
const std::vector<uint64_t> Downloader::m_emptyLength;
const std::vector<uint32_t> Downloader::m_emptyChecksum;

namespace HStringUtil {
void SplitFilename(const std::string& path, std::string& folder, std::string& file) {
    size_t k = path.find_last_of("/\\");
    if (k == std::string::npos) {
        folder.clear();
        file = path;
    } else {
        folder = path.substr(0, k);
        file = path.substr(k + 1);
    }
}
}  // namespace HStringUtil

Downloader::Downloader() : m_impl(std::make_unique<DownloaderImpl>(this)) {
    if (const char* home = std::getenv("HOME")) {
        const std::string documents = std::string(home) + "/Documents";
        const std::string folder = documents + "/Qavra";
        // Cut to 255 characters the name would be another folder's: it is not made at all.
        if (folder.size() > 255) {
            LogText(
                FormatLogText("Downloader: ERROR: refusing to create \"%s\": the path is longer than 255 characters.\n",
                              folder.c_str()));
        } else {
            mkdir(documents.c_str(), 0775);
            mkdir(folder.c_str(), 0775);
        }
    }
    mInstance = this;
}

Downloader::~Downloader() {
    if (mInstance == this) mInstance = nullptr;
}

void Downloader::Download(const std::string& name, uint64_t length, int64_t modTime, uint32_t checksum,
                          DownloadProgressCallback progress, uint64_t unsizedLimit) {
    LogText(FormatLogText("Downloader::Download filename=%s, length=%llu", name.c_str(),
                          static_cast<unsigned long long>(length)));
    if (Completed(name) && !CompletedSuccessfully(name)) ForgetCompleted(name);
    if (m_impl->IsInProgress(name, nullptr, progress)) {
        m_impl->publish();
        return;
    }
    PendingFile file;
    file.name = name;
    file.length = length;
    file.unsizedLimit = unsizedLimit;
    file.modTime = modTime;
    file.checksum = checksum;
    file.progressCallbacks.push_back(progress);
    file.serverURL = m_impl->m_serverURLPath;
    file.localPath = m_impl->m_localPath;
    m_impl->pushPending(std::move(file));
    m_impl->addRemaining(length);
    m_impl->publish();
}

void Downloader::Download(const std::vector<std::string>& names, const std::vector<uint64_t>& lengths,
                          const std::vector<int64_t>& modTimes, const std::vector<uint32_t>& checksums) {
    for (size_t i = 0; i < names.size(); ++i) {
        // Missing entries of the shorter lists stand for "not given".
        Download(names[i], i < lengths.size() ? lengths[i] : 0, i < modTimes.size() ? modTimes[i] : m_noFileTime,
                 i < checksums.size() ? checksums[i] : 0xFFFFFFFFu, nullptr);
    }
}

void Downloader::Download(const char* name, DownloadDoneCallback onDone) {
    if (m_impl->IsInProgress(name, onDone, nullptr)) {
        m_impl->publish();
        return;
    }
    PendingFile file;
    file.name = name;
    if (onDone) file.callbacks.push_back(std::move(onDone));
    file.serverURL = m_impl->m_serverURLPath;
    file.localPath = m_impl->m_localPath;
    m_impl->pushPending(std::move(file));
    m_impl->addRemaining(0);
    m_impl->publish();
}

void Downloader::CancelDownload(const char* text) {
    for (auto& current : m_impl->m_filesCurrent) {
        if (std::strstr(text, current->name.c_str())) {
            current->callbacks.clear();
            current->progressCallbacks.clear();
        }
    }
    for (auto& pending : m_impl->m_filesPending) {
        if (std::strstr(text, pending.name.c_str())) {
            pending.callbacks.clear();
            pending.progressCallbacks.clear();
        }
    }
}

int Downloader::Update() {
    return m_impl->Update();
}
void Downloader::Wait(int maxMilliseconds) {
    m_impl->Wait(maxMilliseconds);
}
bool Downloader::InternetConnected() {
    return m_impl->InternetConnected();
}
bool Downloader::EnsurePath(const std::string& path) {
    return m_impl->EnsurePath(path);
}

bool Downloader::Completed(const std::string& name) const {
    return FindCompleted(name) != -1;
}

int Downloader::FindCompleted(const std::string& name) const {
    return m_impl->GetCompletedFileByName(name);
}

bool Downloader::CompletedSuccessfully(const std::string& name) const {
    int i = FindCompleted(name);
    return i >= 0 && m_impl->m_filesCompleted[static_cast<size_t>(i)].success;
}

DL_FailCode Downloader::CompletedFailure(const std::string& name) const {
    int i = FindCompleted(name);
    if (i < 0) return DL_FailCode::Cleared();
    const CompletedFile& record = m_impl->m_filesCompleted[static_cast<size_t>(i)];
    if (record.success) return DL_FailCode::Cleared();
    // A failed record always carries a code; 106 stands in should one ever lack it.
    return DL_FailCode{record.code != 0 ? record.code : DL_FAIL_DOWNLOAD, record.subcode, -1, 0, DL_OP_NONE};
}

bool Downloader::FullyCompleted() const {
    return GetFilesRemaining() == 0;
}

bool Downloader::FullyCompletedSuccessfully() const {
    const auto& completed = m_impl->m_filesCompleted;
    // A name's first record decides; a failed record counts only when it is that first one, so
    // a run of successes needs no search by name.
    for (size_t i = 0; i < completed.size(); ++i)
        if (!completed[i].success && FindCompleted(completed[i].name) == static_cast<int>(i)) return false;
    return true;
}

void Downloader::ForgetCompleted(const std::string& name) {
    LogText(FormatLogText("Downloader::ForgetCompleted path=%s", name.c_str()));
    int i = FindCompleted(name);
    if (i < 0) return;
    auto& record = m_impl->m_filesCompleted[static_cast<size_t>(i)];
    if (record.refCount-- <= 1) m_impl->eraseCompleted(static_cast<size_t>(i));
    m_impl->publish();
}

void Downloader::ForgetCompletedWorkout(const std::string& fileName) {
    auto& completed = m_impl->m_filesCompleted;
    for (size_t i = 0; i < completed.size(); ++i) {
        std::string folder, file;
        HStringUtil::SplitFilename(completed[i].name, folder, file);
        if (file == fileName) {
            if (completed[i].refCount-- <= 1) m_impl->eraseCompleted(i);
            m_impl->publish();
            return;
        }
    }
}

void Downloader::ForgetAllCompleted() {
    LogText(FormatLogText("Downloader::ForgetAllCompleted m_filesCompleted.size=%d",
                          static_cast<int>(m_impl->m_filesCompleted.size())));
    while (!m_impl->m_filesCompleted.empty()) m_impl->eraseCompleted(m_impl->m_filesCompleted.size() - 1);
    m_impl->m_bytesCompleted = 0;
    m_impl->publish();
}

int Downloader::GetFilesTotal() const {
    return GetFilesCompleted() + GetFilesRemaining();
}
int Downloader::GetFilesCompleted() const {
    return m_impl->m_published.completed.load(std::memory_order_relaxed);
}
int Downloader::GetFilesRemaining() const {
    return m_impl->m_published.current.load(std::memory_order_relaxed) +
           m_impl->m_published.pending.load(std::memory_order_relaxed);
}
uint64_t Downloader::GetBytesTotal() const {
    return m_impl->m_published.bytesRemaining.load(std::memory_order_relaxed) +
           m_impl->m_published.bytesCompleted.load(std::memory_order_relaxed);
}
uint64_t Downloader::GetBytesCompleted() const {
    return m_impl->m_published.bytesCompleted.load(std::memory_order_relaxed) + GetFileCurLengthCompleted();
}
uint64_t Downloader::GetBytesRemaining() const {
    return m_impl->m_published.bytesRemaining.load(std::memory_order_relaxed);
}
uint64_t Downloader::GetFileCurLengthTotal() const {
    return m_impl->m_published.curLength.load(std::memory_order_relaxed);
}
uint64_t Downloader::GetFileCurLengthCompleted() const {
    return m_impl->m_published.curWritten.load(std::memory_order_relaxed);
}
std::string Downloader::GetFileCurName() const {
    std::lock_guard lock(m_impl->m_published.nameMutex);
    return m_impl->m_published.curName;
}
std::string Downloader::GetFileDownloading() const {
    return GetFileCurName();
}

void Downloader::SetServerURLPath(char* text) {
    m_impl->m_serverURLPath = text;
}
void Downloader::SetServerURLPath(const char* text) {
    m_impl->m_serverURLPath = text;
}
void Downloader::SetServerVerCurFilename(char* text) {
    m_impl->m_serverVerCurFilename = text;
}
void Downloader::SetServerVerCurFilename(const char* text) {
    m_impl->m_serverVerCurFilename = text;
}
void Downloader::SetServerRelPath(char* text) {
    m_impl->m_serverRelPath = text;
}
void Downloader::SetServerRelPath(const char* text) {
    m_impl->m_serverRelPath = text;
}
void Downloader::SetLocalPath(char* text) {
    m_impl->m_localPath = text;
}
void Downloader::SetLocalPath(const char* text) {
    m_impl->m_localPath = text;
}
void Downloader::SetLocalVerCurFilename(const char* text) {
    m_impl->m_localVerCurFilename = text;
}
const char* Downloader::GetServerURLPath() const {
    return m_impl->m_serverURLPath.c_str();
}
const char* Downloader::GetServerVerCurFilename() const {
    return m_impl->m_serverVerCurFilename.c_str();
}
const char* Downloader::GetLocalVerCurFilename() const {
    return m_impl->m_localVerCurFilename.c_str();
}
std::string Downloader::GetUserDownloadsPath() const {
    return m_impl->m_localPath;
}

bool Downloader::Failed() const {
    return m_impl->m_failed;
}
DL_FailCode Downloader::FailedCode() const {
    return m_impl->m_failCode;
}

std::string Downloader::PrintState() const {
    std::string out = "m_filesPending: <";
    const char* sep = "";
    for (const auto& p : m_impl->m_filesPending) out += std::exchange(sep, ", ") + p.name;
    out += "> m_filesCurrent: <";
    sep = "";
    for (const auto& c : m_impl->m_filesCurrent) out += std::exchange(sep, ", ") + c->name;
    out += "> m_filesCompleted: <";
    sep = "";
    for (const auto& c : m_impl->m_filesCompleted) out += std::exchange(sep, ", ") + c.name;
    return out + ">";
}

void Downloader::SetDebugMessage(const char* text) {
    DownloaderImpl::m_chunkNotePending = false;
    std::snprintf(DownloaderImpl::m_debugMessage, sizeof DownloaderImpl::m_debugMessage, "%s", text);
}
const char* Downloader::GetDebugMessage() {
    if (DownloaderImpl::m_chunkNotePending) {
        const DownloaderImpl::ChunkNote& note = DownloaderImpl::m_chunkNote;
        // Cut where the callback's own 1,024-byte buffer would have cut it.
        std::snprintf(DownloaderImpl::m_debugMessage, 1024,
                      "Downloader::CurlWriteData(): 1st of buffer=%d, size=%d, count=%d, file=%ld\n", note.first,
                      note.size, note.count, note.file);
        DownloaderImpl::m_chunkNotePending = false;
    }
    return DownloaderImpl::m_debugMessage;
}
int64_t Downloader::GetTimeMS() {
    return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace qavra::updater
