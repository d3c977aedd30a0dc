/*
 * Turns printf-style calls into log lines and drops quick repeats. The static logging calls go
 * through one shared instance to doLogV, which checks the level, formats the text without holding
 * the mutex and hands the buffer to emit. There the mutex is taken again, the text is compared
 * with the last one written, and deliver passes it to the registered sink or to standard error.
 * The mutex is not recursive, so code that already holds it must not call a method that locks it.
 */
#include "util/Logger.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

namespace qavra_network {

namespace {
Logger::TimePoint wallClockNow() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}
}  // namespace

Logger::Logger(Clock clock) : clock(clock ? std::move(clock) : Clock(wallClockNow)) {}

Logger& Logger::getLogger() {
    // Never destroyed: threads may still log while static objects are torn down at exit.
    static Logger* instance = new Logger();
    return *instance;
}

void Logger::log(LogLevel level, const std::string& prefix, const char* format, ...) {
    va_list args;
    va_start(args, format);
    getLogger().doLogV(level, prefix, format, args);
    va_end(args);
}

#define QAVRA_LOG_AT(name, level, prefix)                        \
    void Logger::name(const char* format, ...) {                 \
        va_list args;                                            \
        va_start(args, format);                                  \
        Logger& logger = getLogger();                            \
        logger.doLogV(level, logger.prefix, format, args);       \
        va_end(args);                                            \
    }
QAVRA_LOG_AT(error, LogLevel::Error, errorPrefix)
QAVRA_LOG_AT(warn, LogLevel::Warn, warnPrefix)
QAVRA_LOG_AT(info, LogLevel::Info, infoPrefix)
QAVRA_LOG_AT(debug, LogLevel::Debug, debugPrefix)
#undef QAVRA_LOG_AT

void Logger::doLog(LogLevel level, const std::string& prefix, const char* format, ...) {
    va_list args;
    va_start(args, format);
    doLogV(level, prefix, format, args);
    va_end(args);
}

void Logger::doLogV(LogLevel level, const std::string& prefix, const char* format, va_list args) {
    if (!doShouldLog(level)) return;

    // Each formatting pass consumes its own copy: a va_list read once cannot be read again.
    va_list measureArgs;
    va_copy(measureArgs, args);
    const int length = std::vsnprintf(nullptr, 0, format, measureArgs);
    va_end(measureArgs);

    // A negative length means the format could not be rendered, so the raw format string is logged
    // behind a marker, without the caller's prefix.
    if (length < 0) {
        static const char errorPrefix[] = "[LOGGER_ERROR] ";
        const std::size_t formatLength = std::strlen(format);
        std::vector<char> message(sizeof(errorPrefix) - 1 + formatLength + 1, '\0');
        std::memcpy(message.data(), errorPrefix, sizeof(errorPrefix) - 1);
        std::memcpy(message.data() + sizeof(errorPrefix) - 1, format, formatLength);
        emit(std::move(message));
        return;
    }

    // The extra byte holds the terminating NUL. For the prefix "[WARN] " and the text "disk" that
    // is 7 + 4 + 1 = 12 bytes, with the text written from offset 7.
    std::vector<char> message(prefix.size() + static_cast<std::size_t>(length) + 1, '\0');
    std::memcpy(message.data(), prefix.data(), prefix.size());
    va_list formatArgs;
    va_copy(formatArgs, args);
    std::vsnprintf(message.data() + prefix.size(), static_cast<std::size_t>(length) + 1, format, formatArgs);
    va_end(formatArgs);
    emit(std::move(message));
}

void Logger::emit(std::vector<char>&& message) {
    std::lock_guard lock(mutex);
    const TimePoint now = clock();
    // Skipped repeats do not move lastMessageTime, so a steady repeat still appears once the
    // window has passed. With 5 seconds, a message written at 0 is dropped up to and including 5
    // and written again at 6, after the summary. The prefix is part of the comparison.
    if (now - lastMessageTime <= skipDuration && message == lastMessage) {
        ++skippedCount;
        return;
    }
    if (skippedCount != 0) {
        char summary[64];
        const int length = std::snprintf(summary, sizeof(summary), "Skipped %zu repeated messages.", skippedCount);
        if (length >= 1 && length <= 63) deliver(summary, now);
    }
    lastMessageTime = now;
    lastMessage = message;
    skippedCount = 0;
    // The sink gets its own buffer: it may write into it, and the repeat check must not see that.
    deliver(message.data(), now);
}

void Logger::deliver(char* text, TimePoint now) {
    if (loggingFunction) {
        loggingFunction(text);
    } else {
        defaultLoggingFunction(text, now);
    }
}

void Logger::defaultLoggingFunction(const char* text, TimePoint timePoint) {
    // to_time_t takes only the system clock's own duration, so the microsecond time is converted
    // first.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(timePoint));
    std::tm local{};
    char stamp[64] = "";
    if (localtime_r(&seconds, &local) != nullptr) std::strftime(stamp, sizeof(stamp), "%FT%T", &local);
    std::cerr << stamp << "> " << text << '\n';
    std::cerr.flush();
}

bool Logger::doShouldLog(LogLevel level) {
    std::lock_guard lock(mutex);
    // A level passes when its number is not above the configured one.
    return static_cast<int>(level) <= static_cast<int>(logLevel);
}

void Logger::doRegisterLoggingFunction(const std::function<void(char*)>& function) {
    std::lock_guard lock(mutex);
    loggingFunction = function;
}

std::function<void(char*)> Logger::doGetLoggingFunction() {
    std::lock_guard lock(mutex);
    return loggingFunction;
}

void Logger::doSetLogLevel(LogLevel level) {
    std::lock_guard lock(mutex);
    logLevel = level;
}

LogLevel Logger::doGetLogLevel() {
    std::lock_guard lock(mutex);
    return logLevel;
}

void Logger::doSetSkipDuration(std::chrono::seconds duration) {
    std::lock_guard lock(mutex);
    skipDuration = duration;
}

std::chrono::seconds Logger::doGetSkipDuration() {
    std::lock_guard lock(mutex);
    return skipDuration;
}

// Makes the next message appear even if it repeats the last one: a message holds at least its NUL,
// so it never equals the cleared buffer. Skipped repeats not yet summarised are forgotten.
void Logger::doResetSkipMessages() {
    std::lock_guard lock(mutex);
    lastMessageTime = clock() + skipDuration;
    lastMessage.clear();
    skippedCount = 0;
}

}  // namespace qavra_network
