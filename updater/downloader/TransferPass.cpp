// The engine's transfer pass: libcurl moves the data, the finished transfers are collected (done
// or stalled) and judged, each is completed or retried, the parallel limit adapts, and queued
// files start up to it.
#include <chrono>
#include <ctime>
#include <thread>

#include "downloader/DownloadLogHints.h"
#include "downloader/DownloaderImpl.h"
#include "downloader/DownloaderSettings.h"
#include "downloader/FileHelpers.h"
#include "downloader/TargetFile.h"
#include "downloader/Verdict.h"
#include "log/Log.h"

namespace qavra::updater {

namespace {

int64_t nowMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

int DownloaderImpl::Update() {
    if (!m_connected) {
        SetFailed(DL_FAIL_NOT_CONNECTED, 0, -1, 0, DL_OP_NONE);
        return 0;
    }
    perform();
    const size_t ran = m_queues.current().size();
    Finished finished;
    collectDone(finished);
    collectStalled(finished);
    m_queues.publish();
    if (!settleFinished(finished)) return 0;
    adaptParallelism(ran);
    const size_t runningBefore = m_queues.current().size();
    const bool started = startTransfers();
    m_queues.publish();
    if (!started) return 0;
    // New transfers send their requests now rather than one polling interval later.
    if (m_queues.current().size() != runningBefore) perform();
    return static_cast<int>(m_queues.pending().size() + m_queues.current().size());
}

void DownloaderImpl::perform() {
    do {
        m_lastMultiCode = curl_multi_perform(m_multiHandle, &m_runningHandles);
    } while (m_lastMultiCode == CURLM_CALL_MULTI_PERFORM);
}

// libcurl's messages: the failure record is cleared at every turn, so after a pass it tells of
// that pass alone.
void DownloaderImpl::collectDone(Finished& finished) {
    int waiting = 0;
    do {
        ClearFailedCode();
        CURLMsg* msg = curl_multi_info_read(m_multiHandle, &waiting);
        if (!msg) break;
        if (msg->msg == CURLMSG_DONE) takeDone(msg->easy_handle, msg->data.result, finished);
    } while (waiting > 0);
}

void DownloaderImpl::takeDone(CURL* handle, CURLcode e, Finished& finished) {
    const auto it = m_queues.GetCurrentByHandle(handle);
    if (it == m_queues.current().end()) return;
    std::unique_ptr<CurrentFile> t = m_queues.TakeCurrent(it);
    m_queues.moveToCompleted(t->request.length);
    if (e == CURLE_OK) {
        t->Finish(m_readBack);
    } else {
        const long status = t->HttpStatus();
        t->EndedInError(e);
        SetFailed(e, e == CURLE_HTTP_RETURNED_ERROR ? static_cast<int>(status) : 0, -1, 0, DL_OP_NONE);
        LogText(FormatLogText("\nDownloader: ERROR: \"%s\" failed with 'CURLcode'=%d, HTTP response code=%ld!%s\n\n",
                              t->request.name.c_str(), static_cast<int>(e), status, GetCurlErrorLogHint(e)));
        if (e == CURLE_HTTP_RETURNED_ERROR) {
            ClearFailedCode();
        } else {
            for (auto progress : t->request.progressCallbacks)
                if (progress) progress(t->request.name, e);
        }
    }
    finished.push_back(std::move(t));
}

void DownloaderImpl::collectStalled(Finished& finished) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const auto steadyNow = std::chrono::steady_clock::now();
    auto& running = m_queues.current();
    for (auto it = running.begin(); it != running.end();) {
        if ((*it)->Stalled(now, steadyNow)) {
            (*it)->timedOut = true;
            finished.push_back(m_queues.TakeCurrent(it++));
        } else {
            ++it;
        }
    }
}

// Each finished transfer in turn: judged, then completed or retried. False when one failed for
// good or one failed on HTTP at its last attempt, which ends the pass.
bool DownloaderImpl::settleFinished(Finished& finished) {
    const int maxRetries = GetDownloaderSettings().maxRetries;
    bool httpTerminal = false;
    long httpTerminalStatus = 0;
    for (auto& t : finished) {
        m_lastMultiCode = t->LeaveMulti();
        const long status = t->HttpStatus();
        const Verdict verdict = Judge(*t, status, m_lastMultiCode, maxRetries);
        if (verdict.kind == Verdict::ABANDON) {
            SetFailed(verdict.code, 0, -1, 0, DL_OP_NONE);
            // This one and those after it go without a record or a callback.
            finished.clear();
            m_queues.publish();
            return false;
        }
        if (verdict.httpTerminal && !httpTerminal) {
            httpTerminal = true;
            httpTerminalStatus = status;
        }
        if (verdict.kind == Verdict::RETRY) {
            retry(std::move(t), verdict);
        } else {
            complete(std::move(t), verdict);
        }
    }
    if (httpTerminal) {
        SetFailed(CURLE_HTTP_RETURNED_ERROR, static_cast<int>(httpTerminalStatus), -1, 0, DL_OP_NONE);
        m_queues.publish();
        return false;
    }
    return true;
}

void DownloaderImpl::retry(std::unique_ptr<CurrentFile> t, const Verdict& verdict) {
    const DownloaderSettings& settings = GetDownloaderSettings();
    LogText(FormatLogText("Downloader: Attempting to try again downloading \"%s\" \n", t->request.name.c_str()));
    if (!verdict.afterHttpFailure) std::this_thread::sleep_for(settings.retryWait);
    FileRequest again = std::move(t->request);
    again.notBefore = verdict.afterHttpFailure ? std::chrono::steady_clock::now() + settings.retryWait
                                               : std::chrono::steady_clock::time_point{};
    // A done message moved the length to completed; a stall never did.
    if (!t->timedOut) m_queues.moveToRemaining(again.length);
    m_queues.PushPending(std::move(again));
    t.reset();
    m_queues.publish();
}

void DownloaderImpl::complete(std::unique_ptr<CurrentFile> t, const Verdict& verdict) {
    const std::string local = t->local;
    const FileRequest done = std::move(t->request);
    t.reset();
    m_queues.PushCompleted(CompletedFile{done.name, done.localPath, verdict.success, 1, verdict.code, verdict.subcode});
    LogText(FormatLogText("Downloader::Update m_filesCompleted.push_back path=%s success=%d", local.c_str(),
                          verdict.success ? 1 : 0));
    m_queues.publish();
    for (auto progress : done.progressCallbacks)
        if (progress) progress(done.name, verdict.code);
    // Completion callbacks run once, when the file is final, success or not.
    for (auto& callback : done.callbacks)
        if (callback) callback(local.c_str());
}

void DownloaderImpl::adaptParallelism(size_t ran) {
    const DownloaderSettings& settings = GetDownloaderSettings();
    // Full load is every transfer the limit allows running when the pass began: those that ended in
    // it ran too. Counted after they left, a pass that ends any would never be sampled, and small
    // files, which end in nearly every pass, would keep the limit where it started.
    if (maxConcurrent >= settings.maxConcurrent || ran != maxConcurrent) return;
    int64_t now = nowMilliseconds();
    uint64_t bytes = m_queues.BytesDone();
    if (m_lastSampleTime == 0) {
        m_lastSampleTime = now;
        m_lastSampleBytes = bytes;
        return;
    }
    if (now - m_lastSampleTime < settings.sampleMilliseconds) return;
    // A transfer that restarted (a retry, a stall) took its bytes out of the count: what fell is no
    // rate, and taken as one it would wrap round to a best that no later sample could beat.
    if (bytes < m_lastSampleBytes) {
        m_lastSampleTime = now;
        m_lastSampleBytes = bytes;
        return;
    }
    float rate = static_cast<float>(bytes - m_lastSampleBytes) / static_cast<float>(now - m_lastSampleTime);
    if (rate > m_bestRate) {
        m_bestRate = rate;
        ++maxConcurrent;
    }
    m_lastSampleTime = now;
    m_lastSampleBytes = bytes;
}

// Starts the first request that may start, in queue order, while the limit leaves room. False
// when a start failed, which ends the pass.
bool DownloaderImpl::startTransfers() {
    while (m_queues.current().size() < maxConcurrent) {
        const size_t index = m_queues.FirstDue(std::chrono::steady_clock::now());
        if (index == m_queues.pending().size()) break;
        ClearFailedCode();
        if (!start(index)) return false;
    }
    return true;
}

bool DownloaderImpl::start(size_t index) {
    FileRequest request = m_queues.TakePending(index);
    if (!request.nameInside) return refuseName(std::move(request));
    auto t = std::make_unique<CurrentFile>(std::move(request));
    if (!EnsurePath(t->local)) return failStart(index, std::move(t), DL_FAIL_FILE_SYSTEM);
    LogText(FormatLogText("Downloader::Update() local path = %s\n", t->local.c_str()));
    const CurrentFile::Options options{t->request.Address(m_paths.serverRelPath), &DownloaderImpl::CurlWriteData,
                                       m_curlErrorStr};
    switch (t->Open(options, m_lastCurlCode)) {
        case CurrentFile::Opened::OPENED:
            break;
        case CurrentFile::Opened::ACCESS_REFUSED:
            putBack(index, std::move(t));
            QuitForRefusedAccess();
            // Only a test's bridge returns here: the pass ends as a file-system failure.
            SetFailed(DL_FAIL_FILE_SYSTEM, 0, -1, 0, DL_OP_NONE);
            return false;
        case CurrentFile::Opened::OPTION_FAILED:
            return failStart(index, std::move(t), DL_FAIL_CURL_OPTION);
    }
    m_lastMultiCode = t->JoinMulti(m_multiHandle);
    if (m_lastMultiCode != CURLM_OK) return failStart(index, std::move(t), DL_FAIL_MULTI_ADD);
    m_queues.PushCurrent(std::move(t));
    return true;
}

// A name that would leave the download folder is a manifest defect: nothing is written, the
// file fails and the pass ends.
bool DownloaderImpl::refuseName(FileRequest refused) {
    m_queues.moveToCompleted(refused.length);
    m_queues.PushCompleted(CompletedFile{refused.name, refused.localPath, false, 1, DL_FAIL_XML, 0});
    LogText(FormatLogText("\nDownloader: ERROR: refusing to download \"%s\": the name leaves the download folder!\n\n",
                          refused.name.c_str()));
    SetFailed(DL_FAIL_XML, 0, -1, 0, DL_OP_NONE);
    m_queues.publish();
    for (auto progress : refused.progressCallbacks)
        if (progress) progress(refused.name, DL_FAIL_XML);
    return false;
}

// The transfer that could not start is let go; its request stays where it was in the queue.
void DownloaderImpl::putBack(size_t index, std::unique_ptr<CurrentFile> t) {
    m_queues.PutBackPending(index, std::move(t->request));
}

// A start failed: the pass ends with `code`.
bool DownloaderImpl::failStart(size_t index, std::unique_ptr<CurrentFile> t, int32_t code) {
    putBack(index, std::move(t));
    SetFailed(code, 0, -1, 0, DL_OP_NONE);
    return false;
}

void DownloaderImpl::Wait(int maxMilliseconds) {
    if (maxMilliseconds <= 0) return;
    // With no transfer running libcurl has nothing to watch and sleeps the whole time, as the
    // pause did before; otherwise a finished response ends the pause at once.
    if (curl_multi_poll(m_multiHandle, nullptr, 0, maxMilliseconds, nullptr) != CURLM_OK)
        std::this_thread::sleep_for(std::chrono::milliseconds(maxMilliseconds));
}

}  // namespace qavra::updater
