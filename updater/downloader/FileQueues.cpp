// The queues of pending, running and completed files: queuing and joining by name, the moves
// between the queues that keep the name index and the byte counts right, and the publish.
#include "downloader/FileQueues.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "downloader/FileHelpers.h"
#include "log/Log.h"

namespace qavra::updater {

namespace {

// Moves file requests through three lists while m_names counts how many entries each name has in
// them, so a lookup can skip a list that lacks the name. A request enters through Queue, is taken
// by TakePending, runs from PushCurrent to TakeCurrent, and ends in PushCompleted or returns
// through PushPending. A list and its count must change together. The byte totals are moved by
// separate calls, and the moves between queues do not publish, so the caller does that afterwards.
uint64_t counted(uint64_t length) {
    return length == 0 ? 1 : length;
}

}  // namespace

const FileQueues::Standing* FileQueues::standing(const std::string& name) const {
    auto named = m_names.find(name);
    return named == m_names.end() ? nullptr : &named->second;
}

// The member pointer picks which of the three counts changes. An entry is made on first use and
// erased once all three are zero, so references to it must not be kept across this call.
void FileQueues::count(const std::string& name, int32_t Standing::*queue, int delta) {
    auto named = m_names.try_emplace(name).first;
    named->second.*queue += delta;
    if (named->second.empty()) m_names.erase(named);
}

int FileQueues::pendingIndex(const Standing& s, const std::string& name) const {
    if (s.pending <= 0) return -1;
    for (size_t i = 0; i < m_filesPending.size(); ++i)
        if (m_filesPending[i].name == name) return static_cast<int>(i);
    return -1;
}

CurrentFile* FileQueues::currentOf(const Standing& s, const std::string& name) const {
    if (s.current <= 0) return nullptr;
    for (const auto& current : m_filesCurrent)
        if (current->request.name == name) return current.get();
    return nullptr;
}

// PushCompleted numbers records in rising order and erasing keeps that order, so a binary search
// works. With sequence numbers 0, 2, 5 and firstCompleted 2, the result is index 1. Any erase can
// make the index stale.
int FileQueues::completedIndex(const Standing& s) const {
    if (s.completed == 0) return -1;
    const uint64_t first = s.firstCompleted;
    auto at = std::lower_bound(m_filesCompleted.begin(), m_filesCompleted.end(), first,
                               [](const CompletedFile& c, uint64_t seq) { return c.seq < seq; });
    if (at == m_filesCompleted.end() || at->seq != first) return -1;
    return static_cast<int>(at - m_filesCompleted.begin());
}

// The test sees the count before the decrement: 2 becomes 1 and the record stays, while 1 becomes
// 0 and the record is erased. An emptied name entry is left in m_names for the caller to handle.
void FileQueues::dropReference(size_t index, Standing& s) {
    if (m_filesCompleted[index].refCount-- > 1) return;
    eraseRecord(index, s);
}

void FileQueues::eraseRecord(size_t index, Standing& s) {
    const CompletedFile& record = m_filesCompleted[index];
    // The successor must be found before the erase below, which ends the life of record. When a
    // later record of the name is erased instead, firstCompleted stays as it is.
    if (--s.completed > 0 && record.seq == s.firstCompleted) {
        // The name's next record, later in the queue. Only records put there past Download share
        // a name, so this is no search of a release's files.
        for (size_t i = index + 1; i < m_filesCompleted.size(); ++i) {
            if (m_filesCompleted[i].name == record.name) {
                s.firstCompleted = m_filesCompleted[i].seq;
                break;
            }
        }
    }
    m_filesCompleted.erase(m_filesCompleted.begin() + static_cast<std::ptrdiff_t>(index));
}

void FileQueues::Queue(FileRequest request, bool renewFailed) {
    const std::string& name = request.name;
    // A fresh name has nothing to join, so the searches are skipped. The reference s is used down
    // to the end, so nothing in between may erase this entry from m_names.
    auto [named, fresh] = m_names.try_emplace(name);
    Standing& s = named->second;
    if (!fresh) {
        int done = completedIndex(s);
        if (renewFailed && done >= 0 && !m_filesCompleted[static_cast<size_t>(done)].success) {
            LogText(FormatLogText("Downloader::ForgetCompleted path=%s", name.c_str()));
            // dropReference keeps the name entry even when it becomes empty, which EraseCompleted
            // would not, so s stays valid for the code below.
            dropReference(static_cast<size_t>(done), s);
            // Looked up again because the record may be gone. If two requests held it, it remains
            // with one reference and this request joins it below, bringing the count back to 2; if
            // one did, the file can be queued anew.
            done = completedIndex(s);
        }
        if (int pending = pendingIndex(s, name); pending >= 0) {
            m_filesPending[static_cast<size_t>(pending)].Join(request);
            return;
        }
        if (CurrentFile* current = currentOf(s, name)) {
            current->request.Join(request);
            return;
        }
        if (done >= 0) {
            // Nothing is fetched again, whether the record is a success or not.
            CompletedFile& record = m_filesCompleted[static_cast<size_t>(done)];
            // The callbacks run inside this call, and record is read and counted after them, so it
            // must stay in the queue until they return.
            for (auto progress : request.progressCallbacks)
                if (progress) progress(name, 0);
            for (const auto& onDone : request.callbacks)
                if (onDone) onDone(ForwardSlashes(record.localPath + name).c_str());
            ++record.refCount;
            return;
        }
    }
    ++s.pending;
    // The length is added only for a new entry, so joined requests do not count the same file
    // twice. It is read before the request is moved away.
    addRemaining(request.length);
    m_filesPending.push_back(std::move(request));
}

// Entries whose notBefore lies ahead are passed over, so a waiting retry does not hold up the ones
// behind it. A time equal to now is due.
size_t FileQueues::FirstDue(std::chrono::steady_clock::time_point now) const {
    size_t index = 0;
    while (index < m_filesPending.size() && m_filesPending[index].notBefore > now) ++index;
    return index;
}

FileRequest FileQueues::TakePending(size_t index) {
    FileRequest request = std::move(m_filesPending[index]);
    m_filesPending.erase(m_filesPending.begin() + static_cast<std::ptrdiff_t>(index));
    // The name is read from the moved-out request, since the queue's element no longer exists. The
    // remaining bytes stay as they were, so PutBackPending and PushPending need not add them
    // again.
    count(request.name, &Standing::pending, -1);
    return request;
}

void FileQueues::PutBackPending(size_t index, FileRequest request) {
    count(request.name, &Standing::pending, +1);
    m_filesPending.insert(m_filesPending.begin() + static_cast<std::ptrdiff_t>(index), std::move(request));
}

void FileQueues::PushPending(FileRequest request) {
    count(request.name, &Standing::pending, +1);
    m_filesPending.push_back(std::move(request));
}

void FileQueues::PushCurrent(std::unique_ptr<CurrentFile> file) {
    count(file->request.name, &Standing::current, +1);
    m_filesCurrent.push_back(std::move(file));
}

// The caller becomes the sole owner, and dropping the result destroys the transfer. The iterator
// must point at an element, not at end(), and is invalid afterwards.
std::unique_ptr<CurrentFile> FileQueues::TakeCurrent(Running::iterator it) {
    std::unique_ptr<CurrentFile> file = std::move(*it);
    m_filesCurrent.erase(it);
    count(file->request.name, &Standing::current, -1);
    return file;
}

void FileQueues::DropRunning() {
    while (!m_filesCurrent.empty()) TakeCurrent(m_filesCurrent.begin());
}

void FileQueues::PushCompleted(CompletedFile file) {
    file.seq = m_nextCompletedSeq++;
    Standing& s = m_names[file.name];
    // Only the first record sets firstCompleted; a later one of the same name raises the count but
    // does not replace it as the name's record.
    if (s.completed++ == 0) s.firstCompleted = file.seq;
    m_filesCompleted.push_back(std::move(file));
}

// Removes the record whatever its reference count, and unlike dropReference also clears the name
// entry when nothing else uses it.
void FileQueues::EraseCompleted(size_t index) {
    auto named = m_names.find(m_filesCompleted[index].name);
    if (named == m_names.end()) {
        m_filesCompleted.erase(m_filesCompleted.begin() + static_cast<std::ptrdiff_t>(index));
        return;
    }
    eraseRecord(index, named->second);
    if (named->second.empty()) m_names.erase(named);
}

int FileQueues::GetPendingFileByName(const std::string& name) const {
    const Standing* s = standing(name);
    return s ? pendingIndex(*s, name) : -1;
}

int FileQueues::GetCompletedFileByName(const std::string& name) const {
    const Standing* s = standing(name);
    return s ? completedIndex(*s) : -1;
}

const CompletedFile* FileQueues::FirstCompleted(const std::string& name) const {
    const int i = GetCompletedFileByName(name);
    return i < 0 ? nullptr : &m_filesCompleted[static_cast<size_t>(i)];
}

CurrentFile* FileQueues::GetCurrentByFile(FILE* file) const {
    for (const auto& current : m_filesCurrent)
        if (current->file == file) return current.get();
    return nullptr;
}

FileQueues::Running::iterator FileQueues::GetCurrentByHandle(void* easyHandle) {
    return std::find_if(m_filesCurrent.begin(), m_filesCurrent.end(),
                        [easyHandle](const auto& c) { return c->easyHandle == easyHandle; });
}

bool FileQueues::AllCompletedSucceeded() const {
    // A name's first record decides; a failed record counts only when it is that first one, so
    // a run of successes needs no search by name.
    for (size_t i = 0; i < m_filesCompleted.size(); ++i) {
        const CompletedFile& c = m_filesCompleted[i];
        // A success followed by a failure of the same name passes; a failure followed by a success
        // does not. An empty queue gives true.
        if (!c.success && GetCompletedFileByName(c.name) == static_cast<int>(i)) return false;
    }
    return true;
}

// Each name is searched for inside text, not the reverse, so one text can reach several files.
// Matching entries are detached but stay in their queues.
void FileQueues::CancelDownload(const char* text) {
    for (auto& current : m_filesCurrent)
        if (std::strstr(text, current->request.name.c_str())) current->request.Detach();
    for (auto& pending : m_filesPending)
        if (std::strstr(text, pending.name.c_str())) pending.Detach();
}

void FileQueues::ForgetCompleted(const std::string& name) {
    LogText(FormatLogText("Downloader::ForgetCompleted path=%s", name.c_str()));
    auto named = m_names.find(name);
    if (named == m_names.end()) return;
    const int i = completedIndex(named->second);
    if (i < 0) return;
    dropReference(static_cast<size_t>(i), named->second);
    if (named->second.empty()) m_names.erase(named);
    publish();
}

void FileQueues::ForgetCompletedWorkout(const std::string& fileName) {
    for (size_t i = 0; i < m_filesCompleted.size(); ++i) {
        std::string folder, file;
        HStringUtil::SplitFilename(m_filesCompleted[i].name, folder, file);
        if (file == fileName) {
            // One reference is dropped from the first record whose name matches without its
            // folder. The loop ends here because an erase shifts the indices.
            if (m_filesCompleted[i].refCount-- <= 1) EraseCompleted(i);
            publish();
            return;
        }
    }
}

// Reference counts are ignored. Going from the back removes a name's later records before its
// first, so eraseRecord never has to search for a successor.
void FileQueues::ForgetAllCompleted() {
    LogText(FormatLogText("Downloader::ForgetAllCompleted m_filesCompleted.size=%d",
                          static_cast<int>(m_filesCompleted.size())));
    while (!m_filesCompleted.empty()) EraseCompleted(m_filesCompleted.size() - 1);
    m_bytesCompleted = 0;
    publish();
}

void FileQueues::addRemaining(uint64_t length) {
    m_bytesRemaining += counted(length);
}

void FileQueues::moveToCompleted(uint64_t length) {
    // The cap keeps the unsigned total from wrapping: with 100 bytes remaining, a length of 150
    // moves 100. Both totals change by the same amount, and a length of 0 moves 1, matching
    // addRemaining.
    uint64_t n = std::min(counted(length), m_bytesRemaining);
    m_bytesRemaining -= n;
    m_bytesCompleted += n;
}

void FileQueues::moveToRemaining(uint64_t length) {
    uint64_t n = std::min(counted(length), m_bytesCompleted);
    m_bytesCompleted -= n;
    m_bytesRemaining += n;
}

uint64_t FileQueues::BytesDone() const {
    uint64_t bytes = m_bytesCompleted;
    for (const auto& current : m_filesCurrent) bytes += current->written;
    return bytes;
}

// The written sum is recomputed from the running transfers and replaces what NoteWritten added
// since the last publish. Relaxed stores keep each figure whole but not the set, so a reader may
// see figures from two publishes.
void FileQueues::publish() {
    uint64_t length = 0, written = 0;
    for (const auto& current : m_filesCurrent) {
        length += current->request.length;
        written += current->written;
    }
    m_published.bytesRemaining_.store(m_bytesRemaining, std::memory_order_relaxed);
    m_published.bytesCompleted_.store(m_bytesCompleted, std::memory_order_relaxed);
    m_published.curLength_.store(length, std::memory_order_relaxed);
    m_published.curWritten_.store(written, std::memory_order_relaxed);
    m_published.pending_.store(static_cast<int>(m_filesPending.size()), std::memory_order_relaxed);
    m_published.current_.store(static_cast<int>(m_filesCurrent.size()), std::memory_order_relaxed);
    m_published.completed_.store(static_cast<int>(m_filesCompleted.size()), std::memory_order_relaxed);
    // A string cannot be stored atomically, so the name has a mutex. It is that of the transfer
    // that has been running longest, as new ones join at the back.
    std::lock_guard lock(m_published.nameMutex_);
    m_published.curName_ = m_filesCurrent.empty() ? std::string() : m_filesCurrent.front()->request.name;
}

std::string FileQueues::PrintState() const {
    std::string out = "m_filesPending: <";
    const char* sep = "";
    // std::exchange yields the empty separator for the first name and a comma for later ones, so
    // no comma leads or trails.
    for (const auto& p : m_filesPending) out += std::exchange(sep, ", ") + p.name;
    out += "> m_filesCurrent: <";
    sep = "";
    for (const auto& c : m_filesCurrent) out += std::exchange(sep, ", ") + c->request.name;
    out += "> m_filesCompleted: <";
    sep = "";
    for (const auto& c : m_filesCompleted) out += std::exchange(sep, ", ") + c.name;
    return out + ">";
}

}  // namespace qavra::updater
