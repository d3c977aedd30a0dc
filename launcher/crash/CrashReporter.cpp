// The crash reporter: events, stored reports, the fatal-signal handler and the sending worker.
#include "crash/CrashReporter.h"

#include <curl/curl.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/JsonFromStream.h"

namespace qavra::crash {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Fatal-signal state. Everything the handler needs is prepared beforehand in fixed buffers, so
// the handler itself only formats numbers and calls async-signal-safe functions.
namespace {

// The signals that end the process with a report, with the name and text the report gives each.
struct FatalSignal {
    int number;
    const char* name;
    const char* text;
};
// The order matters: g_previous stores the earlier handlers under the same indexes.
constexpr FatalSignal kFatalSignals[] = {
    {SIGSEGV, "SIGSEGV", "Segmentation fault"},
    {SIGBUS, "SIGBUS", "Bus error"},
    {SIGILL, "SIGILL", "Illegal instruction"},
    {SIGFPE, "SIGFPE", "Floating-point exception"},
    {SIGABRT, "SIGABRT", "Aborted"},
    {SIGTRAP, "SIGTRAP", "Trace/breakpoint trap"},
};
constexpr std::size_t kFatalSignalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];
constexpr std::size_t kPathMax = 1024;
constexpr std::size_t kScopeMax = 64 * 1024;
constexpr int kMaxAttachments = 4;

// Ends with a slash, because the handler appends the event id directly.
char g_reportsDir[kPathMax];
// Room for 32 hex digits and the terminator. The id is drawn in init, so the handler needs no
// random source.
char g_crashEventId[33];
char g_attachmentSource[kMaxAttachments][kPathMax];
char g_attachmentName[kMaxAttachments][256];
int g_attachmentCount = 0;
// Two scope buffers: the writer fills the idle one, then flips the index, so a signal always
// sees a whole scope text.
char g_scope[2][kScopeMax];
// -1 until the first scope is rendered; afterwards 0 or 1, the buffer to read.
std::atomic<int> g_scopeIndex{-1};
struct sigaction g_previous[kFatalSignalCount];
bool g_handlersInstalled = false;
// Set by the first fatal signal, so a further one skips the report and goes straight to the
// re-raise.
std::atomic<bool> g_inHandler{false};
char* g_altStack = nullptr;

// Builds text in a caller's fixed buffer without allocating. Text that does not fit is cut off and
// the result stays terminated, which needs a cap of at least 1. Setting len to 0 starts a new text
// in the same buffer.
struct SafeBuf {
    char* p;
    std::size_t cap, len = 0;
    void add(const char* s) {
        while (*s && len + 1 < cap) p[len++] = *s++;
        p[len] = '\0';
    }
    // Digits are written from the end backwards, so 0x1f is stored as 'f', '1', 'x', '0'. Sixteen
    // digits bring i down to 2, leaving exactly the two places for the prefix. Zero still gives
    // "0x0" because the loop body runs once.
    void addHex(std::uintptr_t v) {
        char tmp[2 + 16 + 1];
        int i = sizeof tmp - 1;
        tmp[i] = '\0';
        do {
            tmp[--i] = "0123456789abcdef"[v & 0xF];
            v >>= 4;
        } while (v && i > 2);
        tmp[--i] = 'x';
        tmp[--i] = '0';
        add(tmp + i);
    }
    void addDec(long long v) {
        char tmp[24];
        int i = sizeof tmp - 1;
        tmp[i] = '\0';
        bool neg = v < 0;
        // Negating in unsigned arithmetic keeps the smallest long long well defined, where a plain
        // minus would overflow.
        unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        do {
            tmp[--i] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u);
        if (neg) tmp[--i] = '-';
        add(tmp + i);
    }
};

// write may take only part of the data, so the loop goes on with the remainder. An interrupted
// call is repeated; any other failure gives up silently.
void writeAll(int fd, const char* s, std::size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        s += w;
        n -= static_cast<std::size_t>(w);
    }
}
void writeStr(int fd, const char* s) {
    writeAll(fd, s, strlen(s));
}

