#pragma once
// The process spawner on GLib.
#include <map>
#include <memory>

#include "platform/ProcessSpawner.h"

namespace qavra::launcher {

// g_spawn_async with G_SPAWN_DO_NOT_REAP_CHILD and a child watch on the default main context.
// Main thread.
class GlibProcessSpawner : public ProcessSpawner {
public:
    ~GlibProcessSpawner() override;
    SpawnResult spawn(const std::string& path, const std::vector<std::string>& args,
                      std::function<void(int)> onExit) override;
    void cancelWatch(ExitWatchId watch) override;

    struct Watch;

private:
    std::map<ExitWatchId, std::shared_ptr<Watch>> watches_;
    ExitWatchId nextWatch_ = 1;
};

}  // namespace qavra::launcher
