// What an interrupted placement left in the install folder, settled at start-up and again under
// the lock before a new placement.
#pragma once
#include <string>

#include "patcher/PlacementJournal.h"
#include "patcher/PlacementRequest.h"

namespace qavra::updater {

// At start-up: settles the journal a killed placement left, unless a placement of another
// process holds the install folder now.
PlacementJournal::Settled SettleLeftover(const std::string& installRoot);

// Under the placement's lock: NONE when no journal was left, or the failure the placement stops at
// (the release it was compared against may not be the one that stands now).
PlacementFailure SettleBeforePlacing(PlacementJournal& journal, const PlacementRequest& request);

}  // namespace qavra::updater