// The row of `sig`; one we do not handle reads as an unnamed fatal signal.
const FatalSignal& fatalSignal(int sig) {
    static constexpr FatalSignal kUnnamed{0, "SIGNAL", "Fatal signal"};
    for (const FatalSignal& s : kFatalSignals)
        if (s.number == sig) return s;
    return kUnnamed;
}

// Puts back what was installed for this one signal before ours; a signal outside the table is left
// alone.
void restorePreviousHandler(int sig) {
    for (std::size_t i = 0; i < kFatalSignalCount; ++i)
        if (kFatalSignals[i].number == sig) sigaction(sig, &g_previous[i], nullptr);
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
    if (!g_inHandler.exchange(true)) {
        char path[kPathMax + 64], tmpPath[kPathMax + 64], attDir[kPathMax + 64];
        // path first holds only the directory and id. The attachment and temporary names are
        // copied from that stem, so ".json" must be added last. For id X the names are X.att,
        // X.json.tmp and X.json.
        SafeBuf base{path, sizeof path};
        base.add(g_reportsDir);
        base.add(g_crashEventId);
        SafeBuf att{attDir, sizeof attDir};
        att.add(path);
        att.add(".att");
        SafeBuf tmp{tmpPath, sizeof tmpPath};
        tmp.add(path);
        tmp.add(".json.tmp");
        base.add(".json");

        // The log as it stands at the crash; the next start would rotate it away.
        mkdir(attDir, 0700);
        static char copyBuf[8192];
        for (int i = 0; i < g_attachmentCount; ++i) {
            char dst[kPathMax + 320];
            SafeBuf d{dst, sizeof dst};
            d.add(attDir);
            d.add("/");
            d.add(g_attachmentName[i]);
            int in = open(g_attachmentSource[i], O_RDONLY | O_CLOEXEC);
            // An attachment that cannot be opened is left out, and the report is still written.
            if (in < 0) continue;
            int out = open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (out >= 0) {
                ssize_t n;
                while ((n = read(in, copyBuf, sizeof copyBuf)) > 0) writeAll(out, copyBuf, static_cast<std::size_t>(n));
                close(out);
            }
            close(in);
        }

        int fd = open(tmpPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            static char line[512];
            SafeBuf b{line, sizeof line};
            b.add("{\"event_id\":\"");
            b.add(g_crashEventId);
            b.add("\",\"platform\":\"native\",\"level\":\"fatal\",\"timestamp\":");
            b.addDec(static_cast<long long>(time(nullptr)));
            b.add(",");
            writeStr(fd, line);
            int scope = g_scopeIndex.load();
            // The stored scope is a list of members without braces, so the comma after it is
            // needed only when it is not empty.
            if (scope >= 0 && g_scope[scope][0]) {
                writeStr(fd, g_scope[scope]);
                writeStr(fd, ",");
            }
            b.len = 0;
            b.add("\"exception\":{\"values\":[{\"type\":\"");
            b.add(fatalSignal(sig).name);
            b.add("\",\"value\":\"");
            b.add(fatalSignal(sig).text);
            // For a memory fault of these two kinds, si_addr holds the address that was accessed.
            if (info && (sig == SIGSEGV || sig == SIGBUS)) {
                b.add(" at ");
                b.addHex(reinterpret_cast<std::uintptr_t>(info->si_addr));
            }
            b.add("\",\"mechanism\":{\"type\":\"signalhandler\",\"handled\":false,\"meta\":{\"signal\":{\"number\":");
            b.addDec(sig);
            b.add(",\"name\":\"");
            b.add(fatalSignal(sig).name);
            b.add("\"}}},\"stacktrace\":{\"frames\":[");
            writeStr(fd, line);
            void* frames[64];
            int n = backtrace(frames, 64);
            // backtrace lists the innermost frame first while the report wants it last, so the
            // walk runs backwards. Index 0 is therefore written last and gets no comma.
            for (int i = n - 1; i >= 0; --i) {
                b.len = 0;
                b.add("{\"instruction_addr\":\"");
                b.addHex(reinterpret_cast<std::uintptr_t>(frames[i]));
                b.add(i > 0 ? "\"}," : "\"}");
                writeStr(fd, line);
            }
            writeStr(fd, "]}}]}}\n");
            fsync(fd);
            close(fd);
            // ListStoredReports accepts only the extension ".json", so the report becomes visible
            // with this rename, after its content has been written and synced.
            rename(tmpPath, path);
        }
    }
    // Let the process die of the signal as it would have without us.
    restorePreviousHandler(sig);
    // The signal is blocked while its handler runs, so this one stays pending and is delivered to
    // the restored handler once we return.
    raise(sig);
}

