#include "Downloader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "CurlSetup.h"
#include "DownloaderImpl.h"
#include "DownloaderSettings.h"
#include "FileHelpers.h"
#include "log/Log.h"

Downloader* Downloader::mInstance = nullptr;
const std::vector<int64_t> Downloader::m_emptyFileTime;
const std::vector<uint64_t> Downloader::m_emptyLength;
const std::vector<uint32_t> Downloader::m_emptyChecksum;

char DownloaderImpl::m_curlErrorStr[256];
char DownloaderImpl::m_debugMessage[2048];
DownloaderImpl::ChunkNote DownloaderImpl::m_chunkNote;
bool DownloaderImpl::m_chunkNotePending = false;

DownloaderSettings& GetDownloaderSettings() {
    static DownloaderSettings settings;
    return settings;
}

namespace {
FolderAccessBridge& bridgeStorage() {
    static FolderAccessBridge bridge;
    return bridge;
}
}  // namespace

void SetFolderAccessBridge(FolderAccessBridge bridge) {
    bridgeStorage() = std::move(bridge);
}
FolderAccessBridge& GetFolderAccessBridge() {
    return bridgeStorage();
}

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

// ---- DownloaderImpl: construction and queues -------------------------------------------------

CurrentFile::CurrentFile() : easyHandle(qavra::CreateCurlEasyHandle()) {}

CurrentFile::~CurrentFile() {
    if (file) std::fclose(file);
    ReadBack::abandon(readBack);
    if (easyHandle) curl_easy_cleanup(easyHandle);
}

DownloaderImpl::DownloaderImpl(Downloader* owner)
    : m_owner(owner), maxConcurrent(GetDownloaderSettings().initialConcurrent) {
    m_curlErrorStr[0] = '\0';
    m_lastCurlCode = qavra::InitializeCurlGlobal();
    m_probeHandle = qavra::CreateCurlEasyHandle();
    m_multiHandle = qavra::CreateCurlMultiHandle();
    // Small files multiplexed over HTTP/2 spread over connections of this many streams each.
    if (m_multiHandle) curl_multi_setopt(m_multiHandle, CURLMOPT_MAX_CONCURRENT_STREAMS, kStreamsPerConnection);
}

DownloaderImpl::~DownloaderImpl() {
    for (auto& current : m_filesCurrent) {
        curl_multi_remove_handle(m_multiHandle, current->easyHandle);
        if (current->file) std::fclose(current->file);
        current->file = nullptr;
    }
    m_filesCurrent.clear();
    if (m_probeHandle) curl_easy_cleanup(m_probeHandle);
    if (m_multiHandle) curl_multi_cleanup(m_multiHandle);
    curl_global_cleanup();
}

bool DownloaderImpl::has(const std::unordered_map<std::string, int>& index, const std::string& name) {
    return index.find(name) != index.end();
}

void DownloaderImpl::count(std::unordered_map<std::string, int>& index, const std::string& name, int delta) {
    int& n = index[name];
    n += delta;
    if (n <= 0) index.erase(name);
}

void DownloaderImpl::pushPending(PendingFile file) {
    count(m_pendingNames, file.name, +1);
    m_filesPending.push_back(std::move(file));
}

void DownloaderImpl::erasePending(size_t index) {
    count(m_pendingNames, m_filesPending[index].name, -1);
    m_filesPending.erase(m_filesPending.begin() + static_cast<std::ptrdiff_t>(index));
}

void DownloaderImpl::pushCurrent(std::unique_ptr<CurrentFile> file) {
    count(m_currentNames, file->name, +1);
    m_filesCurrent.push_back(std::move(file));
}

std::unique_ptr<CurrentFile> DownloaderImpl::takeCurrent(std::list<std::unique_ptr<CurrentFile>>::iterator it) {
    std::unique_ptr<CurrentFile> file = std::move(*it);
    m_filesCurrent.erase(it);
    count(m_currentNames, file->name, -1);
    return file;
}

void DownloaderImpl::pushCompleted(CompletedFile file) {
    file.seq = m_nextCompletedSeq++;
    m_completedSeqs[file.name].push_back(file.seq);
    m_filesCompleted.push_back(std::move(file));
}

void DownloaderImpl::eraseCompleted(size_t index) {
    const CompletedFile& record = m_filesCompleted[index];
    auto named = m_completedSeqs.find(record.name);
    if (named != m_completedSeqs.end()) {
        auto& seqs = named->second;
        seqs.erase(std::find(seqs.begin(), seqs.end(), record.seq));
        if (seqs.empty()) m_completedSeqs.erase(named);
    }
    m_filesCompleted.erase(m_filesCompleted.begin() + static_cast<std::ptrdiff_t>(index));
}

