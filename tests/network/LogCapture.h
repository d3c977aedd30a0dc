#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/Logger.h"

// Collects what the library logs for the life of the object, then restores standard-error output.
class LogCapture {
public:
    LogCapture() {
        qavra_network::Logger::resetSkipMessages();
        qavra_network::Logger::registerLoggingFunction([this](char* text) {
            std::lock_guard lock(mutex);
            lines.emplace_back(text);
            if (hook) hook(lines.back());
        });
    }
    ~LogCapture() {
        qavra_network::Logger::registerLoggingFunction({});
        qavra_network::Logger::resetSkipMessages();
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
    // Runs on the thread that logs, at the moment it logs, after the line is kept; once onLine returns, the hook it
    // replaced has finished. The logger and the capture hold their locks meanwhile: the hook must not log nor ask
    // the capture.
    void onLine(std::function<void(const std::string&)> newHook) {
        std::lock_guard lock(mutex);
        hook = std::move(newHook);
    }
    bool contains(const std::string& fragment) {
        std::lock_guard lock(mutex);
        for (const auto& line : lines) {
            if (line.find(fragment) != std::string::npos) return true;
        }
        return false;
    }

private:
    std::mutex mutex;
    std::vector<std::string> lines;
    std::function<void(const std::string&)> hook;
};
