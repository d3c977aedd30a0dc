// The process spawner on g_spawn_async and GLib child watches.
#include "gtk/GlibProcessSpawner.h"

#include <glib.h>
#include <sys/wait.h>

namespace qavra::launcher {

struct GlibProcessSpawner::Watch {
    std::function<void(int)> onExit;  // emptied when the watch is cancelled
    GlibProcessSpawner* owner;
    ExitWatchId id;
};

namespace {

struct WatchRef {
    std::shared_ptr<GlibProcessSpawner::Watch> watch;
};

void childExited(GPid pid, gint status, gpointer data) {
    auto* ref = static_cast<WatchRef*>(data);
    g_spawn_close_pid(pid);
    auto fn = std::move(ref->watch->onExit);
    ref->watch->onExit = nullptr;
    if (fn) fn(status);
}

void dropRef(gpointer data) {
    delete static_cast<WatchRef*>(data);
}

}  // namespace

GlibProcessSpawner::~GlibProcessSpawner() {
    // The GLib watches outlive this object (they still reap the children) but call nothing.
    for (auto& [id, w] : watches_) w->onExit = nullptr;
}

SpawnResult GlibProcessSpawner::spawn(const std::string& path, const std::vector<std::string>& args,
                                      std::function<void(int)> onExit) {
    SpawnResult r;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    GPid pid = 0;
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &error)) {
        r.errorCode = error && error->domain == G_SPAWN_ERROR ? error->code : -1;
        r.errorText = error ? error->message : "spawn failed";
        if (error) g_error_free(error);
        return r;
    }
    r.started = true;
    r.pid = pid;
    // Looked at without reaping it: the child watch below still collects the child.
    siginfo_t info{};
    r.endedAtOnce =
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    auto watch = std::make_shared<Watch>(Watch{std::move(onExit), this, nextWatch_++});
    // Every child is watched so it is reaped, even when the caller wants no callback.
    g_child_watch_add_full(G_PRIORITY_DEFAULT, pid, childExited, new WatchRef{watch}, dropRef);
    if (watch->onExit) {
        r.watch = watch->id;
        watches_[watch->id] = watch;
    }
    return r;
}

void GlibProcessSpawner::cancelWatch(ExitWatchId id) {
    auto it = watches_.find(id);
    if (it == watches_.end()) return;
    it->second->onExit = nullptr;
    watches_.erase(it);
}

}  // namespace qavra::launcher
