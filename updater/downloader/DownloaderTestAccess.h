#pragma once
// The one door of the downloader's tests and its bench into the engine behind a Downloader.
#include <deque>
#include <list>
#include <memory>

#include "downloader/Downloader.h"
#include "downloader/DownloaderImpl.h"

namespace qavra::updater {

// What the downloader's tests and its bench see of the engine behind a Downloader: its queues,
// their lists and the figures it steers by. Not for the launcher or the patcher.
struct DownloaderTestAccess {
    static FileQueues& queues(Downloader& dl) { return dl.m_impl->m_queues; }
    static std::deque<FileRequest>& pending(Downloader& dl) { return queues(dl).m_filesPending; }
    static FileQueues::Running& current(Downloader& dl) { return queues(dl).m_filesCurrent; }
    static std::deque<CompletedFile>& completed(Downloader& dl) { return queues(dl).m_filesCompleted; }
    static unsigned maxConcurrent(const Downloader& dl) { return dl.m_impl->maxConcurrent; }
    static float bestRate(const Downloader& dl) { return dl.m_impl->m_bestRate; }
    static int lastConnectCode(const Downloader& dl) { return dl.m_impl->m_lastConnectCode; }
    static void setConnected(Downloader& dl, bool connected) { dl.m_impl->m_connected = connected; }
};

}  // namespace qavra::updater
