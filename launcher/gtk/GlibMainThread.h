#pragma once
#include <glib.h>

#include "platform/MainQueue.h"

namespace qavra::launcher {

// The main-thread layer on the default GLib main context: one GSource drives the MainQueue, so
// posts and timers also wait while gtk_dialog_run spins its nested loop inside runModal().
// Create and destroy on the main thread (the thread that runs the default context).
class GlibMainThread : public MainThread {
public:
    GlibMainThread();
    ~GlibMainThread() override;
    GlibMainThread(const GlibMainThread&) = delete;
    GlibMainThread& operator=(const GlibMainThread&) = delete;

    void post(std::function<void()> fn) override { queue_.post(std::move(fn)); }
    TimerId startTimer(std::chrono::milliseconds interval, bool repeating, std::function<void()> fn) override;
    void cancelTimer(TimerId id) override { queue_.cancelTimer(id); }
    int runModal(const std::function<int()>& box) override;
    void setTaskFailureHandler(std::function<void(const std::string&)> handler) override {
        queue_.setTaskFailureHandler(std::move(handler));
    }

    struct Source;

private:
    MainQueue queue_;
    GMainContext* context_;
    Source* source_ = nullptr;
};

}  // namespace qavra::launcher
