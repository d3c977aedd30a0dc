// The scripted platform objects the tests drive.
#include "platform/ScriptedPlatform.h"

#include <cstring>

namespace qavra::launcher {

// The queue reads the clock through this object, so now_ is declared before queue_ and is
// initialised first.
ScriptedMainThread::ScriptedMainThread() : queue_([this] { return now_; }, nullptr) {}

int ScriptedMainThread::runModal(const std::function<int()>& box) {
    queue_.beginModal();
    int answer = box ? box() : 0;
    queue_.endModal();
    return answer;
}

void ScriptedMainThread::advance(std::int64_t ms) {
    std::int64_t target = now_ + ms;
    // Work already due runs before the clock moves. With a 100 ms repeating timer started at 0,
    // advance(250) then stops at 100 and 200 and ends at 250.
    queue_.dispatch();
    while (true) {
        auto next = queue_.nextDeadline();
        if (!next || *next > target) break;
        // An overdue deadline does not turn the clock back; it is collected at the present time.
        if (*next > now_) now_ = *next;
        queue_.collectDue();
        queue_.dispatch();
    }
    now_ = target;
    queue_.dispatch();
}

bool RecordingBrowser::openUrl(const std::string& url) {
    if (!IsBrowserAddressAllowed(url)) return false;
    opened.push_back(url);
    return true;
}

SpawnResult ScriptedProcessSpawner::spawn(const std::string& path, const std::vector<std::string>& args,
                                          std::function<void(int)> onExit) {
    SpawnResult r;
    // A failed start is not added to `spawned` and keeps the default pid -1 and watch 0.
    if (failWithErrno != 0) {
        r.errorCode = failWithErrno;
        r.errorText = std::strerror(failWithErrno);
        return r;
    }
    r.started = true;
    r.pid = nextPid_++;
    // The watch is still armed for such a child; its callback waits for the test to call exit().
    r.endedAtOnce = endAtOnce;
    spawned.push_back({path, args, r.pid});
    if (onExit) {
        r.watch = nextWatch_++;
        watches_[r.watch] = Watch{r.pid, std::move(onExit)};
    }
    return r;
}

void ScriptedProcessSpawner::cancelWatch(ExitWatchId watch) {
    watches_.erase(watch);
}

void ScriptedProcessSpawner::exit(int pid, int waitStatus) {
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
        if (it->second.pid != pid) continue;
        auto fn = std::move(it->second.onExit);
        // The callback is moved out and its entry erased before the call, so it runs once and may
        // itself spawn or cancel watches.
        watches_.erase(it);
        fn(waitStatus);
        return;
    }
}

}  // namespace qavra::launcher
