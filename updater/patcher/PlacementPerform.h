// Takes a placement's planned steps one by one: the file operations of each change, its log
// lines and its test stops.
#pragma once
#include <string>

#include "patcher/EarlyWriteBack.h"
#include "patcher/PlacementPlan.h"
#include "patcher/PlacementRequest.h"
#include "patcher/PlacementScope.h"

namespace qavra::updater {

// Owned by the thread that places, for one placement.
class PlacementPerformer {
public:
    PlacementPerformer(const PlacementScope& scope, EarlyWriteBack& earlyWriteBack);
    // NONE when done, or when what failed does not stop the placement.
    PlacementFailure Perform(const PlacementStep& step);

private:
    PlacementFailure change(const PlacementChange& step);
    // One try of the change's file operations: 0 or errno.
    int once(const PlacementChange& step, const std::string& target, int attempt);
    bool sameEntry(const std::string& a, const std::string& b);

    const PlacementScope& scope_;
    EarlyWriteBack& earlyWriteBack_;
    bool linksRefused_ = false;  // the install folder takes no second name of a download
};

}  // namespace qavra::updater
