#include "Placement.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "FailCode.h"
#include "FileHelpers.h"
#include "Log.h"
#include "PlacementLock.h"
#include "SafePath.h"
#include "UpdateFiles.h"

namespace {

constexpr int BOOKKEEPING_TRIES = 11;
constexpr int BOOKKEEPING_PAUSE_MS = 100;
// The early write-back's state: files placed, times ONE_PLACED, and two flags.
constexpr uint64_t ONE_PLACED = 4, ALL_PLACED = 1, STOPPED = 2;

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
    size_t file = 0;    // FILE: the request's file it serves
    PlacementStage stage = PlacementStage::PLACEMENT_CHECKED;
    bool retried = false;  // up to 11 tries, 100 ms before each

    static Step of(Kind kind, Role role = FILE, std::string relative = {}) {
        Step step;
        step.kind = kind;
        step.role = role;
        step.relative = std::move(relative);
        return step;
    }
};

// What stands in the install folder once the steps planned so far are made.
struct Placement::View {
    enum Kind { NONE, FILE, FOLDER, NEW_FOLDER };
    struct Answer {
        Kind kind;
        bool planned;  // decided by a step of the plan, not by the disk
    };
    Placement& owner;
    std::unordered_map<std::string, Kind> planned;  // by name key

    Answer at(const std::string& relative) {
        if (auto it = planned.find(owner.key(relative)); it != planned.end()) return {it->second, true};
        // Below what was moved aside, replaced by a file or made new, nothing stands any more.
        for (const auto& above : FoldersAbove(relative)) {
            if (auto it = planned.find(owner.key(above)); it != planned.end()) return {NONE, true};
        }
        struct stat st {};
        if (owner.files_.Status(owner.journal_.InstallPath(relative), st) != 0) return {NONE, false};
        return {S_ISDIR(st.st_mode) ? FOLDER : FILE, false};
    }
    void set(const std::string& relative, Kind kind) { planned[owner.key(relative)] = kind; }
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
    for (const auto& path : request_.dropped) droppedKeys_.insert(key(path));
    if ((failure = check()).site != PlacementFailure::NONE) return failure;

