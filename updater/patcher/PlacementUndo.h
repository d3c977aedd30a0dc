#pragma once
#include <string>

// What a placement changes in the install folder, kept so that a placement that fails, or a
// process killed while placing, leaves the installed release exactly as it was. Every change is
// written to a journal before it is made; what an entry replaces is moved aside (a rename) into
// a folder of the install folder, so it stays on the same file system. Once the new version file
// is in, the journal is committed and nothing is put back any more.
//
// Placements of one install folder, also from other processes, take turns through a lock on the
// folder; the lock goes with the process, so a killed placement never blocks the next one.
// Owned by the thread that places.
class PlacementUndo {
public:
    static constexpr const char* FOLDER = "Qavra_placement_undo";

    explicit PlacementUndo(std::string installRoot);
    ~PlacementUndo();
    PlacementUndo(const PlacementUndo&) = delete;
    PlacementUndo& operator=(const PlacementUndo&) = delete;

    // Waits for the install folder's placement lock, then finishes what an interrupted
    // placement left. False with errno set when the folder cannot be locked.
    bool Lock();
    // Starts the journal. False with errno set.
    bool Start();
    // Each is called before the change it names; false with errno set when it cannot be noted
    // (or, for MoveAside, done). Paths are relative to the install folder, with "/".
    bool Created(const std::string& relative);
    bool FolderCreated(const std::string& relative);
    bool MoveAside(const std::string& relative);
    // From here on the new release stands; a later failure or kill no longer puts anything back.
    bool Commit();
    // Puts back every change, newest first, and removes the journal's folder when all went back.
    // Logs and keeps the folder (for the next run) when something could not go back.
    bool RollBack();
    // After a commit: removes the folder with what it kept.
    void Finish();

    // At start-up: puts back what a killed placement left, unless a placement of another process
    // holds the folder now.
    static void Recover(const std::string& installRoot);

private:
    std::string path(const std::string& relative) const;
    std::string folder() const;
    bool note(char kind, unsigned long number, const std::string& relative);
    // Rolls back or discards a journal left in the folder; true when the folder is gone.
    bool settleLeftover();

    std::string root_;
    int lockFd_ = -1;
    int journalFd_ = -1;
    unsigned long moved_ = 0;
    bool committed_ = false;
};