void installSignalHandlers() {
    // A second installation would save our own handler as the previous one, and the re-raise would
    // then come back to it.
    if (g_handlersInstalled) return;
    // backtrace() loads libgcc on first use, which is not safe inside a handler; do it now.
    void* warm[4];
    backtrace(warm, 4);
    constexpr std::size_t kAltStack = 64 * 1024;
    // A separate stack lets the handler run on this thread even when the thread's normal stack has
    // overflowed. It is kept after uninstalling and used again by the next installation.
    if (!g_altStack) g_altStack = new char[kAltStack];
    stack_t ss{};
    ss.ss_sp = g_altStack;
    ss.ss_size = kAltStack;
    sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_sigaction = onFatalSignal;
    // SA_SIGINFO passes the fault address to the handler; SA_ONSTACK makes it use the alternate
    // stack.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < kFatalSignalCount; ++i) sigaction(kFatalSignals[i].number, &sa, &g_previous[i]);
    g_handlersInstalled = true;
}

void uninstallSignalHandlers() {
    if (!g_handlersInstalled) return;
    for (std::size_t i = 0; i < kFatalSignalCount; ++i) sigaction(kFatalSignals[i].number, &g_previous[i], nullptr);
    g_handlersInstalled = false;
}

// Cuts the text to cap - 1 bytes and terminates it, so cap must be at least 1. A 32-digit id just
// fits a buffer of 33.
void copyInto(char* dst, std::size_t cap, const std::string& s) {
    std::size_t n = std::min(cap - 1, s.size());
    memcpy(dst, s.data(), n);
    dst[n] = '\0';
}

std::string toJson(const Json::Value& v) {
    Json::StreamWriterBuilder w;
    // No indentation keeps the text on one line, as the envelope's newline-separated headers
    // require; line breaks inside strings are escaped.
    w["indentation"] = "";
    w["emitUTF8"] = true;
    return Json::writeString(w, v);
}

std::string isoNow() {
    time_t now = time(nullptr);
    struct tm t;
    gmtime_r(&now, &t);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &t);
    return buf;
}

