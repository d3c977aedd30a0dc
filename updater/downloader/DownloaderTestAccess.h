#pragma once
#include <deque>
#include <list>
#include <memory>

#include "downloader/Downloader.h"
#include "downloader/DownloaderImpl.h"

namespace qavra::updater {

// What the downloader's tests and its bench see of the engine behind a Downloader: its queue
// operations, its lists and the figures it steers by. Not for the launcher or the patcher.
struct DownloaderTestAccess {
    static DownloaderImpl& engine(Downloader& dl) { return *dl.m_impl; }
    static std::deque<PendingFile>& pending(Downloader& dl) { return dl.m_impl->m_filesPending; }
    static std::list<std::unique_ptr<CurrentFile>>& current(Downloader& dl) { return dl.m_impl->m_filesCurrent; }
    static std::deque<CompletedFile>& completed(Downloader& dl) { return dl.m_impl->m_filesCompleted; }
    static std::atomic<uint64_t>& publishedWritten(Downloader& dl) { return dl.m_impl->m_published.curWritten; }
    static unsigned maxConcurrent(const Downloader& dl) { return dl.m_impl->maxConcurrent; }
    static float bestRate(const Downloader& dl) { return dl.m_impl->m_bestRate; }
    static int lastConnectCode(const Downloader& dl) { return dl.m_impl->m_lastConnectCode; }
    static void setConnected(Downloader& dl, bool connected) { dl.m_impl->m_connected = connected; }
};

}  // namespace qavra::updater
