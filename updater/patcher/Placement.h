// One placement of a new release, start to end: the lock, settling, the plan, the room check,
// the journal and performing, in the order they are taken.
#pragma once
#include <string>

#include "patcher/PlacementFiles.h"
#include "patcher/PlacementJournal.h"
#include "patcher/PlacementRequest.h"
#include "patcher/PlacementScope.h"

namespace qavra::updater {

// One placement of a new release, and the recovery of an interrupted one, which the patcher
// enters once. Every path in the install folder is made by the install root's one join. Nothing
// changes before every change is on the disk in the journal; any failure before the commit puts
// the release back as it was, and a crash leaves either the old release or, once committed, the
// new one, whole. Owned by the thread that places (the patch worker).
class Placement {
public:
    explicit Placement(PlacementRequest request);
    // Locks the install folder, settles what an interrupted placement left, checks, plans,
    // journals and places. NONE on success.
    PlacementFailure Run();

    // At start-up: settles the journal a killed placement left, unless a placement of another
    // process holds the install folder now.
    static PlacementJournal::Settled RecoverInterrupted(const std::string& installRoot);

private:
    // The failure of a step after the journal is begun: what it changed is put back first.
    PlacementFailure putBack(PlacementFailure::Site site, int error, std::string to);

    PlacementRequest request_;
    PlacementFiles& files_;
    PlacementJournal journal_;
};

}  // namespace qavra::updater