// A file that cannot be opened reads as an empty string.
std::string readWhole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool isLoopbackHost(const std::string& host) {
    return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

void removeReport(const fs::path& reportJson) {
    std::error_code ec;
    fs::path att = reportJson;
    att.replace_extension(".att");
    // The attachments go first: if the process stops between the two steps, the report file is
    // still listed and gets handled again, whereas an orphaned folder would not be found.
    fs::remove_all(att, ec);  // never follows links
    fs::remove(reportJson, ec);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string NewEventId() {
    std::random_device rd;
    std::string id;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        // Zero padding makes every part 8 digits wide, so four parts give exactly 32.
        snprintf(part, sizeof part, "%08x", static_cast<unsigned>(rd()));
        id += part;
    }
    return id;
}

// Splits the text after "://" at the first '@' and the first '/'. With "abc:x@host:8443/base/42/"
// the key is "abc", hostPort "host:8443", pathPrefix "/base/" and projectId "42". Nothing is
// returned when one of these parts is missing, except that the prefix may be just "/".
std::optional<Dsn> ParseDsn(const std::string& text) {
    auto schemeEnd = text.find("://");
    if (schemeEnd == std::string::npos) return std::nullopt;
    Dsn d;
    d.scheme = text.substr(0, schemeEnd);
    std::string rest = text.substr(schemeEnd + 3);
    auto at = rest.find('@');
    auto slash = rest.find('/');
    // An '@' after the first slash belongs to the path and does not mark a key.
    if (at == std::string::npos || slash == std::string::npos || at > slash) return std::nullopt;
    d.publicKey = rest.substr(0, at);
    d.publicKey = d.publicKey.substr(0, d.publicKey.find(':'));  // a legacy secret part is never sent
    d.hostPort = rest.substr(at + 1, slash - at - 1);
    std::string path = rest.substr(slash);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // The path starts with a slash, so the search succeeds. A bare "/" leaves the project id empty
    // and is refused below.
    auto last = path.rfind('/');
    d.projectId = path.substr(last + 1);
    d.pathPrefix = path.substr(0, last + 1);
    if (d.publicKey.empty() || d.hostPort.empty() || d.projectId.empty()) return std::nullopt;
    // These parts end up in the URL and in a header line, where a blank or line break would break
    // the request.
    for (char c : d.publicKey + d.hostPort + d.projectId)
        if (static_cast<unsigned char>(c) <= 0x20 || c == '"' || c == '\\') return std::nullopt;
    // An IPv6 host has colons of its own, so it is cut after the bracket: "[::1]:9000" gives
    // "[::1]".
    std::string host = d.hostPort[0] == '[' ? d.hostPort.substr(0, d.hostPort.find(']') + 1)
                                            : d.hostPort.substr(0, d.hostPort.find(':'));
    if (d.scheme == "https") return d;
    // Unencrypted http is accepted only for this same machine.
    if (d.scheme == "http" && isLoopbackHost(host)) return d;
    return std::nullopt;
}

std::string Dsn::envelopeUrl() const {
    // pathPrefix brings its own slashes at both ends: "/base/" and "42" give
    // "/base/api/42/envelope/".
    return scheme + "://" + hostPort + pathPrefix + "api/" + projectId + "/envelope/";
}

// Must not be inlined, because the loop drops entry 0 on the assumption that it is this function's
// own frame. With maxFrames 10, eleven entries are fetched and at most ten returned; values below
// 1 count as 1.
__attribute__((noinline)) std::vector<std::uintptr_t> CaptureStack(int maxFrames) {
    // One more than asked for: this function's own frame is not part of the caller's stack.
    std::vector<void*> frames(static_cast<std::size_t>(std::max(maxFrames, 1)) + 1);
    int n = backtrace(frames.data(), static_cast<int>(frames.size()));
    std::vector<std::uintptr_t> out;
    for (int i = 1; i < n; ++i) out.push_back(reinterpret_cast<std::uintptr_t>(frames[static_cast<std::size_t>(i)]));
    return out;
}

// Turns the order round so that the outermost frame comes first, as in the reports the signal
// handler writes.
Json::Value StacktraceFromAddresses(const std::vector<std::uintptr_t>& innermostFirst) {
    Json::Value frames(Json::arrayValue);
    for (auto it = innermostFirst.rbegin(); it != innermostFirst.rend(); ++it) {
        char hex[24];
        snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(*it));
        Json::Value f;
        f["instruction_addr"] = hex;
        frames.append(f);
    }
    Json::Value st;
    st["frames"] = frames;
    return st;
}

// Returns the oldest report first, with the path deciding between equal times. A missing folder
// gives an empty list.
std::vector<fs::path> ListStoredReports(const fs::path& databasePath) {
    std::vector<std::pair<fs::file_time_type, fs::path>> found;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(databasePath / "reports", ec)) {
        // A half-written "X.json.tmp" has the extension ".tmp" and is passed over.
        if (e.path().extension() != ".json" || !e.is_regular_file(ec)) continue;
        found.emplace_back(e.last_write_time(ec), e.path());
    }
    std::sort(found.begin(), found.end());
    std::vector<fs::path> out;
    for (auto& [t, p] : found) out.push_back(p);
    return out;
}