namespace {
uint64_t counted(uint64_t length) {
    return length == 0 ? 1 : length;
}
}  // namespace

void DownloaderImpl::addRemaining(uint64_t length) {
    m_bytesRemaining += counted(length);
}

void DownloaderImpl::moveToCompleted(uint64_t length) {
    uint64_t n = std::min(counted(length), m_bytesRemaining);
    m_bytesRemaining -= n;
    m_bytesCompleted += n;
}

void DownloaderImpl::moveToRemaining(uint64_t length) {
    uint64_t n = std::min(counted(length), m_bytesCompleted);
    m_bytesCompleted -= n;
    m_bytesRemaining += n;
}

void DownloaderImpl::publish() {
    uint64_t length = 0, written = 0;
    for (const auto& current : m_filesCurrent) {
        length += current->length;
        written += current->written;
    }
    m_published.bytesRemaining.store(m_bytesRemaining, std::memory_order_relaxed);
    m_published.bytesCompleted.store(m_bytesCompleted, std::memory_order_relaxed);
    m_published.curLength.store(length, std::memory_order_relaxed);
    m_published.curWritten.store(written, std::memory_order_relaxed);
    m_published.pending.store(static_cast<int>(m_filesPending.size()), std::memory_order_relaxed);
    m_published.current.store(static_cast<int>(m_filesCurrent.size()), std::memory_order_relaxed);
    m_published.completed.store(static_cast<int>(m_filesCompleted.size()), std::memory_order_relaxed);
    std::lock_guard lock(m_published.nameMutex);
    m_published.curName = m_filesCurrent.empty() ? std::string() : m_filesCurrent.front()->name;
}

int DownloaderImpl::GetPendingFileByName(const std::string& name) const {
    if (!has(m_pendingNames, name)) return -1;
    for (size_t i = 0; i < m_filesPending.size(); ++i)
        if (m_filesPending[i].name == name) return static_cast<int>(i);
    return -1;
}

CurrentFile* DownloaderImpl::GetCurrentFileByName(const std::string& name) const {
    if (!has(m_currentNames, name)) return nullptr;
    for (const auto& current : m_filesCurrent)
        if (current->name == name) return current.get();
    return nullptr;
}

int DownloaderImpl::GetCompletedFileByName(const std::string& name) const {
    auto named = m_completedSeqs.find(name);
    if (named == m_completedSeqs.end()) return -1;
    const uint64_t first = named->second.front();
    auto at = std::lower_bound(m_filesCompleted.begin(), m_filesCompleted.end(), first,
                               [](const CompletedFile& c, uint64_t seq) { return c.seq < seq; });
    if (at == m_filesCompleted.end() || at->seq != first) return -1;
    return static_cast<int>(at - m_filesCompleted.begin());
}

CurrentFile* DownloaderImpl::GetCurrentByFile(FILE* file, size_t* index) const {
    size_t i = 0;
    for (const auto& current : m_filesCurrent) {
        if (current->file == file) {
            if (index) *index = i;
            return current.get();
        }
        ++i;
    }
    return nullptr;
}

CurrentFile* DownloaderImpl::GetCurrentByHandle(void* easyHandle, size_t* index) const {
    size_t i = 0;
    for (const auto& current : m_filesCurrent) {
        if (current->easyHandle == easyHandle) {
            if (index) *index = i;
            return current.get();
        }
        ++i;
    }
    return nullptr;
}

void DownloaderImpl::SetFailed(int32_t code, int subcode, int osError, uint32_t win32Error, uint32_t operation) {
    m_failed = true;
    m_failCode = DL_FailCode{code, subcode, osError, win32Error, operation};
}

void DownloaderImpl::ClearFailedCode() {
    m_failed = false;
    m_failCode = DL_FailCode::Cleared();
}

bool DownloaderImpl::IsInProgress(const std::string& name, const DownloadDoneCallback& onDone,
                                  DownloadProgressCallback progress) {
    int pending = GetPendingFileByName(name);
    if (pending >= 0) {
        auto& entry = m_filesPending[static_cast<size_t>(pending)];
        if (onDone) entry.callbacks.push_back(onDone);
        if (progress) entry.progressCallbacks.push_back(progress);
        return true;
    }
    if (CurrentFile* current = GetCurrentFileByName(name)) {
        if (onDone) current->callbacks.push_back(onDone);
        if (progress) current->progressCallbacks.push_back(progress);
        return true;
    }
    int completed = GetCompletedFileByName(name);
    if (completed >= 0) {
        auto& record = m_filesCompleted[static_cast<size_t>(completed)];
        if (progress) progress(name, 0);
        if (onDone) onDone(ForwardSlashes(record.localPath + name).c_str());
        ++record.refCount;
        return true;
    }
    return false;
}

// ---- Downloader facade ------------------------------------------------------------------------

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
