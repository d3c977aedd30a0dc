#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace qavra::launcher {

using TimerId = std::uint64_t;

// The launcher's main thread: every user action, timer and worker result is handled there.
// post() may be called from any thread; everything else on the main thread only.
class MainThread {
public:
    virtual ~MainThread() = default;
    // Runs fn on the main thread after everything posted before it (FIFO).
    virtual void post(std::function<void()> fn) = 0;
    // One-shot or repeating timer; a repeating timer that falls behind fires once, not once per
    // missed interval. Returns a non-zero id.
    virtual TimerId startTimer(std::chrono::milliseconds interval, bool repeating, std::function<void()> fn) = 0;
    // Unknown or already finished ids are ignored; a timer may cancel itself from its callback.
    virtual void cancelTimer(TimerId id) = 0;
    // The modal gate: runs `box` (which blocks in its own modal loop, e.g. gtk_dialog_run) while
    // posts and timer callbacks are held; they run in the order they came due after it returns.
    virtual int runModal(const std::function<int()>& box) = 0;
    // Called on the main thread, with the exception's text, after a callback threw; the throwing
    // callback has been dropped. Empty: only the log line.
    virtual void setTaskFailureHandler(std::function<void(const std::string& what)> handler) = 0;
};

}  // namespace qavra::launcher