namespace {

// Claiming the full size tells curl the data was taken; a smaller number would fail the transfer.
// Without this callback curl would print the reply to standard output.
size_t discardBody(char*, size_t size, size_t n, void*) {
    return size * n;
}

// curl calls this repeatedly during a transfer, and a result other than 0 cancels it. With a null
// flag the transfer is never cancelled from here.
int abortProgress(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* abort = static_cast<const std::atomic<bool>*>(flag);
    return abort && abort->load() ? 1 : 0;
}

}  // namespace

// True means that the report is finished with and may be deleted, not that it was delivered; false
// keeps it for another try.
bool SendStoredReport(const Dsn& dsn, const fs::path& reportJson, long* httpStatus, const std::atomic<bool>* abort) {
    std::string event = readWhole(reportJson);
    Json::Value parsed;
    std::istringstream in(event);
    if (!qavra::launcher::ReadJson(Json::CharReaderBuilder(), in, parsed) || !parsed.isObject()) {
        if (httpStatus) *httpStatus = 0;
        return true;  // a broken report can never be sent; drop it
    }
    std::string eventId = parsed.get("event_id", "").asString();
    // Written anew from the parsed value, so the payload is a single line and its length matches
    // the bytes sent.
    std::string payload = toJson(parsed);

    Json::Value header;
    header["event_id"] = eventId;
    header["sent_at"] = isoNow();
    std::string envelope = toJson(header) + "\n";
    Json::Value itemHeader;
    itemHeader["type"] = "event";
    itemHeader["length"] = static_cast<Json::UInt64>(payload.size());
    envelope += toJson(itemHeader) + "\n" + payload + "\n";

    fs::path attDir = reportJson;
    attDir.replace_extension(".att");
    std::error_code ec;
    // A report without an attachment folder only sets ec, and the loop does not run.
    for (auto& e : fs::directory_iterator(attDir, ec)) {
        if (!e.is_regular_file(ec)) continue;
        std::string bytes = readWhole(e.path());
        Json::Value ah;
        ah["type"] = "attachment";
        // The byte count lets the receiver find the end of the item even though the log contains
        // newlines.
        ah["length"] = static_cast<Json::UInt64>(bytes.size());
        ah["filename"] = e.path().filename().string();
        ah["content_type"] = "text/plain";
        envelope += toJson(ah) + "\n" + bytes + "\n";
    }

    CURL* curl = curl_easy_init();
    if (!curl) return false;
    std::string url = dsn.envelopeUrl();
    std::string auth =
        "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=qavra-crash/1.0, sentry_key=" + dsn.publicKey;
    struct curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
    headers = curl_slist_append(headers, auth.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are not followed, so the report and the key go only to the configured host.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // curl keeps just the pointer, so envelope must stay alive and unchanged until the transfer
    // ends. The header list must likewise be freed only afterwards.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, envelope.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    // Keeps curl from using signals for its timeouts, which would be unsuitable with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
    // curl calls the progress function only when this option is 0; without it the abort flag would
    // have no effect.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(abort));
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (httpStatus) *httpStatus = status;
    if (rc != CURLE_OK) return false;
    // Success and lasting refusals finish the report; the rest is worth a retry. So 200 and 400
    // give true, while 429 and 503 give false.
    return (status >= 200 && status < 300) || (status >= 400 && status < 500 && status != 429);
}

// Sends on the calling thread, one report after another. A report that fails stays on disk and
// does not stop those after it.
int SendPendingReports(const fs::path& databasePath, const std::string& dsnText) {
    auto dsn = ParseDsn(dsnText);
    if (!dsn) return 0;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int sent = 0;
    for (const fs::path& report : ListStoredReports(databasePath)) {
        if (!SendStoredReport(*dsn, report)) continue;
        removeReport(report);
        ++sent;
    }
    return sent;
}

// ---------------------------------------------------------------------------------------------

CrashReporter& CrashReporter::instance() {
    static CrashReporter* reporter = new CrashReporter();  // never destroyed: signals may still arrive at exit
    return *reporter;
}

bool CrashReporter::init(const CrashOptions& options) {
    // A repeated call changes nothing, not even the options, until close has run.
    if (initialized_.load()) return true;
    std::error_code ec;
    fs::path reports = options.databasePath / "reports";
    fs::create_directories(reports, ec);
    if (!fs::is_directory(reports, ec)) return false;
    // Reports carry the launcher log; they are the user's alone.
    fs::permissions(options.databasePath, fs::perms::owner_all, ec);
    fs::permissions(reports, fs::perms::owner_all, ec);
    curl_global_init(CURL_GLOBAL_DEFAULT);

    // Listed before this run can store events, so a new report is not queued both from here and by
    // captureEvent.
    std::vector<fs::path> earlier = ListStoredReports(options.databasePath);
    {
        std::lock_guard lock(mutex_);
        options_ = options;
        dsn_ = ParseDsn(options.dsn);
        // Both flags may still be set from an earlier close, and the new worker would stop at
        // once.
        stopping_ = false;
        abort_ = false;
        // Joining with an empty name adds the trailing slash the signal handler relies on.
        copyInto(g_reportsDir, sizeof g_reportsDir, (reports / "").string());
        copyInto(g_crashEventId, sizeof g_crashEventId, NewEventId());
        g_attachmentCount = 0;
        for (const fs::path& a : options.attachments) {
            if (g_attachmentCount == kMaxAttachments) break;
            copyInto(g_attachmentSource[g_attachmentCount], kPathMax, a.string());
            copyInto(g_attachmentName[g_attachmentCount], 256, a.filename().string());
            ++g_attachmentCount;
        }
        // Gives the handler a scope with the release before any tag or breadcrumb has been set.
        renderScopeForSignalsLocked();
        if (dsn_) {
            for (auto& r : earlier) queue_.push_back(r);
        }
        // Without a usable DSN there is no queue and no worker, but reports are still stored.
        if (dsn_) worker_ = std::thread([this] { workerLoop(); });
    }
    // Comes after the buffers are filled, since a signal may arrive as soon as the handlers are in
    // place.
    installSignalHandlers();
    initialized_ = true;
    return true;
}

// Stops capturing, gives the worker up to flush to empty the queue, then ends it. The exchange
// lets only one caller do this.
void CrashReporter::close(std::chrono::milliseconds flush) {
    if (!initialized_.exchange(false)) return;
    uninstallSignalHandlers();
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    // When time runs out, abort_ cancels the transfer in progress through abortProgress, so the
    // join below does not have to wait for curl's own timeout.
    if (!drained_.wait_for(lock, flush, [this] { return queue_.empty() && !sending_; })) abort_ = true;
    queue_.clear();  // what was not sent stays on disk for the next start
    wake_.notify_all();
    // The worker needs the mutex to finish, so joining with it held would block both threads for
    // good.
    lock.unlock();
    if (worker_.joinable()) worker_.join();
}

// The caller must hold mutex_. Without a DSN the report just stays on disk.
void CrashReporter::enqueue(const fs::path& report) {
    if (!dsn_) return;
    queue_.push_back(report);
    wake_.notify_all();
}

void CrashReporter::workerLoop() {
    while (true) {
        fs::path report;
        Dsn dsn;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Tests the queue and not stopping_, so that reports still queued at close are sent as
            // long as the flush time lasts.
            if (queue_.empty() || abort_) {
                sending_ = false;
                drained_.notify_all();
                return;
            }
            report = queue_.front();
            queue_.pop_front();
            sending_ = true;
            // Copied under the lock so that sending can run without it; otherwise each breadcrumb
            // would wait for the network. The worker is started only when dsn_ has a value.
            dsn = *dsn_;
        }
        // A failed report is not queued again; it stays on disk until a later init lists it.
        if (SendStoredReport(dsn, report, nullptr, &abort_)) removeReport(report);
        std::lock_guard lock(mutex_);
        sending_ = false;
        drained_.notify_all();
    }
}

