// The engine's life and what the front asks of it: requests queued and forgotten with the figures
// published after each, the failure record, and the folders above a target.
#include "downloader/DownloaderImpl.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "curl/CurlSetup.h"
#include "downloader/DownloaderSettings.h"
#include "log/Log.h"

namespace qavra::updater {

DownloaderImpl* DownloaderImpl::m_instance = nullptr;
char DownloaderImpl::m_curlErrorStr[256];

DownloaderImpl::DownloaderImpl() : maxConcurrent(GetDownloaderSettings().initialConcurrent) {
    m_curlErrorStr[0] = '\0';
    m_lastCurlCode = InitializeCurlGlobal();
    m_probeHandle = CreateCurlEasyHandle();
    m_multiHandle = CreateCurlMultiHandle();
    // Small files multiplexed over HTTP/2 spread over connections of this many streams each.
    if (m_multiHandle) curl_multi_setopt(m_multiHandle, CURLMOPT_MAX_CONCURRENT_STREAMS, kStreamsPerConnection);
    m_instance = this;
}

DownloaderImpl::~DownloaderImpl() {
    if (m_instance == this) m_instance = nullptr;
    // Each leaves the multi handle before it is cleaned up.
    m_queues.DropRunning();
    if (m_probeHandle) curl_easy_cleanup(m_probeHandle);
    if (m_multiHandle) curl_multi_cleanup(m_multiHandle);
    curl_global_cleanup();
}

void DownloaderImpl::Queue(FileRequest request, bool renewFailed) {
    request.serverURL = m_paths.serverURLPath;
    request.localPath = m_paths.localPath;
    m_queues.Queue(std::move(request), renewFailed);
    m_queues.publish();
}

void DownloaderImpl::CancelDownload(const char* text) {
    m_queues.CancelDownload(text);
}

void DownloaderImpl::ForgetCompleted(const std::string& name) {
    m_queues.ForgetCompleted(name);
}

void DownloaderImpl::ForgetCompletedWorkout(const std::string& fileName) {
    m_queues.ForgetCompletedWorkout(fileName);
}

void DownloaderImpl::ForgetAllCompleted() {
    m_queues.ForgetAllCompleted();
}

void DownloaderImpl::SetFailed(int32_t code, int subcode, int osError, uint32_t win32Error, uint32_t operation) {
    m_failed = true;
    m_failCode = DL_FailCode{code, subcode, osError, win32Error, operation};
}

void DownloaderImpl::ClearFailedCode() {
    m_failed = false;
    m_failCode = DL_FailCode::Cleared();
}

bool DownloaderImpl::EnsurePath(const std::string& path) {
    if (path.empty()) return true;
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (parent.empty()) return true;
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
        LogText(FormatLogText("Downloader::EnsurePath: Failed to create directory \"%s\". Error code: %d (%s). \n",
                              parent.generic_string().c_str(), ec.value(), ec.message().c_str()));
        SetFailed(DL_FAIL_DOWNLOAD_DIR, 6, ec.value(), 0, DL_OP_MAKE_DIRECTORY);
        return false;
    }
    return true;
}

}  // namespace qavra::updater
