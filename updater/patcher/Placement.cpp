#include "Placement.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "FailCode.h"
#include "FileHelpers.h"
#include "InstallWalk.h"
#include "PlacementLock.h"
#include "SafePath.h"
#include "UpdateFiles.h"
#include "log/Log.h"

// What outside names may never take is the update files' own.
static_assert(std::string_view(update_files::VERSION_FILE_NAME_FILE) == INSTALL_NAME_FILE);
static_assert(std::string_view(update_files::UPDATE_MARKER_FILE) == INSTALL_MARKER_FILE);

namespace {

constexpr int BOOKKEEPING_TRIES = 11;
constexpr int BOOKKEEPING_PAUSE_MS = 100;
// The early write-back's state: files placed, times ONE_PLACED, and two flags.
constexpr uint64_t ONE_PLACED = 4, ALL_PLACED = 1, STOPPED = 2;
// Below this a file is left to the flushes of everything: started one by one, each small file
// costs the disk a write of its own, and together they cost more than the copying they overlap.
constexpr uint64_t EARLY_WRITE_MIN = 256 << 10;

uint64_t roundedUp(uint64_t bytes, uint64_t block) {
    return block == 0 ? bytes : (bytes + block - 1) / block * block;
}

template <typename... Args>
void logLine(const char* format, Args... args) {
    char line[5000];
    H_sprintf(line, sizeof line, format, args...);
    Log(line);
}

}  // namespace

std::vector<std::string> FoldersAbove(const std::string& relative) {
    std::vector<std::string> folders;
    for (size_t at = relative.find('/'); at != std::string::npos; at = relative.find('/', at + 1))
        folders.push_back(relative.substr(0, at));
    return folders;
}

