// The room check of a placement: what the planned changes need of the disk, looked at before
// anything moves.
#pragma once
#include <cstdint>
#include <vector>

#include "patcher/PlacementPlan.h"
#include "patcher/PlacementRequest.h"
#include "patcher/PlacementScope.h"

namespace qavra::updater {

// Nothing moves before what can be known to fail has been looked at: entries that cannot be
// moved, folders where entries cannot be made or removed, and too little room for the new files
// beside the old ones. `lengths`: of the request's files, as the check found them.
PlacementFailure CheckRoom(const PlacementScope& scope, const std::vector<PlacementStep>& steps,
                           std::vector<uint64_t>& lengths);

}  // namespace qavra::updater
