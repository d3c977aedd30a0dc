#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "PlacementJournal.h"

// Points of placement at which a test may stop the process to check that an interrupted
// update is completed by the next run.
enum class PlacementStage {
    PLACEMENT_CHECKED,    // the checks before placement passed and the journal is on the disk; nothing has moved yet
    FILE_PLACED,          // one new or changed file is in place (argument: its manifest path)
    EXTRANEOUS_DELETED,   // every file the new manifest no longer lists is gone
    MANIFEST_PLACED,      // the new manifest is in the install folder
    VERSION_FILE_PLACED,  // the new game version file is in the install folder, and committed
    NAME_FILE_WRITTEN,    // the version-file-name file names the new version file, and is committed
};
using PlacementHook = std::function<void(PlacementStage, const std::string&)>;

// What the patcher asks one placement to do. Every name is a safe install path (SafePath.h).
struct PlacementRequest {
    std::string installRoot;  // the install folder, as the launcher gives it
    std::string stagingRoot;  // the download folder, where every new file is
    struct File {
        std::string relative;
        bool fromPreviousSession = false;  // found in the download folder, not downloaded now
        uint64_t length = 0;               // as the manifest says; 0: measured from the staged copy
    };
    std::vector<File> files;           // in the order they are placed
    std::vector<std::string> dropped;  // the old release's files the new one does not list
    std::string serverManifest, localManifest;
    std::string serverVersionFile, localVersionFile;
    bool namesIgnoreCase = false;  // the install folder's file system ignores letter case
    // Whether the installed release is still the one the plan was made against; asked under the
    // lock, before anything moves. Unset: not asked.
    std::function<bool()> installedAsCompared;
    PlacementHook hook;
};

// Why a placement failed, for the patcher to record at its own site (every code the launcher
// sees stays the patcher's).
struct PlacementFailure {
    enum Site {
        NONE,
        DOWNLOAD_PATH,        // no download folder
        LOCKED_OUT,           // the install folder could not be locked, or its folder is in the way
        INSTALL_MOVED,        // another placement changed the installed release since the comparison (to: the folder)
        JOURNAL,              // an interrupted placement's journal could not be settled or trusted
        ENSURE_DESTINATION,   // a folder for a new file cannot be made (107)
        COPY_FILE,            // a new file cannot be put in place (from, to)
        COPY_MANIFEST,        // the new manifest cannot be put in place
        DELETE_OLD_MANIFEST,  // the old manifest cannot be put away (to: its name)
        COPY_VERSION_FILE,    // the new version file or the name file cannot be put in place
        WRITE_JOURNAL,        // the journal or its commit cannot be written to the disk (to: its folder)
        FLUSH,                // what was placed cannot be written to the disk before the commit (to: the folder)
    };
    Site site = NONE;
    int error = 0;  // the system error of the failed step
    bool previousSession = false;
    std::string from, to;
};

// One placement of a new release, and the recovery of an interrupted one: the plan of every
// change, its journal and the file operations, in one place the patcher enters once. Every path
// in the install folder is made by the journal's one join. Nothing changes before every change
// is on the disk in the journal; any failure before the commit puts the release back as it was,
// and a crash leaves either the old release or, once committed, the new one, whole.
// Owned by the thread that places (the patch worker).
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
    struct Step;
    struct View;
    // Decides every change, refusing what may not be changed, before anything moves.
    PlacementFailure plan(std::vector<Step>& steps, std::vector<JournalRecord>& records);
    // Looks at what the planned changes need of the disk before anything moves.
    PlacementFailure check(const std::vector<Step>& steps);
    PlacementFailure perform(const Step& step);
    PlacementFailure failureOf(const Step& step, PlacementFailure::Site site, int error) const;
    std::string key(std::string path) const;
    std::string stagedPath(const std::string& relative) const;
    bool onlyDropped(View& view, const std::string& relative);
    bool sameEntry(const std::string& a, const std::string& b);

    // Writes the new files to the disk on a helper thread while the placing one goes on: each as
    // soon as it is in place, then everything once they all are. So the disk works while files are
    // still being copied, and while the bookkeeping after them waits out its pauses, instead of
    // only once the commit's flush asks. The helper only writes and leaves its answer; the placing
    // thread owns the rest.
    class EarlyWriteBack {
    public:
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

    std::string flushRoot() const;

    PlacementRequest request_;
    PlacementFiles& files_;
    PlacementJournal journal_;
    std::unordered_set<std::string> droppedKeys_;
    std::vector<uint64_t> lengths_;  // of the request's files, as the check found them
    bool linksRefused_ = false;      // the install folder takes no second name of a download
    EarlyWriteBack earlyWriteBack_;  // last: ended before anything it may use
};

// Path segments above a relative path, outermost first ("a/b/c" gives "a", "a/b").
std::vector<std::string> FoldersAbove(const std::string& relative);
// A path as a file system that does or does not ignore letter case tells names apart.
std::string NameKey(std::string path, bool ignoreCase);
