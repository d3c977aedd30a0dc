#pragma once
// Our own crash reporter: events, breadcrumbs, fatal-signal reports and their sending.
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qavra::crash {

struct CrashOptions {
    std::string dsn;  // empty: reports are kept, not sent
    std::string release;
    std::filesystem::path databasePath;              // reports live in <database>/reports/
    std::vector<std::filesystem::path> attachments;  // copied into each report when it is made
    std::filesystem::path handlerPath;               // the crash-handler program (informational)
};

// A DSN "<scheme>://<key>@<host>[:port][/<path>]/<project>". Only https is accepted, and http
// for loopback hosts (the tests' capture server).
struct Dsn {
    std::string scheme, publicKey, hostPort, pathPrefix, projectId;
    std::string envelopeUrl() const;
};
std::optional<Dsn> ParseDsn(const std::string& text);

// Return addresses of the calling thread, innermost (the caller's own frame) first.
std::vector<std::uintptr_t> CaptureStack(int maxFrames);
// {"frames":[{"instruction_addr":"0x.."},...]} with the outermost frame first, the way the
// crash service expects them.
Json::Value StacktraceFromAddresses(const std::vector<std::uintptr_t>& innermostFirst);

// Sends one stored report (<id>.json and its <id>.att/ folder) as an envelope. True when the
// report is done with: accepted, or refused for good (a 4xx other than 429).
bool SendStoredReport(const Dsn& dsn, const std::filesystem::path& reportJson, long* httpStatus = nullptr,
                      const std::atomic<bool>* abort = nullptr);
// Sends every stored report in the database, oldest first; removes each one that is done.
// Returns the number sent. Without a usable DSN nothing is sent.
int SendPendingReports(const std::filesystem::path& databasePath, const std::string& dsn);
std::vector<std::filesystem::path> ListStoredReports(const std::filesystem::path& databasePath);

// The process's crash reporter. init/close on the main thread; the other calls are safe from
// any thread (state under mutex_); reports are sent by one worker thread it owns.
class CrashReporter {
public:
    static CrashReporter& instance();

    // Creates the database, installs the fatal-signal handlers and queues the reports an
    // earlier run left (a crash included) for sending. False when the database cannot be made.
    bool init(const CrashOptions& options);
    // Stops the worker after it sent what is queued, waiting at most `flush`; the rest stays on
    // disk for the next start. Restores the previous signal handlers.
    void close(std::chrono::milliseconds flush = std::chrono::seconds(2));
    bool initialized() const { return initialized_.load(); }

    void addBreadcrumb(const std::string& message);
    void setTag(const std::string& key, const std::string& value);
    void setUser(const Json::Value& user);
    void setContext(const std::string& name, const Json::Value& context);
    // Completes the event (id, time, release, platform, sdk, scope), stores it with copies of
    // the attachments and queues it for sending. Returns the event id (empty when not initialised).
    std::string captureEvent(Json::Value event);

private:
    CrashReporter() = default;
    void renderScopeForSignalsLocked();
    void workerLoop();
    void enqueue(const std::filesystem::path& report);

    std::mutex mutex_;  // guards everything below except the atomics and the worker's own locals
    CrashOptions options_;
    std::optional<Dsn> dsn_;
    Json::Value breadcrumbs_{Json::arrayValue};
    Json::Value tags_{Json::objectValue};
    Json::Value user_{Json::nullValue};
    Json::Value contexts_{Json::objectValue};
    std::deque<std::filesystem::path> queue_;
    bool stopping_ = false;
    std::condition_variable wake_;
    std::condition_variable drained_;
    bool sending_ = false;
    std::thread worker_;

    std::atomic<bool> initialized_{false};
    std::atomic<bool> abort_{false};
};

// A fresh event id: 32 lower-case hexadecimal characters.
std::string NewEventId();

}  // namespace qavra::crash
