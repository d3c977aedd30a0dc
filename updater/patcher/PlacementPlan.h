// The plan of a placement: every change it makes, decided before anything moves, by one rule for
// each kind of name.
#pragma once
#include <cstddef>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "patcher/PlacementJournal.h"
#include "patcher/PlacementRequest.h"
#include "patcher/PlacementScope.h"

namespace qavra::updater {

// One change of the install folder, as the journal records it before it is made.
struct PlacementChange {
    enum Kind { MOVE_ASIDE, MAKE_FOLDER, PLACE_COPY, PLACE_BYTES };
    // The kind of name the change is made for, which decides how its failure is reported and
    // whether it stops the placement.
    enum Serves { GAME_FILE, DROPPED_FILE, OLD_MANIFEST, MANIFEST, OLD_VERSION_FILE, VERSION_FILE, NAME_FILE };
    Kind kind = MOVE_ASIDE;
    Serves serves = GAME_FILE;
    std::string relative;      // in the install folder
    unsigned long number = 0;  // MOVE_ASIDE: where it is kept; PLACE_*: its temporary copy's
    size_t file = 0;           // GAME_FILE: the request's file it serves
    bool retried = false;      // up to 11 tries, 100 ms before each
    // MOVE_ASIDE: what stands there was, when planned, the file system's same file as what an
    // earlier change moved aside from this name; a file with more than one name may be either.
    std::string sameAs;
    std::string bytes;          // PLACE_BYTES: the new file's content
    bool writtenEarly = false;  // PLACE_COPY of a GAME_FILE: the early write-back writes it

    // Where a failure to change the name itself is reported.
    PlacementFailure::Site SiteOfTarget() const;
};
// A log line, written once the steps before it are done.
struct PlacementNote {
    std::string line;
};
// A point where a test may stop the placement (PlacementHook).
struct PlacementStop {
    PlacementStage stage = PlacementStage::PLACEMENT_CHECKED;
    std::string what;
};
// Every new game file is in place: the early write-back flushes them all now.
struct PlacementAllPlaced {};
using PlacementStep = std::variant<PlacementChange, PlacementNote, PlacementStop, PlacementAllPlaced>;

struct PlacementPlan {
    std::vector<PlacementStep> steps;  // in the order they are taken
    std::vector<JournalRecord> records;
};

// The warning for a dropped file that stays.
std::string UndeletedWarning();

// How a failure of a change is reported: the new file it serves, from the download folder to
// the install folder.
PlacementFailure FailureOf(const PlacementScope& scope, const PlacementChange& change, PlacementFailure::Site site,
                           int error);

// Decides every change of a placement, refusing what may not be changed, before anything moves.
// The rules, one for each kind of name:
//   game file     placed by the one rule of every new file (below); a failure stops the placement.
//   dropped file  kept aside, so a later failure can put it back; what is not a file is left,
//                 with a warning, and what stands below a link is never the release's.
//   manifest      the old one kept aside, tried again while something holds it; the new one placed
//                 by the one rule, tried again too.
//   version file  the old one kept aside when the new one has another name, and left if it cannot
//                 go; the new one placed by the one rule, tried again.
//   name file     written with the new version file's name, by the one rule.
// The one rule of every new file: each folder above it is a folder, or is made where nothing
// stands, or replaces a file of the old release's to drop; what stands at its name is replaced
// when it is a file (a link itself, never what it names), or a folder that holds only what the old
// release drops. Anything else is refused: a folder of someone else's or of this placement's, a
// name below a link. Owned by the thread that places, for one plan.
class PlacementPlanner {
public:
    explicit PlacementPlanner(const PlacementScope& scope);
    PlacementFailure Plan(PlacementPlan& plan);

private:
    struct Seen;  // what the view answers for a name
    struct View;

    PlacementFailure gameFile(View& view, size_t index);
    void droppedFile(View& view, const std::string& relative);
    PlacementFailure manifest(View& view);
    PlacementFailure versionFile(View& view);
    PlacementFailure nameFile(View& view);

    PlacementFailure place(View& view, PlacementChange served);
    // The old release's manifest or version file under a name the new one does not take.
    void putAside(View& view, PlacementChange::Serves serves, const std::string& relative);
    // A move aside names what the view saw standing there.
    void change(View& view, PlacementChange step, const Seen& standing);
    void change(View& view, PlacementChange step);
    void say(std::string line);
    void stop(PlacementStage stage, std::string what);
    void belowLink(const std::string& relative, const std::string& above);
    bool onlyDropped(View& view, const std::string& relative);

    const PlacementScope& scope_;
    std::unordered_set<std::string> droppedKeys_;
    PlacementPlan* plan_ = nullptr;
    unsigned long next_ = 0;
};

}  // namespace qavra::updater
