// libcurl's write callback: refuses what is no file's content, hands each chunk to the transfer
// that owns the target, and keeps the callback's last diagnostic.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "downloader/DownloaderImpl.h"

namespace qavra::updater {

char DownloaderImpl::m_debugMessage[2048];
DownloaderImpl::ChunkNote DownloaderImpl::m_chunkNote;
bool DownloaderImpl::m_chunkNotePending = false;

namespace {

size_t refuse(const char* why) {
    DownloaderImpl::SetDebugMessage(why);
    return 0;
}

// An error page served with status 200: "<html>" with "404 Not Found" in its first 50 bytes.
bool isErrorPage(const unsigned char* bytes, size_t n) {
    if (n <= 5 || std::memcmp(bytes, "<html>", 6) != 0) return false;
    std::string_view head(reinterpret_cast<const char*>(bytes), std::min<size_t>(n, 50));
    return head.find("404 Not Found") != std::string_view::npos;
}

size_t refuseWrite(size_t n, size_t written) {
    char debug[1024];
    std::snprintf(debug, sizeof debug,
                  "Downloader::CurlWriteData(): ERROR: \"fwrite\" returned incorrect written bytes! passed=%d, "
                  "written=%d\n",
                  static_cast<int>(n), static_cast<int>(written));
    return refuse(debug);
}

}  // namespace

size_t DownloaderImpl::CurlWriteData(void* buffer, size_t size, size_t count, FILE* file) {
    // A target that could not be opened: the transfer fails at its first bytes.
    if (!buffer || !file) return refuse("Downloader::CurlWriteData(): buffer/file is null\n");
    const size_t n = size * count;
    const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
    int32_t first = 0;
    std::memcpy(&first, bytes, std::min<size_t>(n, sizeof first));
    m_chunkNote = ChunkNote{first, static_cast<int>(size), static_cast<int>(count), reinterpret_cast<long>(file)};
    m_chunkNotePending = true;
    if (isErrorPage(bytes, n))
        return refuse("Downloader::CurlWriteData(): ERROR: \"404 Not Found\" sent to file write callback!\n");

    DownloaderImpl* engine = m_instance;
    CurrentFile* owner = engine ? engine->m_queues.GetCurrentByFile(file) : nullptr;
    if (!owner) {
        const size_t written = std::fwrite(buffer, 1, n, file);
        return written == n ? n : refuseWrite(n, written);
    }
    size_t written = 0;
    switch (owner->Write(buffer, n, engine->m_readBack, &written)) {
        case CurrentFile::Wrote::TAKEN:
            engine->m_queues.NoteWritten(n);
            return n;
        case CurrentFile::Wrote::OVER_LENGTH:
            return refuse("Downloader::CurlWriteData(): ERROR: the server sent more than the file may hold!\n");
        case CurrentFile::Wrote::WRITE_FAILED:
            break;
    }
    return refuseWrite(n, written);
}

void DownloaderImpl::SetDebugMessage(const char* text) {
    m_chunkNotePending = false;
    std::snprintf(m_debugMessage, sizeof m_debugMessage, "%s", text);
}

const char* DownloaderImpl::GetDebugMessage() {
    if (m_chunkNotePending) {
        // Cut where the callback's own 1,024-byte buffer would have cut it.
        std::snprintf(m_debugMessage, 1024,
                      "Downloader::CurlWriteData(): 1st of buffer=%d, size=%d, count=%d, file=%ld\n", m_chunkNote.first,
                      m_chunkNote.size, m_chunkNote.count, m_chunkNote.file);
        m_chunkNotePending = false;
    }
    return m_debugMessage;
}

}  // namespace qavra::updater