void CrashReporter::addBreadcrumb(const std::string& message) {
    std::lock_guard lock(mutex_);
    Json::Value crumb;
    crumb["timestamp"] = isoNow();
    crumb["message"] = message;
    breadcrumbs_.append(crumb);
    constexpr Json::ArrayIndex kMaxBreadcrumbs = 100;
    // The 101st breadcrumb pushes out the oldest, keeping the list at 100.
    if (breadcrumbs_.size() > kMaxBreadcrumbs) {
        Json::Value removed;
        breadcrumbs_.removeIndex(0, &removed);
    }
    // Rendered on each change, because the signal handler can read only the finished text.
    renderScopeForSignalsLocked();
}

void CrashReporter::setTag(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    tags_[key] = value;
    renderScopeForSignalsLocked();
}

void CrashReporter::setUser(const Json::Value& user) {
    std::lock_guard lock(mutex_);
    user_ = user;
    renderScopeForSignalsLocked();
}

void CrashReporter::setContext(const std::string& name, const Json::Value& context) {
    std::lock_guard lock(mutex_);
    contexts_[name] = context;
    renderScopeForSignalsLocked();
}

// Prepares the scope text for the signal handler. The caller must hold mutex_, which keeps two
// writers from filling the same idle buffer.
void CrashReporter::renderScopeForSignalsLocked() {
    Json::Value scope;
    scope["release"] = options_.release;
    scope["tags"] = tags_;
    if (!user_.isNull()) scope["user"] = user_;
    scope["contexts"] = contexts_;
    scope["breadcrumbs"]["values"] = breadcrumbs_;
    std::string text = toJson(scope);
    // Breadcrumbs are the first thing given up when the text is too large, keeping the release,
    // tags, user and contexts.
    if (text.size() >= kScopeMax) {
        scope.removeMember("breadcrumbs");
        text = toJson(scope);
    }
    // The object's members without its braces, to be spliced into the crash report.
    std::string members = text.size() >= 2 ? text.substr(1, text.size() - 2) : "";
    // Cutting the text would leave broken JSON, so a scope that is still too large is dropped
    // whole and the handler leaves it out.
    if (members.size() >= kScopeMax) members.clear();
    // Both -1 and 1 lead to buffer 0, and 0 leads to buffer 1.
    int idle = g_scopeIndex.load() == 0 ? 1 : 0;
    copyInto(g_scope[idle], kScopeMax, members);
    // The index changes only after the copy is complete; the other order would expose a
    // half-written text.
    g_scopeIndex.store(idle);
}

