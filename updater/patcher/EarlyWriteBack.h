// The helper thread that writes a placement's new files to the disk while the placing thread goes on.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "patcher/PlacementFiles.h"

namespace qavra::updater {

// Writes the new files to the disk on a helper thread while the placing one goes on: each as
// soon as it is in place, then everything once they all are. So the disk works while files are
// still being copied, and while the bookkeeping after them waits out its pauses, instead of
// only once the commit's flush asks. The helper only writes and leaves its answer; the placing
// thread owns the rest.
class EarlyWriteBack {
public:
    // Below this a file is left to the flushes of everything: started one by one, each small file
    // costs the disk a write of its own, and together they cost more than the copying they overlap.
    static constexpr uint64_t MIN_LENGTH = 256 << 10;

    EarlyWriteBack() = default;
    EarlyWriteBack(const EarlyWriteBack&) = delete;
    EarlyWriteBack& operator=(const EarlyWriteBack&) = delete;
    ~EarlyWriteBack() { Stop(); }
    // `paths`: the new files it writes, in the order they are placed.
    void Start(PlacementFiles& files, std::vector<std::string> paths, std::string root);
    void Placed();     // the next of the paths is in place
    void AllPlaced();  // the helper flushes everything now, ahead of the commit's flush
    // The helper's answer once it has ended; 0 when none was started.
    int Wait();
    // Ends the helper without its flush: the placement failed.
    void Stop();

private:
    void run(PlacementFiles& files, const std::vector<std::string>& paths, const std::string& root);

    // Files placed, times 4; plus ALL_PLACED, plus STOPPED. Written by the placing thread.
    std::atomic<uint64_t> state_{0};
    std::thread helper_;
    int error_ = 0;  // written by the helper, read after the join
};

}  // namespace qavra::updater
