// The launcher log's writer: opening, rotating and appending whole entries.
#include "log/Log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

std::mutex g_logMutex;
// Set once the log file has been opened successfully in this run; until then every entry
// rotates the old copies, so a run whose first opens fail still starts a fresh file.
bool logFileOpened = false;

// Echoes the entry to standard output. A reader that went away (`QavraLauncher | head -1`) must
// not end the launcher: the broken-pipe signal is held for this thread while writing, and the
// one this write raised is taken back before it is let through.
void echoToStdout(const char* line) {
    sigset_t pipeOnly, previous, pending;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    // One this thread did not block would have been delivered already: only a blocked one waits.
    const bool alreadyPending =
        sigismember(&previous, SIGPIPE) == 1 && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    errno = 0;
    fputs(line, stdout);
    fflush(stdout);
    if (ferror(stdout)) {
        if (errno == EPIPE && !alreadyPending) {
            const struct timespec none {};
            sigtimedwait(&pipeOnly, nullptr, &none);
        }
        clearerr(stdout);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

constexpr size_t kLineSize = 1024;
constexpr size_t kPathSize = 248;

// False when the path does not fit: a cut path would name another file or folder, so the
// caller uses none.
__attribute__((format(printf, 3, 4))) bool formatPathN(char* buf, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf, size, format, args);
    va_end(args);
    return n >= 0 && static_cast<size_t>(n) < size;
}
#define formatPath(buf, ...) formatPathN(buf, sizeof buf, __VA_ARGS__)

// The paths of one HOME, built once and reused while HOME stays the same (entries of a run
// rarely see it change). Only touched under g_logMutex.
struct LogPaths {
    char home[kPathSize] = "";
    char docs[kPathSize], qavra[kPathSize], logs[kPathSize], current[kPathSize];
    bool valid = false;
};
LogPaths g_paths;

// Null when a path this entry could touch does not fit. Every one is checked before anything is
// made, renamed or written: the longest, of the old copy 10, is as long as any other or longer.
const LogPaths* pathsFor(const char* home) {
    LogPaths& p = g_paths;
    if (p.valid && strcmp(p.home, home) == 0) return &p;
    p.valid = false;
    char longest[kPathSize];
    if (!formatPath(p.home, "%s", home) || !formatPath(p.docs, "%s/Documents", home) ||
        !formatPath(p.qavra, "%s/Qavra", p.docs) || !formatPath(p.logs, "%s/Logs", p.qavra) ||
        !formatPath(p.current, "%s/Launcher_log.txt", p.logs) ||
        !formatPath(longest, "%s/Launcher_log (old %d).txt", p.logs, 10))
        return nullptr;
    p.valid = true;
    return &p;
}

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

// What "%d" (width 1) or "%02d" (width 2) prints of value.
char* putNumber(char* out, long long value, int width) {
    unsigned long long magnitude = value < 0 ? 0ull - static_cast<unsigned long long>(value) : value;
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0) *out++ = '-';
    for (int pad = width - n - (value < 0 ? 1 : 0); pad > 0; --pad) *out++ = '0';
    while (n) *out++ = digits[--n];
    return out;
}

}  // namespace

void FormatLogLine(char* line, size_t size, const struct tm& local, const char* text) {
    if (size == 0) return;
    // By hand: printf's general formatting was most of what an entry cost besides its system calls.
    char stamp[96];
    char* p = stamp;
    *p++ = '[';
    p = putNumber(p, local.tm_hour, 1);
    *p++ = ':';
    p = putNumber(p, local.tm_min, 2);
    *p++ = ':';
    p = putNumber(p, local.tm_sec, 2);
    *p++ = ' ';
    p = putNumber(p, static_cast<long long>(local.tm_year) + 1900, 1);
    *p++ = '-';
    p = putNumber(p, static_cast<long long>(local.tm_mon) + 1, 2);
    *p++ = '-';
    p = putNumber(p, local.tm_mday, 2);
    *p++ = ']';
    *p++ = ' ';
    // The line is cut at size - 1 bytes; a cut line loses the caller's line end.
    size_t used = std::min(static_cast<size_t>(p - stamp), size - 1);
    std::memcpy(line, stamp, used);
    if (text) {
        const size_t room = size - 1 - used;
        const size_t length = strnlen(text, room);
        std::memcpy(line + used, text, length);
        used += length;
    }
    line[used] = '\0';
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
        echoToStdout(line);
    }

    const char* home = getenv("HOME");
    if (!home) return;
    const LogPaths* paths = pathsFor(home);
    if (!paths) {
        printf("Log: the log folder's path below \"%s\" is longer than %zu characters; the entry is not written.\n",
               home, kPathSize - 1);
        fflush(stdout);
        return;
    }
    const char *docs = paths->docs, *qavra = paths->qavra, *logs = paths->logs, *current = paths->current;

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

void Launcher_Log(const char* text) {
    Log(text);
}

void Log_StartNewRunForTesting() {
    std::lock_guard lock(g_logMutex);
    logFileOpened = false;
}

std::string FormatLogText(const char* format, ...) {
    char text[5000];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}
