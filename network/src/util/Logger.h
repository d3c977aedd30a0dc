#pragma once
#include <chrono>
#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "QavraNetwork/LogLevel.h"

namespace qavra_network {

// Process-wide; any thread may log. The mutex guards level, window, sink and the repeat state, and is held
// during the sink call, so a sink must not log.
class Logger {
public:
    using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
    using Clock = std::function<TimePoint()>;

    const std::string errorPrefix = "[ERROR] ";
    const std::string warnPrefix = "[WARN] ";
    const std::string infoPrefix = "[INFO] ";
    const std::string debugPrefix = "[DEBUG] ";

    // The process-wide instance; tests may build their own with a substitute wall clock.
    explicit Logger(Clock clock = {});
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    static Logger& getLogger();

    static void log(LogLevel level, const std::string& prefix, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    static bool shouldLog(LogLevel level) { return getLogger().doShouldLog(level); }
    static void registerLoggingFunction(const std::function<void(char*)>& function) {
        getLogger().doRegisterLoggingFunction(function);
    }
    static std::function<void(char*)> getLoggingFunction() { return getLogger().doGetLoggingFunction(); }
    static void setLogLevel(LogLevel level) { getLogger().doSetLogLevel(level); }
    static LogLevel getLogLevel() { return getLogger().doGetLogLevel(); }
    static void setSkipDuration(std::chrono::seconds duration) { getLogger().doSetSkipDuration(duration); }
    static std::chrono::seconds getSkipDuration() { return getLogger().doGetSkipDuration(); }
    static void resetSkipMessages() { getLogger().doResetSkipMessages(); }

    // Plain variadic functions rather than forwarding templates, so the compiler checks every call's
    // arguments against its format.
    static void error(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void info(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

    // Standard-error line: local time as %FT%T, "> ", the text, a line end; flushed.
    static void defaultLoggingFunction(const char* text, TimePoint timePoint);

    void doLog(LogLevel level, const std::string& prefix, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    void doLogV(LogLevel level, const std::string& prefix, const char* format, va_list args);
    bool doShouldLog(LogLevel level);
    void doRegisterLoggingFunction(const std::function<void(char*)>& function);
    std::function<void(char*)> doGetLoggingFunction();
    void doSetLogLevel(LogLevel level);
    LogLevel doGetLogLevel();
    void doSetSkipDuration(std::chrono::seconds duration);
    std::chrono::seconds doGetSkipDuration();
    void doResetSkipMessages();

private:
    void emit(std::vector<char>&& message);
    void deliver(char* text, TimePoint now);

    Clock clock;
    std::function<void(char*)> loggingFunction;
    LogLevel logLevel = LogLevel::Info;
    std::mutex mutex;
    std::chrono::seconds skipDuration{5};
    TimePoint lastMessageTime{};
    std::vector<char> lastMessage{'E', 'M', 'P', 'T', 'Y'};
    std::size_t skippedCount = 0;
};

}  // namespace qavra_network
