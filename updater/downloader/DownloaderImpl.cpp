// The engine's queues: what is pending, running and completed, the name indexes and byte counts
// kept right by every change, and the figures published to other threads.
#include "downloader/DownloaderImpl.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "curl/CurlSetup.h"
#include "downloader/DownloaderSettings.h"
#include "downloader/FileHelpers.h"

namespace qavra::updater {

char DownloaderImpl::m_curlErrorStr[256];
char DownloaderImpl::m_debugMessage[2048];
DownloaderImpl::ChunkNote DownloaderImpl::m_chunkNote;
bool DownloaderImpl::m_chunkNotePending = false;

CurrentFile::CurrentFile() : easyHandle(CreateCurlEasyHandle()) {}

CurrentFile::~CurrentFile() {
    if (file) std::fclose(file);
    ReadBack::abandon(readBack);
    if (easyHandle) curl_easy_cleanup(easyHandle);
}

DownloaderImpl::DownloaderImpl(Downloader* owner)
    : m_owner(owner), maxConcurrent(GetDownloaderSettings().initialConcurrent) {
    m_curlErrorStr[0] = '\0';
    m_lastCurlCode = InitializeCurlGlobal();
    m_probeHandle = CreateCurlEasyHandle();
    m_multiHandle = CreateCurlMultiHandle();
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

// The running transfer `matches` picks, with its place among them.
template <typename Match>
CurrentFile* findCurrent(const std::list<std::unique_ptr<CurrentFile>>& current, size_t* index, Match matches) {
    size_t i = 0;
    for (const auto& file : current) {
        if (matches(*file)) {
            if (index) *index = i;
            return file.get();
        }
        ++i;
    }
    return nullptr;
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
    return findCurrent(m_filesCurrent, index, [file](const CurrentFile& c) { return c.file == file; });
}

CurrentFile* DownloaderImpl::GetCurrentByHandle(void* easyHandle, size_t* index) const {
    return findCurrent(m_filesCurrent, index,
                       [easyHandle](const CurrentFile& c) { return c.easyHandle == easyHandle; });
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

}  // namespace qavra::updater
