// The placement journal: its records, its bytes, and the journal of one install folder.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "patcher/InstallRoot.h"
#include "patcher/InstallWalk.h"
#include "patcher/PlacementFiles.h"

namespace qavra::updater {

// One change of a placement as its journal records it, before the change is made.
struct JournalRecord {
    enum Kind : char {
        MOVED_ASIDE = 'R',     // what stood at `relative` is kept in the journal's folder under `number`
        CREATED = 'C',         // a new file goes where nothing stands (a copy is first written as temporary `number`)
        FOLDER_CREATED = 'D',  // a new folder where nothing stands
        COMMITTED = 'K',       // the new release stands; nothing is put back any more
    };
    Kind kind = COMMITTED;
    unsigned long number = 0;
    std::string relative;  // a safe placement path (InstallName.h), "/" separated; empty for COMMITTED
    bool operator==(const JournalRecord&) const = default;
};

// The journal's bytes: one "<kind><number> <relative>\0" per record.
std::string EncodeJournal(const std::vector<JournalRecord>& records);

// The records of a journal's bytes, or why they cannot be trusted. A last record cut short (no
// final NUL) was never finished and its change never begun: it is left out. Anything else that
// is not a record this updater writes refuses the whole journal: an unknown kind, a path that
// is not a safe placement path in its normal form, a number too large to count on from or used
// twice for what is kept or written, anything after the commit.
struct ReadJournal {
    std::vector<JournalRecord> records;
    bool committed = false;
    std::string refusal;  // empty when the journal can be trusted
};
ReadJournal DecodeJournal(std::string_view bytes);

// The install folder's placement journal and what it keeps, in the placement folder (see
// InstallName.h): the journal, what was moved aside under its number ("<n>") and the new files copied
// under theirs ("new-<n>"). Written ahead: every record is on the disk before the first change, so
// whatever a crash leaves, Settle finds every change named. Its caller holds the install folder's
// PlacementLock. Owned by the thread that places or recovers.
class PlacementJournal {
public:
    PlacementJournal(std::string installRoot, PlacementFiles& files);

    // The install folder it is kept in: its paths, and those of whoever holds it, are its join.
    const InstallRoot& Install() const { return install_; }
    // The placement's folder, where the journal and what it keeps are.
    std::string FolderPath() const { return install_.FolderPath(); }

    std::string KeptPath(unsigned long number) const;
    std::string TemporaryPath(unsigned long number) const;

    // ---- the placement's side ----
    // The first number that names nothing left in the folder (by an earlier journal set aside).
    unsigned long FirstFreeNumber();
    // Makes the folder and the journal and writes all records to the disk before anything else
    // changes. 0 or errno (EOVERFLOW: a number too large to read back).
    int Begin(const std::vector<JournalRecord>& records);
    // Writes the commit record to the disk: from here on the new release stands. 0 or errno.
    int Commit();

    // ---- recovery ----
    enum class Settled {
        NOTHING,   // no journal
        PUT_BACK,  // not committed: the release as it was before stands again
        FINISHED,  // committed: the new release stands; what was kept for it is gone
        GAVE_UP,   // something could not be put back: see below
        REFUSED,   // the journal cannot be trusted: nothing it names was touched
        BLOCKED,   // something that is not the placement's folder stands under its name
    };
    // Settles the journal found on the disk: after a failed placement, after a crash, and to end a
    // committed placement. Every step first looks whether what it would restore already stands,
    // so a settling stopped half way (even by a power cut) is finished by the next one.
    //
    // A journal that cannot be settled never blocks updates: what can be put back is put back;
    // the install folder is marked as holding no known release (version 0.0.0) with a manifest
    // that lists what really stands there, by content (every path of the installed manifest and
    // of the journal that holds a file, with its length and CRC-32), so the next update fetches
    // and places exactly what differs from the server's release and drops the rest; and the
    // journal is set aside in the folder, with what it kept, for inspection. A journal that
    // cannot be trusted is handled the same way, except that nothing it names is touched or
    // read. Nothing is deleted that no record names: it is kept, and logged.
    Settled Settle();

private:
    struct Outcome {
        bool releaseWhole = true;  // every change to the release was undone (or redone)
        bool tidy = true;          // everything the journal kept or wrote is gone
    };
    Outcome rollBack(const std::vector<JournalRecord>& records);
    Outcome rollForward(const std::vector<JournalRecord>& records);
    // Removes what was kept at path, a folder with everything in it; `inside` tells that
    // something inside a folder went.
    int removeKept(const std::string& path, bool& inside);
    // Whether a name is in the folder now: one listing instead of one look per record.
    using Present = std::function<bool(const std::string&)>;
    Present inFolder();
    // Indices of the moves aside of each name, in order.
    using AsideAt = std::unordered_map<std::string, std::vector<size_t>>;
    bool undoCreated(const std::vector<JournalRecord>& records, size_t at, const AsideAt& asideAt);
    bool undoFolder(const JournalRecord& r);
    bool undoMovedAside(const JournalRecord& r);
    // Version 0.0.0 and the manifest of what stands (see Settle and UnknownRelease). The records
    // are those of a trusted journal, else none.
    bool describeWhatStands(const std::vector<JournalRecord>& records);
    // Renames the journal to a name of its own in the folder; what it names stays.
    bool setAside();
    // Removes the journal, then the folder when nothing else is left in it (which is logged).
    void removeJournal();
    std::string journalPath() const;
    // What stands at a name of the install folder, never looked at through a link; a name below
    // one is logged as left alone.
    Standing reach(const std::string& relative);

    InstallRoot install_;
    PlacementFiles& files_;
};

}  // namespace qavra::updater
