// The connectivity probe: whether the download server, or failing it a public host, answers at
// all, within a bound the launcher's main thread can wait.
#include <algorithm>
#include <chrono>

#include "downloader/DownloaderImpl.h"
#include "downloader/DownloaderSettings.h"
#include "downloader/FileHelpers.h"
#include "log/Log.h"

namespace qavra::updater {

namespace {

// The probe only asks whether an answer comes; the body is dropped.
size_t discardBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

using Clock = std::chrono::steady_clock;

long msUntil(Clock::time_point end) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
}

// One try, cut short so that it ends by `end`.
CURLcode probe(CURL* handle, const std::string& target, Clock::time_point end) {
    const DownloaderSettings& settings = GetDownloaderSettings();
    const long left = std::max(1L, msUntil(end));
    curl_easy_setopt(handle, CURLOPT_URL, target.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &discardBody);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // A host that accepts and never answers must not hang the launcher's main thread.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, std::min(settings.probeConnectTimeoutSeconds * 1000, left));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, std::min(settings.probeTimeoutSeconds * 1000, left));
    return curl_easy_perform(handle);
}

}  // namespace

bool DownloaderImpl::InternetConnected() {
    const DownloaderSettings& settings = GetDownloaderSettings();
    const bool serverSet = m_paths.serverURLPath != "REQUIRED";
    const std::string first = serverSet ? m_paths.serverURLPath : settings.publicProbeHost;
    const auto start = Clock::now();
    const auto end = start + std::chrono::milliseconds(settings.probeTotalMilliseconds);
    const long fallbackShare =
        std::min(settings.probeConnectTimeoutSeconds * 1000, settings.probeTotalMilliseconds / 3);
    const auto firstEnd = end - std::chrono::milliseconds(fallbackShare);

    CURLcode r = probe(m_probeHandle, first, firstEnd);
    if (r != CURLE_OK) {
        int attempts = 1;
        for (;;) {
            m_connected = false;
            m_lastConnectCode = r;
            if (attempts >= settings.probeAttempts || msUntil(firstEnd) <= settings.probeWaitMilliseconds) {
                LogText(FormatLogText(
                    "Downloader: InternetConnected() reached maximum number of attempts trying to ping %s. Last "
                    "received return value was %d.\n",
                    serverSet ? "our server" : settings.publicProbeHost.c_str(), static_cast<int>(r)));
                break;
            }
            OS_Sleep(settings.probeWaitMilliseconds);
            r = probe(m_probeHandle, first, firstEnd);
            ++attempts;
            if (r == CURLE_OK) break;
        }
        r = probe(m_probeHandle, settings.fallbackProbeHost, end);
        if (r != CURLE_OK) {
            m_connected = false;
            m_lastConnectCode = r;
            return false;
        }
    }
    m_connected = true;
    m_lastConnectCode = 0;
    Log("Downloader::InternetConnected() returns TRUE!");
    return true;
}

}  // namespace qavra::updater
