// The early write-back's helper thread, and how the placing thread steers it.
#include "patcher/EarlyWriteBack.h"

#include <system_error>

namespace qavra::updater {

namespace {
// The state: files placed, times ONE_PLACED, and two flags.
constexpr uint64_t ONE_PLACED = 4, ALL_PLACED = 1, STOPPED = 2;
}  // namespace

void EarlyWriteBack::Start(PlacementFiles& files, std::vector<std::string> paths, std::string root) {
    if (helper_.joinable()) return;
    try {
        helper_ =
            std::thread([this, &files, paths = std::move(paths), root = std::move(root)] { run(files, paths, root); });
    } catch (const std::system_error&) {
        // Without a helper the flush before the commit does all the writing.
    }
}

void EarlyWriteBack::run(PlacementFiles& files, const std::vector<std::string>& paths, const std::string& root) {
    size_t next = 0;
    for (;;) {
        const uint64_t state = state_.load();
        if (state & STOPPED) return;
        for (const uint64_t placed = state / ONE_PLACED; next < placed && next < paths.size(); ++next)
            files.StartWriting(paths[next]);
        if (state & ALL_PLACED) {
            error_ = files.FlushAllAhead(root);
            return;
        }
        state_.wait(state);
    }
}

void EarlyWriteBack::Placed() {
    state_.fetch_add(ONE_PLACED);
    state_.notify_one();
}

void EarlyWriteBack::AllPlaced() {
    state_.fetch_or(ALL_PLACED);
    state_.notify_one();
}

int EarlyWriteBack::Wait() {
    if (helper_.joinable()) helper_.join();
    return error_;
}

void EarlyWriteBack::Stop() {
    state_.fetch_or(STOPPED);
    state_.notify_one();
    Wait();
}

}  // namespace qavra::updater
