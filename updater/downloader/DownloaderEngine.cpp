#include "DownloaderImpl.h"

// The transfer engine arrives with the download server tests; until then a pass only reports
// what is queued.
int DownloaderImpl::Update() {
    if (!m_connected) {
        SetFailed(DL_FAIL_NOT_CONNECTED, 0, -1, 0, DL_OP_NONE);
        return 0;
    }
    return static_cast<int>(m_filesPending.size() + m_filesCurrent.size());
}
bool DownloaderImpl::InternetConnected() { return m_connected; }
bool DownloaderImpl::EnsurePath(const std::string&) { return true; }
size_t DownloaderImpl::CurlWriteData(void*, size_t, size_t, FILE*) { return 0; }