std::string CrashReporter::captureEvent(Json::Value event) {
    if (!initialized_.load()) return "";
    std::lock_guard lock(mutex_);
    std::string id = NewEventId();
    // The fields set from here to the version replace whatever the caller supplied.
    event["event_id"] = id;
    event["timestamp"] = static_cast<Json::Int64>(time(nullptr));
    event["platform"] = "native";
    event["release"] = options_.release;
    event["sdk"]["name"] = "qavra.crash";
    event["sdk"]["version"] = "1.0.0";
    // This and the next three sections are written only when there is something to add, so the
    // caller's own values otherwise remain.
    if (!breadcrumbs_.empty()) event["breadcrumbs"]["values"] = breadcrumbs_;
    if (!tags_.empty()) event["tags"] = tags_;
    if (!user_.isNull()) event["user"] = user_;
    if (!contexts_.empty()) event["contexts"] = contexts_;

    fs::path reports = options_.databasePath / "reports";
    fs::path json = reports / (id + ".json");
    fs::path att = reports / (id + ".att");
    std::error_code ec;
    fs::create_directories(att, ec);
    // The attachments are in place before the report is renamed, so whoever finds the report finds
    // them too. One that cannot be copied is left out.
    for (const fs::path& a : options_.attachments) fs::copy_file(a, att / a.filename(), ec);
    fs::path tmp = reports / (id + ".json.tmp");
    {
        // The inner scope closes the stream, so its data is written out before the rename.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << toJson(event) << "\n";
    }
    fs::rename(tmp, json, ec);
    if (ec) return id;
    // mutex_ is still held here, as enqueue requires.
    enqueue(json);
    return id;
}

}  // namespace qavra::crash