    std::vector<Step> steps;
    std::vector<JournalRecord> records;
    if ((failure = plan(steps, records)).site != PlacementFailure::NONE) return failure;
    if (int e = journal_.Begin(records); e != 0) {
        failure.site = PlacementFailure::COPY_MANIFEST;
        failure.error = e;
        journal_.Settle();
        return failure;
    }
    if (request_.hook) request_.hook(PlacementStage::PLACEMENT_CHECKED, {});
    if (!request_.files.empty()) {
        std::vector<std::string> placed;
        for (const Step& step : steps)
            if (step.kind == Step::PLACE_COPY && step.role == Step::FILE)
                placed.push_back(journal_.InstallPath(step.relative));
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
        failure.site = PlacementFailure::COPY_MANIFEST;
        failure.error = e;
        journal_.Settle();
        return failure;
    }
    if ((e = journal_.Commit()) != 0) {
        failure.site = PlacementFailure::COPY_VERSION_FILE;
        failure.error = e;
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

bool Placement::onlyDropped(const std::string& relative) {
    // A folder is the old release's when files of it are in there and nothing else is.
    std::vector<std::string> names;
    if (files_.List(journal_.InstallPath(relative), names) != 0) return false;
    bool ours = false;
    for (const auto& name : names) {
        const std::string inner = relative + "/" + name;
        struct stat st {};
        if (files_.Status(journal_.InstallPath(inner), st) != 0) return false;
        if (S_ISDIR(st.st_mode)) {
            if (onlyDropped(inner)) {
                // Its files may all be in there, a folder further down.
                ours = true;
            } else {
                // An empty folder of the old release's is its own too.
                std::vector<std::string> innerNames;
                if (files_.List(journal_.InstallPath(inner), innerNames) != 0 || !innerNames.empty()) return false;
            }
            continue;
        }
        if (!droppedKeys_.count(key(inner))) return false;
        ours = true;
    }
    return ours;
}

PlacementFailure Placement::check() {
    // Nothing moves before what can be known to fail has been looked at: something in the way
    // that is not ours to remove, folders or entries that cannot be changed, and too little room
    // for the new files beside the old ones.
    const auto& dropped = droppedKeys_;
    const std::string root = request_.installRoot.empty() ? std::string(".") : request_.installRoot;
    std::unordered_map<std::string, int> folderError;  // relative folder ("" the root) -> errno or 0
    auto changeable = [&](const std::string& folder) {
        auto known = folderError.find(folder);
        if (known != folderError.end()) return known->second;
        const int error = files_.Changeable(folder.empty() ? root : journal_.InstallPath(folder));
        folderError.emplace(folder, error);
        return error;
    };
    uint64_t freeBytes = 0, block = 0;
    const bool spaceKnown = files_.Space(root, freeBytes, block);
    uint64_t needed = 0;
    for (const auto& file : request_.files) {
        const std::string from = stagedPath(file.relative), to = journal_.InstallPath(file.relative);
        auto fail = [&](PlacementFailure::Site site, int error) {
            PlacementFailure failure;
            failure.site = site;
            failure.error = error;
            failure.previousSession = file.fromPreviousSession;
            failure.from = from;
            failure.to = to;
            return failure;
        };
        if (from.empty() || to.empty()) return fail(PlacementFailure::COPY_FILE, EINVAL);
        std::string folder;  // where the entry is created or replaced
        for (const auto& above : FoldersAbove(file.relative)) {
            struct stat st {};
            const std::string at = journal_.InstallPath(above);
            if (files_.Status(at, st) != 0) break;
            if (S_ISDIR(st.st_mode)) {
                folder = above;
                continue;
            }
            // A file of the old release where the new one needs a folder goes first.
            if (!dropped.count(key(above))) return fail(PlacementFailure::ENSURE_DESTINATION, 0);
            if (files_.Locked(at)) return fail(PlacementFailure::COPY_FILE, EPERM);
            break;
        }
        if (int error = changeable(folder)) return fail(PlacementFailure::COPY_FILE, error);
        struct stat st {};
        if (files_.Status(to, st) == 0) {
            // A folder of the old release where the new one needs a file goes first, when
            // everything in it is the old release's to drop.
            if (S_ISDIR(st.st_mode) && !onlyDropped(file.relative)) return fail(PlacementFailure::COPY_FILE, EISDIR);
            if (files_.Locked(to)) return fail(PlacementFailure::COPY_FILE, EPERM);
        }
        uint64_t length = file.length;
        if (length == 0 || file.fromPreviousSession) {
            struct stat staged {};
            length = files_.Status(from, staged) == 0 ? static_cast<uint64_t>(staged.st_size) : 0;
        }
        needed += roundedUp(length, block);
    }
    for (const std::string* bookkeeping : {&request_.serverManifest, &request_.serverVersionFile}) {
        PlacementFailure failure;
        failure.site = bookkeeping == &request_.serverManifest ? PlacementFailure::COPY_MANIFEST
                                                               : PlacementFailure::COPY_VERSION_FILE;
        if ((failure.error = changeable(""))) return failure;
        const std::string to = journal_.InstallPath(*bookkeeping);
        if (!to.empty() && files_.Locked(to)) {
            failure.error = EPERM;
            return failure;
        }
        struct stat staged {};
        if (files_.Status(stagedPath(*bookkeeping), staged) == 0)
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
    View view{*this, {}};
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
    auto change = [&](Step step) {
        switch (step.kind) {
            case Step::MOVE_ASIDE:
                step.number = next++;
                records.push_back({JournalRecord::MOVED_ASIDE, step.number, step.relative});
                view.set(step.relative, View::NONE);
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
    auto changeOf = [](Step::Kind kind, Step::Role role, const std::string& relative, bool retried = false) {
        Step step = Step::of(kind, role, relative);
        step.retried = retried;
        return step;
    };

    say("Patcher: Copying new and replacement files into place...\n");
    bool previousAnnounced = false;
    for (size_t i = 0; i < request_.files.size(); ++i) {
        const auto& file = request_.files[i];
        if (file.fromPreviousSession && !previousAnnounced) {
            say("Patcher: Copying new/replacement files downloaded from previous session into place...\n");
            previousAnnounced = true;
        }
        for (const auto& above : FoldersAbove(file.relative)) {
            const auto standing = view.at(above);
            if (standing.kind == View::FOLDER || standing.kind == View::NEW_FOLDER) continue;
            if (standing.kind == View::FILE) {
                Step aside = changeOf(Step::MOVE_ASIDE, Step::FILE, above);
                aside.file = i;
                change(std::move(aside));
            }
            Step folder = changeOf(Step::MAKE_FOLDER, Step::FILE, above);
            folder.file = i;
            change(std::move(folder));
        }
        if (view.at(file.relative).kind != View::NONE) {
            Step aside = changeOf(Step::MOVE_ASIDE, Step::FILE, file.relative);
            aside.file = i;
            change(std::move(aside));
        }
        Step place = changeOf(Step::PLACE_COPY, Step::FILE, file.relative);
        place.file = i;
        change(std::move(place));  // a test may stop once it is in (PlacementStage::FILE_PLACED)
    }
    // All of them go to the disk while the bookkeeping below waits out its pauses.
    if (!request_.files.empty()) steps.push_back(Step::of(Step::ALL_PLACED));

    say("Patcher: Deleting unneeded files...\n");
    for (const auto& path : request_.dropped) {
        const auto standing = view.at(path);
        // Moved aside with a folder above it, or replaced by a new file of the same name: gone.
        if (standing.planned) continue;
        // Kept aside rather than deleted, so a later failure can put it back.
        if (standing.kind == View::FILE) {
            change(changeOf(Step::MOVE_ASIDE, Step::DROPPED, path));
        } else {
            steps.push_back(Step::of(Step::WARN_UNDELETED));
        }
    }
    stage(PlacementStage::EXTRANEOUS_DELETED, {});

    // The bookkeeping files, in the order the launcher has always seen them replaced.
    say("Patcher: Deleting old local manifest file...\n");
    if (!request_.localManifest.empty()) {
        const auto standing = view.at(request_.localManifest);
        if (!standing.planned && standing.kind == View::FILE)
            change(changeOf(Step::MOVE_ASIDE, Step::OLD_MANIFEST, request_.localManifest, true));
    }
    const std::string manifestTo = journal_.InstallPath(request_.serverManifest);
    say("Patcher: Copying new Manifest file into place (\"" + stagedPath(request_.serverManifest) + "\"->\"" +
        manifestTo + "\")\n");
    if (view.at(request_.serverManifest).kind != View::NONE)
        change(changeOf(Step::MOVE_ASIDE, Step::MANIFEST, request_.serverManifest));
    change(changeOf(Step::PLACE_COPY, Step::MANIFEST, request_.serverManifest, true));
    stage(PlacementStage::MANIFEST_PLACED, request_.serverManifest);

    say("Patcher: Copying new Game Version file into place (\"" + stagedPath(request_.serverVersionFile) + "\"->\"" +
        journal_.InstallPath(request_.serverVersionFile) + "\")\n");
    if (!request_.localVersionFile.empty() && request_.localVersionFile != request_.serverVersionFile) {
        // The old version file under its old name: placement goes on even if it stays.
        const auto standing = view.at(request_.localVersionFile);
        if (!standing.planned && standing.kind == View::FILE)
            change(changeOf(Step::MOVE_ASIDE, Step::OLD_VERSION_FILE, request_.localVersionFile, true));
    }
    // Under the same name, it must go aside: replaced in place, it could not come back.
    if (view.at(request_.serverVersionFile).kind != View::NONE)
        change(changeOf(Step::MOVE_ASIDE, Step::VERSION_FILE, request_.serverVersionFile));
    change(changeOf(Step::PLACE_COPY, Step::VERSION_FILE, request_.serverVersionFile, true));

    const std::string nameFile = update_files::VERSION_FILE_NAME_FILE;
    if (view.at(nameFile).kind != View::NONE) change(changeOf(Step::MOVE_ASIDE, Step::NAME_FILE, nameFile));
    Step name = changeOf(Step::PLACE_BYTES, Step::NAME_FILE, nameFile);
    name.bytes = request_.serverVersionFile + '\0';
    change(std::move(name));
    return {};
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
                return files_.RenameNew(target, journal_.KeptPath(step.number));
            case Step::MAKE_FOLDER:
                return files_.MakeFolder(target);
            default: {
                const std::string temp = journal_.TemporaryPath(step.number);
                if (attempt > 0) files_.RemoveFile(temp);  // what an earlier try left
                // Every new file comes from the download folder under its own name.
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
            earlyWriteBack_.Placed();
            if (request_.hook) request_.hook(PlacementStage::FILE_PLACED, step.relative);
        }
        return {};
    }

    PlacementFailure failure;
    failure.error = e;
    switch (step.role) {
        case Step::FILE: {
            const auto& file = request_.files[step.file];
            failure.from = stagedPath(file.relative);
            failure.to = journal_.InstallPath(file.relative);
            failure.previousSession = file.fromPreviousSession;
            if (step.kind == Step::MAKE_FOLDER) {
                logLine("Downloader::EnsurePath: Failed to create directory \"%s\". Error code: %d (%s). \n",
                        target.c_str(), e, std::strerror(e));
                failure.site = PlacementFailure::ENSURE_DESTINATION;
            } else {
                failure.site = PlacementFailure::COPY_FILE;
            }
            return failure;
        }
        case Step::DROPPED:
        case Step::OLD_VERSION_FILE:
            if (step.role == Step::DROPPED)
                logLine("Patcher: WARNING #%d, failed to delete unneeded files!\n", static_cast<int>(DL_FAIL_NONE));
            return {};
        case Step::OLD_MANIFEST:
            failure.site = PlacementFailure::DELETE_OLD_MANIFEST;
            failure.to = step.relative;
            return failure;
        case Step::MANIFEST:
            failure.site = PlacementFailure::COPY_MANIFEST;
            return failure;
        case Step::VERSION_FILE:
        case Step::NAME_FILE:
            failure.site = PlacementFailure::COPY_VERSION_FILE;
            return failure;
    }
    return failure;
}