std::string NameKey(std::string path, bool ignoreCase) {
    for (char& c : path) {
        if (c == '\\') c = '/';
        if (ignoreCase) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return path;
}

// One change of the plan, or a point where the placement logs or lets a test stop it.
struct Placement::Step {
    enum Kind { MOVE_ASIDE, MAKE_FOLDER, PLACE_COPY, PLACE_BYTES, SAY, WARN_UNDELETED, STAGE, ALL_PLACED };
    // What the step is for, which decides how its failure is reported.
    enum Role { FILE, DROPPED, OLD_MANIFEST, MANIFEST, OLD_VERSION_FILE, VERSION_FILE, NAME_FILE };
    Kind kind = SAY;
    Role role = FILE;
    std::string relative;  // in the install folder
    unsigned long number = 0;
    std::string text;   // SAY: the line
    std::string bytes;  // PLACE_BYTES
    // MOVE_ASIDE: what stands there was, when planned, the file system's same file as what an
    // earlier step moved aside from this name; a file with more than one name may be either.
    std::string sameAs;
    size_t file = 0;            // FILE: the request's file it serves
    bool writtenEarly = false;  // PLACE_COPY of a FILE: the early write-back starts writing it
    PlacementStage stage = PlacementStage::PLACEMENT_CHECKED;
    bool retried = false;  // up to 11 tries, 100 ms before each

    // Where a failure to change the step's name is reported.
    PlacementFailure::Site siteOfTarget() const;
    static Step of(Kind kind, Role role = FILE, std::string relative = {}) {
        Step step;
        step.kind = kind;
        step.role = role;
        step.relative = std::move(relative);
        return step;
    }
};

// What stands in the install folder once the steps planned so far are made: what the plan decided,
// else what the walk finds on the disk.
struct Placement::View {
    enum Kind { NONE, FILE, FOLDER, NEW_FOLDER, BELOW, UNKNOWN };
    struct Answer {
        Kind kind = NONE;
        bool planned = false;  // decided by a step of the plan, not by the disk
        Standing disk;         // what the disk holds, when not planned
        std::string sameAs;    // the disk's file is one moved aside from this name; it has other names too
    };
    Placement& owner;
    InstallWalk walk;
    std::unordered_map<std::string, Kind> planned;  // by name key
    // What the plan moves aside, as the file system tells entries apart, with the name it goes
    // from: a name that the keys do not fold together (letter case beyond ASCII) may still be the
    // same entry.
    std::map<std::pair<dev_t, ino_t>, std::string> movedAside;

    View(Placement& placement) : owner(placement), walk(placement.journal_, placement.files_, true) {}

    Answer at(const std::string& relative) {
        if (auto it = planned.find(owner.key(relative)); it != planned.end()) return {it->second, true, {}, {}};
        // Below what was moved aside, replaced by a file or made new, nothing stands any more.
        for (const auto& above : FoldersAbove(relative)) {
            if (planned.count(owner.key(above))) return {NONE, true, {}, {}};
            const Standing folder = walk.At(above);
            if (folder.kind != Standing::FOLDER) break;
            if (movedAside.count({folder.device, folder.inode})) return {NONE, true, {}, {}};
        }
        Answer answer;
        answer.disk = walk.At(relative);
        switch (answer.disk.kind) {
            case Standing::NONE:
                answer.kind = NONE;
                break;
            case Standing::FILE:
                answer.kind = FILE;
                break;
            case Standing::FOLDER:
                answer.kind = FOLDER;
                break;
            case Standing::BELOW:
                answer.kind = BELOW;
                break;
            case Standing::UNKNOWN:
                answer.kind = UNKNOWN;
                break;
        }
        if (answer.kind == FILE || answer.kind == FOLDER) {
            if (auto it = movedAside.find({answer.disk.device, answer.disk.inode}); it != movedAside.end()) {
                // The one entry of that name: gone. One of several names: the step looks again.
                if (answer.disk.names <= 1) return {NONE, true, {}, {}};
                answer.sameAs = it->second;
            }
        }
        return answer;
    }
    void set(const std::string& relative, Kind kind) { planned[owner.key(relative)] = kind; }
    void setAside(const std::string& relative, const Answer& was) {
        set(relative, NONE);
        if (!was.planned) movedAside.emplace(std::make_pair(was.disk.device, was.disk.inode), relative);
    }
};

Placement::Placement(PlacementRequest request)
    : request_(std::move(request)), files_(CurrentPlacementFiles()), journal_(request_.installRoot, files_) {}

std::string Placement::key(std::string path) const {
    return NameKey(std::move(path), request_.namesIgnoreCase);
}

void Placement::EarlyWriteBack::Start(PlacementFiles& files, std::vector<std::string> paths, std::string root) {
    if (helper_.joinable()) return;
    try {
        helper_ =
            std::thread([this, &files, paths = std::move(paths), root = std::move(root)] { run(files, paths, root); });
    } catch (const std::system_error&) {
        // Without a helper the flush before the commit does all the writing.
    }
}

void Placement::EarlyWriteBack::run(PlacementFiles& files, const std::vector<std::string>& paths,
                                    const std::string& root) {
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

void Placement::EarlyWriteBack::Placed() {
    state_.fetch_add(ONE_PLACED);
    state_.notify_one();
}

void Placement::EarlyWriteBack::AllPlaced() {
    state_.fetch_or(ALL_PLACED);
    state_.notify_one();
}

int Placement::EarlyWriteBack::Wait() {
    if (helper_.joinable()) helper_.join();
    return error_;
}

void Placement::EarlyWriteBack::Stop() {
    state_.fetch_or(STOPPED);
    state_.notify_one();
    Wait();
}

std::string Placement::flushRoot() const {
    return request_.installRoot.empty() ? std::string(".") : request_.installRoot;
}

std::string Placement::stagedPath(const std::string& relative) const {
    auto path = JoinInside(request_.stagingRoot, relative);
    return path ? path->string() : std::string();
}

PlacementJournal::Settled Placement::RecoverInterrupted(const std::string& installRoot) {
    PlacementFiles& files = CurrentPlacementFiles();
    PlacementJournal journal(installRoot, files);
    struct stat st {};
    if (files.Status(journal.FolderPath(), st) == ENOENT) return PlacementJournal::Settled::NOTHING;
    PlacementLock lock;
    // A placement running now holds the lock; its journal is not a leftover.
    if (!lock.TryAcquire(installRoot)) return PlacementJournal::Settled::NOTHING;
    return journal.Settle();
}

PlacementFailure Placement::Run() {
    PlacementFailure failure;
    if (request_.stagingRoot.empty()) {
        failure.site = PlacementFailure::DOWNLOAD_PATH;
        failure.error = ENOENT;
        return failure;
    }
    PlacementLock lock;
    errno = 0;
    if (!lock.Acquire(request_.installRoot)) {
        failure.site = PlacementFailure::LOCKED_OUT;
        failure.error = errno ? errno : EIO;
        failure.from = request_.stagingRoot;
        failure.to = request_.installRoot;
        return failure;
    }
    // Normally settled at start-up already; another process may have left one since, and then the
    // release this update was compared against is not the one that stands now: the next check
    // compares again.
    switch (journal_.Settle()) {
        case PlacementJournal::Settled::PUT_BACK:
        case PlacementJournal::Settled::FINISHED:
        case PlacementJournal::Settled::REFUSED:
        case PlacementJournal::Settled::GAVE_UP:
            failure.site = PlacementFailure::JOURNAL;
            failure.to = journal_.FolderPath();
            return failure;
        case PlacementJournal::Settled::BLOCKED:
            failure.site = PlacementFailure::LOCKED_OUT;
            failure.error = EEXIST;
            failure.from = request_.stagingRoot;
            failure.to = request_.installRoot;
            return failure;
        default:
            break;
    }
    // A launcher that waited to patch may have compared hours ago; another one placed since.
    if (request_.installedAsCompared && !request_.installedAsCompared()) {
        failure.site = PlacementFailure::INSTALL_MOVED;
        failure.to = request_.installRoot;
        return failure;
    }
    for (const auto& path : request_.dropped) droppedKeys_.insert(key(path));

    std::vector<Step> steps;
    std::vector<JournalRecord> records;
    if ((failure = plan(steps, records)).site != PlacementFailure::NONE) return failure;
    if ((failure = check(steps)).site != PlacementFailure::NONE) return failure;
    if (int e = journal_.Begin(records); e != 0) {
        failure.site = PlacementFailure::WRITE_JOURNAL;
        failure.error = e;
        failure.to = journal_.FolderPath();
        journal_.Settle();
        return failure;
    }
    if (request_.hook) request_.hook(PlacementStage::PLACEMENT_CHECKED, {});
    if (!request_.files.empty()) {
        std::vector<std::string> placed;
        for (Step& step : steps) {
            if (step.kind == Step::PLACE_COPY && step.role == Step::FILE && lengths_[step.file] >= EARLY_WRITE_MIN) {
                step.writtenEarly = true;
                placed.push_back(journal_.InstallPath(step.relative));
            }
        }
        earlyWriteBack_.Start(files_, std::move(placed), flushRoot());
    }
    for (const Step& step : steps) {
        if ((failure = perform(step)).site != PlacementFailure::NONE) {
            earlyWriteBack_.Stop();
            journal_.Settle();
            return failure;
        }
    }
    // Everything placed is on the disk before the commit that announces it. A write that failed
    // ahead fails the placement here: the flush after it may not hear of it again.
    int e = earlyWriteBack_.Wait();
    if (e == 0) e = files_.FlushAll(flushRoot());
    if (e != 0) {
        failure.site = PlacementFailure::FLUSH;
        failure.error = e;
        failure.to = flushRoot();
        journal_.Settle();
        return failure;
    }
    if ((e = journal_.Commit()) != 0) {
        failure.site = PlacementFailure::WRITE_JOURNAL;
        failure.error = e;
        failure.to = journal_.FolderPath();
        journal_.Settle();
        return failure;
    }
    if (request_.hook) {
        request_.hook(PlacementStage::VERSION_FILE_PLACED, request_.serverVersionFile);
        request_.hook(PlacementStage::NAME_FILE_WRITTEN, request_.serverVersionFile);
    }
    // Committed: settling now only clears away what was kept for the old release.
    journal_.Settle();
    return failure;
}

bool Placement::sameEntry(const std::string& a, const std::string& b) {
    struct stat x {};
    struct stat y {};
    return files_.Status(a, x) == 0 && files_.Status(b, y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

bool Placement::onlyDropped(View& view, const std::string& relative) {
    // A folder is the old release's when files of it are in there and nothing else is.
    std::vector<std::string> names;
    if (files_.List(journal_.InstallPath(relative), names) != 0) return false;
    bool ours = false;
    for (const auto& name : names) {
        const std::string inner = relative + "/" + name;
        const Standing standing = view.walk.At(inner);
        if (standing.kind == Standing::FOLDER) {
            if (onlyDropped(view, inner)) {
                // Its files may all be in there, a folder further down.
                ours = true;
            } else {
                // An empty folder of the old release's is its own too.
                std::vector<std::string> innerNames;
                if (files_.List(journal_.InstallPath(inner), innerNames) != 0 || !innerNames.empty()) return false;
            }
            continue;
        }
        if (standing.kind != Standing::FILE || !droppedKeys_.count(key(inner))) return false;
        ours = true;
    }
    return ours;
}

PlacementFailure::Site Placement::Step::siteOfTarget() const {
    switch (role) {
        case MANIFEST:
            return PlacementFailure::COPY_MANIFEST;
        case VERSION_FILE:
        case NAME_FILE:
            return PlacementFailure::COPY_VERSION_FILE;
        case OLD_MANIFEST:
            return PlacementFailure::DELETE_OLD_MANIFEST;
        default:
            return PlacementFailure::COPY_FILE;
    }
}

PlacementFailure Placement::failureOf(const Step& step, PlacementFailure::Site site, int error) const {
    PlacementFailure failure;
    failure.site = site;
    failure.error = error;
    std::string relative;  // the new file the step serves
    switch (step.role) {
        case Step::FILE:
            relative = request_.files[step.file].relative;
            failure.previousSession = request_.files[step.file].fromPreviousSession;
            break;
        case Step::MANIFEST:
            relative = request_.serverManifest;
            break;
        case Step::VERSION_FILE:
            relative = request_.serverVersionFile;
            break;
        case Step::NAME_FILE:
            failure.to = journal_.InstallPath(step.relative);
            return failure;
        default:
            failure.to = step.relative;
            return failure;
    }
    failure.from = stagedPath(relative);
    failure.to = journal_.InstallPath(relative);
    return failure;
}

PlacementFailure Placement::check(const std::vector<Step>& steps) {
    // Nothing moves before what can be known to fail has been looked at: entries that cannot be
    // moved, folders where entries cannot be made or removed, and too little room for the new
    // files beside the old ones.
    const std::string root = flushRoot();
    std::unordered_map<std::string, int> folderError;  // by key of the relative folder ("" the root): errno or 0
    auto changeable = [&](const std::string& folder) {
        auto known = folderError.find(key(folder));
        if (known != folderError.end()) return known->second;
        const int error = files_.Changeable(folder.empty() ? root : journal_.InstallPath(folder));
        folderError.emplace(key(folder), error);
        return error;
    };
    for (const Step& step : steps) {
        if (step.kind != Step::MOVE_ASIDE && step.kind != Step::MAKE_FOLDER && step.kind != Step::PLACE_COPY &&
            step.kind != Step::PLACE_BYTES)
            continue;
        // What the old release leaves behind when it cannot go does not stop the placement; the old
        // manifest's tries tell for themselves.
        if (step.role == Step::DROPPED || step.role == Step::OLD_VERSION_FILE || step.role == Step::OLD_MANIFEST)
            continue;
        const size_t slash = step.relative.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : step.relative.substr(0, slash);
        // A folder the plan makes is the placement's own: nothing to look at there.
        if (step.kind == Step::MAKE_FOLDER) folderError.emplace(key(step.relative), 0);
        if (int error = changeable(folder)) return failureOf(step, step.siteOfTarget(), error);
        if (step.kind == Step::MOVE_ASIDE && files_.Locked(journal_.InstallPath(step.relative)))
            return failureOf(step, step.siteOfTarget(), EPERM);
    }

    uint64_t freeBytes = 0, block = 0;
    const bool spaceKnown = files_.Space(root, freeBytes, block);
    // On the install folder's file system each download is placed itself, by a second name, which
    // takes no room; elsewhere it is copied. A second name refused after all is copied then, and a
    // copy that finds no room fails and puts the release back as any failed step does.
    struct stat installFolder {}, stagingFolder {};
    const bool copied = files_.Status(root, installFolder) != 0 ||
                        files_.Status(request_.stagingRoot, stagingFolder) != 0 ||
                        installFolder.st_dev != stagingFolder.st_dev;
    uint64_t needed = 0;
    lengths_.clear();
    for (const auto& file : request_.files) {
        uint64_t length = file.length;
        if (length == 0 || file.fromPreviousSession) {
            struct stat staged {};
            length = files_.Status(stagedPath(file.relative), staged) == 0 ? static_cast<uint64_t>(staged.st_size) : 0;
        }
        lengths_.push_back(length);
        if (copied) needed += roundedUp(length, block);
    }
    for (const std::string* bookkeeping : {&request_.serverManifest, &request_.serverVersionFile}) {
        struct stat staged {};
        if (copied && files_.Status(stagedPath(*bookkeeping), staged) == 0)
            needed += roundedUp(static_cast<uint64_t>(staged.st_size), block);
    }
    // The journal, the name file and the folder that keeps the old files.
    needed += 4 * roundedUp(1, block) + request_.files.size() * 64;
    if (spaceKnown && needed > freeBytes) {
        logLine("Patcher: The new files need %llu bytes; %llu are free in \"%s\".\n",
                static_cast<unsigned long long>(needed), static_cast<unsigned long long>(freeBytes), root.c_str());
        PlacementFailure failure;
        failure.site = PlacementFailure::COPY_FILE;
        failure.error = ENOSPC;
        failure.from = request_.stagingRoot;
        failure.to = request_.installRoot;
        return failure;
    }
    return {};
}

PlacementFailure Placement::plan(std::vector<Step>& steps, std::vector<JournalRecord>& records) {
    View view(*this);
    unsigned long next = journal_.FirstFreeNumber();
    auto say = [&](std::string line) {
        Step step = Step::of(Step::SAY);
        step.text = std::move(line);
        steps.push_back(std::move(step));
    };
    auto stage = [&](PlacementStage s, std::string what) {
        Step step = Step::of(Step::STAGE, Step::FILE, std::move(what));
        step.stage = s;
        steps.push_back(std::move(step));
    };
    // A move aside names what the view saw standing there.
    auto change = [&](Step step, const View::Answer& standing = {}) {
        switch (step.kind) {
            case Step::MOVE_ASIDE:
                step.number = next++;
                step.sameAs = standing.sameAs;
                records.push_back({JournalRecord::MOVED_ASIDE, step.number, step.relative});
                view.setAside(step.relative, standing);
                break;
            case Step::MAKE_FOLDER:
                records.push_back({JournalRecord::FOLDER_CREATED, 0, step.relative});
                view.set(step.relative, View::NEW_FOLDER);
                break;
            default:
                step.number = next++;
                records.push_back({JournalRecord::CREATED, step.number, step.relative});
                view.set(step.relative, View::FILE);
                break;
        }
        steps.push_back(std::move(step));
    };
    auto changeOf = [](Step::Kind kind, Step::Role role, const std::string& relative, size_t file = 0,
                       bool retried = false) {
        Step step = Step::of(kind, role, relative);
        step.file = file;
        step.retried = retried;
        return step;
    };
    auto belowLink = [&](const std::string& relative, const View::Answer& standing) {
        say(LeftBelowLinkLine(journal_, relative, standing.disk.above));
    };

    // One rule for every new file, the release's and the bookkeeping's alike. Each folder above it
    // is a folder, or is made where nothing stands, or replaces a file of the old release's to
    // drop; what stands at its name is replaced when it is a file (a link itself, never what it
    // names), or a folder that holds only what the old release drops. Anything else is refused
    // before anything moves: a folder of someone else's or of this placement's, a name below a
    // link.
    auto place = [&](Step served) -> PlacementFailure {
        const std::string relative = served.relative;
        for (const auto& above : FoldersAbove(relative)) {
            const auto standing = view.at(above);
            if (standing.kind == View::FOLDER || standing.kind == View::NEW_FOLDER) continue;
            if (standing.kind == View::FILE) {
                if (standing.planned || !droppedKeys_.count(key(above)))
                    return failureOf(served, PlacementFailure::ENSURE_DESTINATION, 0);
                change(changeOf(Step::MOVE_ASIDE, served.role, above, served.file), standing);
            } else if (standing.kind != View::NONE) {
                return failureOf(served, PlacementFailure::ENSURE_DESTINATION, standing.disk.error);
            }
            change(changeOf(Step::MAKE_FOLDER, served.role, above, served.file));
        }
        const auto standing = view.at(relative);
        switch (standing.kind) {
            case View::NONE:
                break;
            case View::FILE:
                change(changeOf(Step::MOVE_ASIDE, served.role, relative, served.file), standing);
                break;
            case View::FOLDER:
                if (!onlyDropped(view, relative)) return failureOf(served, served.siteOfTarget(), EISDIR);
                change(changeOf(Step::MOVE_ASIDE, served.role, relative, served.file), standing);
                break;
            case View::UNKNOWN:
                return failureOf(served, served.siteOfTarget(), standing.disk.error);
            default:
                return failureOf(served, served.siteOfTarget(), EISDIR);
        }
        change(std::move(served));
        return {};
    };
    // The old release's manifest or version file under a name the new one does not take.
    auto putAside = [&](Step::Role role, const std::string& relative) {
        const auto standing = view.at(relative);
        if (standing.planned) return;
        if (standing.kind == View::FILE) {
            change(changeOf(Step::MOVE_ASIDE, role, relative, 0, true), standing);
        } else if (standing.kind == View::BELOW && standing.disk.link) {
            belowLink(relative, standing);
        }
    };

    say("Patcher: Copying new and replacement files into place...\n");
    bool previousAnnounced = false;
    for (size_t i = 0; i < request_.files.size(); ++i) {
        const auto& file = request_.files[i];
        if (file.fromPreviousSession && !previousAnnounced) {
            say("Patcher: Copying new/replacement files downloaded from previous session into place...\n");
            previousAnnounced = true;
        }
        // A test may stop once it is in (PlacementStage::FILE_PLACED).
        if (auto failure = place(changeOf(Step::PLACE_COPY, Step::FILE, file.relative, i));
            failure.site != PlacementFailure::NONE)
            return failure;
    }
    // All of them go to the disk while the bookkeeping below waits out its pauses.
    if (!request_.files.empty()) steps.push_back(Step::of(Step::ALL_PLACED));

    say("Patcher: Deleting unneeded files...\n");
    for (const auto& path : request_.dropped) {
        const auto standing = view.at(path);
        // Moved aside with a folder above it, or replaced by a new file of the same name (as the
        // file system tells names apart): gone.
        if (standing.planned) continue;
        // Kept aside rather than deleted, so a later failure can put it back.
        if (standing.kind == View::FILE) {
            change(changeOf(Step::MOVE_ASIDE, Step::DROPPED, path), standing);
            continue;
        }
        // What a link above it leads to is not the release's.
        if (standing.kind == View::BELOW && standing.disk.link) belowLink(path, standing);
        steps.push_back(Step::of(Step::WARN_UNDELETED));
    }
    stage(PlacementStage::EXTRANEOUS_DELETED, {});

    // The bookkeeping files, in the order the launcher has always seen them replaced.
    say("Patcher: Deleting old local manifest file...\n");
    if (!request_.localManifest.empty()) putAside(Step::OLD_MANIFEST, request_.localManifest);
    const std::string manifestTo = journal_.InstallPath(request_.serverManifest);
    say("Patcher: Copying new Manifest file into place (\"" + stagedPath(request_.serverManifest) + "\"->\"" +
        manifestTo + "\")\n");
    if (auto failure = place(changeOf(Step::PLACE_COPY, Step::MANIFEST, request_.serverManifest, 0, true));
        failure.site != PlacementFailure::NONE)
        return failure;
    stage(PlacementStage::MANIFEST_PLACED, request_.serverManifest);

    say("Patcher: Copying new Game Version file into place (\"" + stagedPath(request_.serverVersionFile) + "\"->\"" +
        journal_.InstallPath(request_.serverVersionFile) + "\")\n");
    // The old version file under its old name: placement goes on even if it stays.
    if (!request_.localVersionFile.empty() && request_.localVersionFile != request_.serverVersionFile)
        putAside(Step::OLD_VERSION_FILE, request_.localVersionFile);
    // Under the same name, it goes aside too: replaced in place, it could not come back.
    if (auto failure = place(changeOf(Step::PLACE_COPY, Step::VERSION_FILE, request_.serverVersionFile, 0, true));
        failure.site != PlacementFailure::NONE)
        return failure;

    Step name = changeOf(Step::PLACE_BYTES, Step::NAME_FILE, update_files::VERSION_FILE_NAME_FILE);
    name.bytes = request_.serverVersionFile + '\0';
    return place(std::move(name));
}

PlacementFailure Placement::perform(const Step& step) {
    switch (step.kind) {
        case Step::SAY:
            Log(step.text.c_str());
            return {};
        case Step::WARN_UNDELETED:
            logLine("Patcher: WARNING #%d, failed to delete unneeded files!\n", static_cast<int>(DL_FAIL_NONE));
            return {};
        case Step::STAGE:
            if (request_.hook) request_.hook(step.stage, step.relative);
            return {};
        case Step::ALL_PLACED:
            earlyWriteBack_.AllPlaced();
            return {};
        default:
            break;
    }
    const std::string target = journal_.InstallPath(step.relative);
    auto once = [&](int attempt) -> int {
        switch (step.kind) {
            case Step::MOVE_ASIDE:
                // Never what this placement has put under the other name.
                if (!step.sameAs.empty() && sameEntry(target, journal_.InstallPath(step.sameAs))) return EEXIST;
                return files_.RenameNew(target, journal_.KeptPath(step.number));
            case Step::MAKE_FOLDER:
                return files_.MakeFolder(target);
            default: {
                // Every new file comes from the download folder under its own name. The download
                // itself is placed, by a second name, where both folders share a file system:
                // nothing is copied, and deleting the download folder frees nothing. It stands
                // whole at once, as a copy renamed into place does.
                if (step.kind == Step::PLACE_COPY && !linksRefused_) {
                    const int e = files_.LinkNew(stagedPath(step.relative), target);
                    if (e == 0 || e == EEXIST) return e;
                    // Anything else is for the copy to answer; a file system that takes no second
                    // name from this folder takes none for the next file either.
                    if (e == EXDEV || e == EPERM || e == ENOTSUP || e == ENOSYS) linksRefused_ = true;
                }
                const std::string temp = journal_.TemporaryPath(step.number);
                if (attempt > 0) files_.RemoveFile(temp);  // what an earlier try left
                int e = step.kind == Step::PLACE_COPY ? files_.CopyNew(stagedPath(step.relative), temp)
                                                      : files_.WriteNew(temp, step.bytes);
                return e != 0 ? e : files_.RenameNew(temp, target);
            }
        }
    };
    int e = 0;
    if (step.retried) {
        for (int i = 0; i < BOOKKEEPING_TRIES; ++i) {
            OS_Sleep(BOOKKEEPING_PAUSE_MS);
            if ((e = once(i)) == 0) break;
        }
    } else {
        e = once(0);
    }
    if (e == 0) {
        if (step.role == Step::FILE && step.kind == Step::PLACE_COPY) {
            if (step.writtenEarly) earlyWriteBack_.Placed();
            if (request_.hook) request_.hook(PlacementStage::FILE_PLACED, step.relative);
        }
        return {};
    }

    switch (step.role) {
        case Step::DROPPED:
            logLine("Patcher: WARNING #%d, failed to delete unneeded files!\n", static_cast<int>(DL_FAIL_NONE));
            return {};
        case Step::OLD_VERSION_FILE:
            return {};
        default:
            if (step.kind == Step::MAKE_FOLDER) {
                logLine("Downloader::EnsurePath: Failed to create directory \"%s\". Error code: %d (%s). \n",
                        target.c_str(), e, std::strerror(e));
                return failureOf(step, PlacementFailure::ENSURE_DESTINATION, e);
            }
            return failureOf(step, step.siteOfTarget(), e);
    }
}
