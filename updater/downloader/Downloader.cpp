// The downloader's front: turns each call into a request for its engine, and answers the progress
// getters from the figures the engine's queues publish.
#include "downloader/Downloader.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <utility>

#include "downloader/DownloaderImpl.h"
#include "downloader/TargetFile.h"
#include "log/Log.h"

namespace qavra::updater {

// Passes work to the engine object owned by m_impl and reads results back from its queues and
// paths. The Download overloads only queue files; data moves when the owner calls Update again and
// again, with Wait between passes, until it returns 0. After that Failed tells an aborted run from
// a finished one, and the completed records tell how single files ended. mInstance is the shared
// link back: the engine's write callback uses it to find the transfer that a chunk belongs to.
Downloader* Downloader::mInstance = nullptr;
const std::vector<int64_t> Downloader::m_emptyFileTime;
const std::vector<uint64_t> Downloader::m_emptyLength;
const std::vector<uint32_t> Downloader::m_emptyChecksum;

namespace {

// Missing entries of the shorter lists stand for "not given".
template <typename Name>
void downloadAll(Downloader& downloader, const std::vector<Name>& names, const std::vector<uint64_t>& lengths,
                 const std::vector<int64_t>& modTimes, const std::vector<uint32_t>& checksums) {
    // The names alone set the count, and surplus entries in the other lists are ignored. With
    // three names and lengths {10, 20}, the third file is queued with length 0, so its size is
    // limited by maxUnsizedBytes instead of a known length.
    for (size_t i = 0; i < names.size(); ++i) {
        downloader.Download(names[i], i < lengths.size() ? lengths[i] : 0,
                            i < modTimes.size() ? modTimes[i] : Downloader::m_noFileTime,
                            i < checksums.size() ? checksums[i] : NO_FILE_CHECKSUM, nullptr);
    }
}

}  // namespace

Downloader::Downloader() : m_impl(std::make_unique<DownloaderImpl>()) {
    // Without HOME no folder is made, and construction still completes.
    if (const char* home = std::getenv("HOME")) {
        const std::string documents = std::string(home) + "/Documents";
        const std::string folder = documents + "/Qavra";
        // Cut to 255 characters the name would be another folder's: it is not made at all.
        if (folder.size() > 255) {
            LogText(
                FormatLogText("Downloader: ERROR: refusing to create \"%s\": the path is longer than 255 characters.\n",
                              folder.c_str()));
        } else {
            // mkdir makes one level at a time, so the parent has to come first. The results are
            // not looked at, since both folders normally exist already after the first run.
            mkdir(documents.c_str(), 0775);
            mkdir(folder.c_str(), 0775);
        }
    }
    // The newest instance takes the place of an earlier one. While this is null, the write
    // callback finds no record for its file and so neither counts the bytes nor applies the size
    // limit.
    mInstance = this;
}

Downloader::~Downloader() {
    // An older instance must not clear the pointer of a newer one: with A built before B,
    // destroying A leaves B in place. The members are destroyed after this body, so the pointer no
    // longer leads to this object when the engine goes away.
    if (mInstance == this) mInstance = nullptr;
}

// Shared end of the two single-file overloads that take a length and checksum; they differ only in
// the name type handed to FileRequest::Named.
void Downloader::queue(FileRequest request, uint64_t length, int64_t modTime, uint32_t checksum,
                       DownloadProgressCallback progress, uint64_t unsizedLimit) {
    LogText(FormatLogText("Downloader::Download filename=%s, length=%llu", request.name.c_str(),
                          static_cast<unsigned long long>(length)));
    request.length = length;
    request.unsizedLimit = unsizedLimit;
    request.modTime = modTime;
    request.checksum = checksum;
    // A null progress is stored too; the engine tests each entry before calling it.
    request.progressCallbacks.push_back(progress);
    // A failed file is fetched again once nobody else holds its record.
    m_impl->Queue(std::move(request), true);
}

void Downloader::Download(const std::string& name, uint64_t length, int64_t modTime, uint32_t checksum,
                          DownloadProgressCallback progress, uint64_t unsizedLimit) {
    queue(FileRequest::Named(name), length, modTime, checksum, progress, unsizedLimit);
}

void Downloader::Download(const InstallName& name, uint64_t length, int64_t modTime, uint32_t checksum,
                          DownloadProgressCallback progress, uint64_t unsizedLimit) {
    queue(FileRequest::Named(name), length, modTime, checksum, progress, unsizedLimit);
}

void Downloader::Download(const std::vector<std::string>& names, const std::vector<uint64_t>& lengths,
                          const std::vector<int64_t>& modTimes, const std::vector<uint32_t>& checksums) {
    downloadAll(*this, names, lengths, modTimes, checksums);
}

void Downloader::Download(const std::vector<InstallName>& names, const std::vector<uint64_t>& lengths,
                          const std::vector<int64_t>& modTimes, const std::vector<uint32_t>& checksums) {
    downloadAll(*this, names, lengths, modTimes, checksums);
}

// Goes past queue(), so length, time and checksum stay as FileRequest::Named left them, and the
// false does not ask for a failed file to be fetched again. The callback gets only the path, for
// failed files as well; the completed record is stored before it runs, so CompletedSuccessfully
// can be asked from inside it.
void Downloader::Download(const char* name, DownloadDoneCallback onDone) {
    FileRequest request = FileRequest::Named(name);
    if (onDone) request.callbacks.push_back(std::move(onDone));
    m_impl->Queue(std::move(request), false);
}

void Downloader::CancelDownload(const char* text) {
    m_impl->CancelDownload(text);
}

// Progress and completion callbacks run inside this call, on the caller's thread. It can also
// block for the settings' retryWait when a transfer is tried again after anything but an HTTP
// error.
int Downloader::Update() {
    return m_impl->Update();
}
// Zero or a negative time returns at once.
void Downloader::Wait(int maxMilliseconds) {
    m_impl->Wait(maxMilliseconds);
}
bool Downloader::InternetConnected() {
    return m_impl->InternetConnected();
}
// Makes only the parent folders, because the last segment is taken as a file name: "a/b/c.txt"
// creates a/b, but "a/b" creates just a. A failure is also recorded as the downloader's own,
// visible through FailedCode.
bool Downloader::EnsurePath(const std::string& path) {
    return m_impl->EnsurePath(path);
}

bool Downloader::SetLastModDate(FILE*, int64_t modTime, const char* path) {
    SetFileModificationTime(path, modTime);
    return true;
}

// A failed file has a record too, so true means finished, not successful. The test is against -1
// because index 0 is a valid find.
bool Downloader::Completed(const std::string& name) const {
    return FindCompleted(name) != -1;
}

int Downloader::FindCompleted(const std::string& name) const {
    return m_impl->Queues().GetCompletedFileByName(name);
}

// False covers both a failed file and one without a record; Completed tells them apart.
bool Downloader::CompletedSuccessfully(const std::string& name) const {
    const CompletedFile* record = m_impl->Queues().FirstCompleted(name);
    return record && record->success;
}

// Reads the file's own record, which outlasts the pass-wide code behind FailedCode. A file given
// up after repeated 404 answers yields {22, 404, -1, 0, DL_OP_NONE}, 22 being libcurl's code for
// an HTTP error.
DL_FailCode Downloader::CompletedFailure(const std::string& name) const {
    const CompletedFile* record = m_impl->Queues().FirstCompleted(name);
    if (!record || record->success) return DL_FailCode::Cleared();
    // A failed record always carries a code; 106 stands in should one ever lack it.
    return DL_FailCode{record->code != 0 ? record->code : DL_FAIL_DOWNLOAD, record->subcode, -1, 0, DL_OP_NONE};
}

// Also true before anything was queued, and it says nothing about success.
bool Downloader::FullyCompleted() const {
    return GetFilesRemaining() == 0;
}

bool Downloader::FullyCompletedSuccessfully() const {
    return m_impl->Queues().AllCompletedSucceeded();
}

void Downloader::ForgetCompleted(const std::string& name) {
    m_impl->ForgetCompleted(name);
}

void Downloader::ForgetCompletedWorkout(const std::string& fileName) {
    m_impl->ForgetCompletedWorkout(fileName);
}

void Downloader::ForgetAllCompleted() {
    m_impl->ForgetAllCompleted();
}

// The counts are read one after another, so a caller on another thread may see the sum briefly off
// while a file changes lists.
int Downloader::GetFilesTotal() const {
    return GetFilesCompleted() + GetFilesRemaining();
}
int Downloader::GetFilesCompleted() const {
    return m_impl->Queues().Progress().Completed();
}
int Downloader::GetFilesRemaining() const {
    const PublishedProgress& progress = m_impl->Queues().Progress();
    return progress.Current() + progress.Pending();
}
uint64_t Downloader::GetBytesTotal() const {
    const PublishedProgress& progress = m_impl->Queues().Progress();
    return progress.BytesRemaining() + progress.BytesCompleted();
}
// Bytes of running transfers are added here, while their full length stays in the remaining figure
// until they end. With one file of 100 done and one of 50 at 20, this gives 120, remaining 50 and
// total 150; so the total is not this value plus the remaining one.
uint64_t Downloader::GetBytesCompleted() const {
    return m_impl->Queues().Progress().BytesCompleted() + GetFileCurLengthCompleted();
}
uint64_t Downloader::GetBytesRemaining() const {
    return m_impl->Queues().Progress().BytesRemaining();
}
uint64_t Downloader::GetFileCurLengthTotal() const {
    return m_impl->Queues().Progress().CurrentLength();
}
uint64_t Downloader::GetFileCurLengthCompleted() const {
    return m_impl->Queues().Progress().CurrentWritten();
}
std::string Downloader::GetFileCurName() const {
    return m_impl->Queues().Progress().CurrentName();
}
std::string Downloader::GetFileDownloading() const {
    return GetFileCurName();
}

void Downloader::SetServerURLPath(char* text) {
    m_impl->Paths().serverURLPath = text;
}
void Downloader::SetServerURLPath(const char* text) {
    m_impl->Paths().serverURLPath = text;
}
void Downloader::SetServerVerCurFilename(char* text) {
    m_impl->Paths().serverVerCurFilename = text;
}
void Downloader::SetServerVerCurFilename(const char* text) {
    m_impl->Paths().serverVerCurFilename = text;
}
void Downloader::SetServerRelPath(char* text) {
    m_impl->Paths().serverRelPath = text;
}
void Downloader::SetServerRelPath(const char* text) {
    m_impl->Paths().serverRelPath = text;
}
void Downloader::SetLocalPath(char* text) {
    m_impl->Paths().localPath = text;
}
void Downloader::SetLocalPath(const char* text) {
    m_impl->Paths().localPath = text;
}
void Downloader::SetLocalVerCurFilename(const char* text) {
    m_impl->Paths().localVerCurFilename = text;
}
// The pointer leads into the stored string, so setting the path again can invalidate it; copy the
// text to keep it.
const char* Downloader::GetServerURLPath() const {
    return m_impl->Paths().serverURLPath.c_str();
}
const char* Downloader::GetServerVerCurFilename() const {
    return m_impl->Paths().serverVerCurFilename.c_str();
}
const char* Downloader::GetLocalVerCurFilename() const {
    return m_impl->Paths().localVerCurFilename.c_str();
}
std::string Downloader::GetUserDownloadsPath() const {
    return m_impl->Paths().localPath;
}

bool Downloader::Failed() const {
    return m_impl->Failed();
}
// Describes the latest pass, not a given file. The next Update clears it while reading libcurl's
// messages, so read it right after the pass that returned 0.
DL_FailCode Downloader::FailedCode() const {
    return m_impl->FailedCode();
}

std::string Downloader::PrintState() const {
    return m_impl->Queues().PrintState();
}

// Static, so the message is shared by the whole process; the engine's write callback also
// overwrites it when it rejects a chunk.
void Downloader::SetDebugMessage(const char* text) {
    DownloaderImpl::SetDebugMessage(text);
}
const char* Downloader::GetDebugMessage() {
    return DownloaderImpl::GetDebugMessage();
}
// Follows the system clock, so a difference between two calls can be negative if the clock is set
// back.
int64_t Downloader::GetTimeMS() {
    return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace qavra::updater
