#pragma once
#include <map>
#include <string>
#include <vector>

#include "platform/Browser.h"
#include "platform/LauncherView.h"
#include "platform/MainQueue.h"
#include "platform/PowerInhibitor.h"
#include "platform/ProcessSpawner.h"

namespace qavra::launcher {

// Test implementations of the platform interfaces: no display, no real time, no real processes.

// A main thread on a manual clock. Owned by the test's thread, which plays the main thread;
// post() may still come from other threads.
class ScriptedMainThread : public MainThread {
public:
    ScriptedMainThread();
    void post(std::function<void()> fn) override { queue_.post(std::move(fn)); }
    TimerId startTimer(std::chrono::milliseconds interval, bool repeating, std::function<void()> fn) override {
        return queue_.startTimer(interval, repeating, std::move(fn));
    }
    void cancelTimer(TimerId id) override { queue_.cancelTimer(id); }
    // Calls `box` with the gate closed; the test's box may post and advance time to play what
    // happens while a real box is open.
    int runModal(const std::function<int()>& box) override;
    void setTaskFailureHandler(std::function<void(const std::string&)> handler) override {
        queue_.setTaskFailureHandler(std::move(handler));
    }

    // Runs what is due now; returns the number of callbacks run.
    std::size_t runUntilIdle() { return queue_.dispatch(); }
    // Moves the clock forward by `ms`, stopping at every timer deadline on the way to run it.
    void advance(std::int64_t ms);
    std::int64_t now() const { return now_; }
    bool gated() const { return queue_.gated(); }

private:
    std::int64_t now_ = 0;
    MainQueue queue_;
};

// Records every address instead of opening it; refuses what a real browser opener would refuse.
class RecordingBrowser : public Browser {
public:
    bool openUrl(const std::string& url) override;
    std::vector<std::string> opened;
};

class ScriptedPowerInhibitor : public PowerInhibitor {
public:
    bool inhibit(const std::string& reason) override {
        active = grant;
        lastReason = reason;
        return grant;
    }
    void release() override { active = false; }
    bool grant = true;
    bool active = false;
    std::string lastReason;
};

// Records spawns; the test ends a child with exit(pid, status), which runs its watch.
class ScriptedProcessSpawner : public ProcessSpawner {
public:
    SpawnResult spawn(const std::string& path, const std::vector<std::string>& args,
                      std::function<void(int)> onExit) override;
    void cancelWatch(ExitWatchId watch) override;
    // Runs the exit callback of the child `pid` (if still watched) with the wait status.
    void exit(int pid, int waitStatus);

    struct Spawned {
        std::string path;
        std::vector<std::string> args;
        int pid;
    };
    std::vector<Spawned> spawned;
    int failWithErrno = 0;  // non-zero: the next spawns fail with this code
    bool endAtOnce = false;  // the next spawns start but have ended before spawn returns

private:
    struct Watch {
        int pid;
        std::function<void(int)> onExit;
    };
    std::map<ExitWatchId, Watch> watches_;
    ExitWatchId nextWatch_ = 1;
    int nextPid_ = 1000;
};

// A window that shows nothing.
class SilentView : public LauncherView {
public:
    void setMenuItemTitle(MenuItem, const std::string&) override {}
    void setMenuItemEnabled(MenuItem, bool) override {}
    void setMenuItemVisible(MenuItem, bool) override {}
    void setLaunchLabelText(const std::string&) override {}
    void setTimeEstimateText(const std::string&) override {}
    void setBitrateText(const std::string&) override {}
    void setVersionLabelText(const std::string&) override {}
    void setProgress(double) override {}
    void setDeferButtonVisible(bool) override {}
    void setDeferButtonTitle(const std::string&, double) override {}
    void applyFonts() override {}
    void setWindowHeight(int) override {}
    void loadUrl(const std::string&) override {}
    bool openFolder(const std::string&) override { return true; }
};

}  // namespace qavra::launcher
