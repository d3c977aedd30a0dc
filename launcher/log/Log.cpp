#include "Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_logMutex;
// Set once the log file has been opened successfully in this run; until then every entry
// rotates the old copies, so a run whose first opens fail still starts a fresh file.
bool logFileOpened = false;

constexpr size_t kLineSize = 1024;
constexpr size_t kPathSize = 248;

// Paths longer than the buffer are cut, as every fixed buffer of the log writer is.
__attribute__((format(printf, 3, 4))) void formatPathN(char* buf, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(buf, size, format, args);
    va_end(args);
}
#define formatPath(buf, ...) formatPathN(buf, sizeof buf, __VA_ARGS__)

void ensureDirectory(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) mkdir(path, 0775);
}

void ensureFolders(const char* docs, const char* qavra, const char* logs) {
    ensureDirectory(docs);  // a fresh home may lack Documents; without it nothing could be logged
    ensureDirectory(qavra);
    ensureDirectory(logs);
}

int openForAppend(const char* path) {
    int fd;
    do {
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

void FormatLogLine(char* line, size_t size, const struct tm& local, const char* text) {
    // The line is cut at size - 1 bytes; a cut line loses the caller's line end.
    snprintf(line, size, "[%d:%02d:%02d %d-%02d-%02d] %s", local.tm_hour, local.tm_min, local.tm_sec,
             local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, text);
}

void Log(const char* text) {
    std::lock_guard lock(g_logMutex);

    char line[kLineSize];
    line[0] = '\0';
    if (text) {
        time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        FormatLogLine(line, sizeof line, local, text);
        printf("%s", line);
        fflush(stdout);
    }

    const char* home = getenv("HOME");
    if (!home) return;
    char docs[kPathSize], qavra[kPathSize], logs[kPathSize], current[kPathSize];
    formatPath(docs, "%s/Documents", home);
    formatPath(qavra, "%s/Qavra", docs);
    formatPath(logs, "%s/Logs", qavra);
    formatPath(current, "%s/Launcher_log.txt", logs);

    // Once this run has its file, an entry is one open, one write and one close: the folders
    // are looked at only when the open fails (someone removed them meanwhile).
    if (logFileOpened) {
        int fd = openForAppend(current);
        if (fd < 0 && errno == ENOENT) {
            ensureFolders(docs, qavra, logs);
            fd = openForAppend(current);
        }
        if (fd >= 0) {
            writeAll(fd, line, strlen(line));
            close(fd);
        }
        return;
    }

    ensureFolders(docs, qavra, logs);
    const char* mode = "a";
    if (!logFileOpened) {
        char from[kPathSize], to[kPathSize];
        for (int n = 9; n >= 1; --n) {
            formatPath(from, "%s/Launcher_log (old %d).txt", logs, n);
            formatPath(to, "%s/Launcher_log (old %d).txt", logs, n + 1);
            rename(from, to);
        }
        formatPath(to, "%s/Launcher_log (old %d).txt", logs, 10);
        remove(to);
        formatPath(to, "%s/Launcher_log (old %d).txt", logs, 1);
        rename(current, to);
        mode = text ? "w" : "a";
    }

    FILE* f = fopen(current, mode);
    if (!f) return;
    logFileOpened = true;
    fseek(f, 0, SEEK_END);
    fputs(line, f);
    fflush(f);
    fclose(f);
}

void Launcher_Log(const char* text) { Log(text); }

void Log_StartNewRunForTesting() {
    std::lock_guard lock(g_logMutex);
    logFileOpened = false;
}
