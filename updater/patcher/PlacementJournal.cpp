// The placement journal: its bytes, writing it ahead, and settling what it names after a failure or a crash.
#include "patcher/PlacementJournal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "downloader/InstallName.h"
#include "log/Log.h"
#include "patcher/InstallWalk.h"
#include "patcher/PatcherLog.h"
#include "patcher/UnknownRelease.h"

namespace qavra::updater {

namespace {

constexpr const char* JOURNAL = "journal";
constexpr std::string_view SET_ASIDE = "journal-unsettled-";
constexpr std::string_view TEMPORARY = "new-";
// Far above the journal of any real release (about 60 bytes a file).
constexpr uint64_t JOURNAL_LIMIT = 256ull << 20;
// Far above what placements ever number (a few a file, counted on from the highest left in the
// folder) and far below where counting on from it could wrap round to a number in use.
constexpr unsigned long NUMBER_LIMIT = 1ul << 48;
static_assert(std::numeric_limits<unsigned long>::max() / 2 > NUMBER_LIMIT);

// The number a name of the folder stands for after its prefix; nothing when it is not one the
// placement writes: decimal digits, no sign, no leading zero, not above the limit.
std::optional<unsigned long> numberAfter(std::string_view name, std::string_view prefix) {
    if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
    name.remove_prefix(prefix.size());
    if (name.empty() || name.size() > 20 || (name.size() > 1 && name[0] == '0')) return std::nullopt;
    unsigned long value = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > NUMBER_LIMIT) return std::nullopt;
    }
    return value;
}

// A record as a log can show it: printable ASCII, the rest escaped, cut after 200 characters.
std::string shown(std::string_view text) {
    std::string out;
    for (unsigned char c : text.substr(0, 200)) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    if (text.size() > 200) out += "...";
    return out;
}

}  // namespace

std::string EncodeJournal(const std::vector<JournalRecord>& records) {
    std::string bytes;
    for (const auto& r : records) {
        bytes += static_cast<char>(r.kind);
        bytes += std::to_string(r.number);
        bytes += ' ';
        bytes += r.relative;
        bytes += '\0';
    }
    return bytes;
}

ReadJournal DecodeJournal(std::string_view bytes) {
    ReadJournal out;
    std::unordered_set<unsigned long> kept, written;
    auto refuse = [&](const char* why, std::string_view record) {
        out.refusal = std::string(why) + ": \"" + shown(record) + "\"";
        return out;
    };
    for (size_t at = 0; at < bytes.size();) {
        const size_t end = bytes.find('\0', at);
        if (end == std::string_view::npos) break;  // cut short: never finished, its change never begun
        const std::string_view record = bytes.substr(at, end - at);
        at = end + 1;
        if (out.committed) return refuse("a record after the commit", record);
        const size_t space = record.find(' ');
        if (record.empty() || space == std::string_view::npos) return refuse("not a record", record);
        const auto number = numberAfter(record.substr(0, space), record.substr(0, 1));
        if (!number) return refuse("no number", record);
        JournalRecord r;
        r.number = *number;
        r.relative = std::string(record.substr(space + 1));
        switch (record[0]) {
            case JournalRecord::COMMITTED:
                if (!r.relative.empty() || r.number != 0) return refuse("a commit that names something", record);
                out.committed = true;
                r.kind = JournalRecord::COMMITTED;
                break;
            case JournalRecord::MOVED_ASIDE:
            case JournalRecord::CREATED:
            case JournalRecord::FOLDER_CREATED: {
                // Exactly what the placement writes: a safe placement path, already in its normal form.
                const auto safe = SafePlacementPath(r.relative);
                if (!safe || *safe != r.relative) return refuse("a path outside the install folder's release", record);
                r.kind = static_cast<JournalRecord::Kind>(record[0]);
                if (r.kind == JournalRecord::FOLDER_CREATED && r.number != 0)
                    return refuse("a numbered folder", record);
                if (r.kind == JournalRecord::MOVED_ASIDE && !kept.insert(r.number).second)
                    return refuse("a number kept twice", record);
                if (r.kind == JournalRecord::CREATED && !written.insert(r.number).second)
                    return refuse("a number written twice", record);
                break;
            }
            default:
                return refuse("an unknown kind of record", record);
        }
        out.records.push_back(std::move(r));
    }
    return out;
}

PlacementJournal::PlacementJournal(std::string installRoot, PlacementFiles& files)
    : install_(std::move(installRoot)), files_(files) {}

std::string PlacementJournal::KeptPath(unsigned long number) const {
    return FolderPath() + "/" + std::to_string(number);
}

std::string PlacementJournal::TemporaryPath(unsigned long number) const {
    return FolderPath() + "/" + std::string(TEMPORARY) + std::to_string(number);
}

std::string PlacementJournal::journalPath() const {
    return FolderPath() + "/" + JOURNAL;
}

Standing PlacementJournal::reach(const std::string& relative) {
    // Looked at afresh each time: settling changes what stands.
    const Standing standing = InstallWalk(install_, files_, false).At(relative);
    if (standing.kind == Standing::BELOW && standing.link)
        LogText(LeftBelowLinkLine(install_, relative, standing.above));
    return standing;
}

PlacementJournal::Present PlacementJournal::inFolder() {
    auto names = std::make_shared<std::unordered_set<std::string>>();
    std::vector<std::string> listed;
    // Unknown when the folder cannot be listed: then everything may be there.
    if (files_.List(FolderPath(), listed) != 0) return [](const std::string&) { return true; };
    names->insert(listed.begin(), listed.end());
    return [names](const std::string& name) { return names->count(name) > 0; };
}

unsigned long PlacementJournal::FirstFreeNumber() {
    std::vector<std::string> names;
    files_.List(FolderPath(), names);
    unsigned long next = 0;
    for (const auto& name : names) {
        auto n = numberAfter(name, "");
        if (!n) n = numberAfter(name, TEMPORARY);
        if (n && *n >= next) next = *n + 1;
    }
    return next;
}

int PlacementJournal::Begin(const std::vector<JournalRecord>& records) {
    // Never a journal that would not read back.
    for (const auto& r : records)
        if (r.number > NUMBER_LIMIT) return EOVERFLOW;
    int e = files_.MakeFolder(FolderPath());
    if (e == EEXIST) {
        struct stat st {};
        e = files_.Status(FolderPath(), st);
        if (e == 0 && !S_ISDIR(st.st_mode)) e = EEXIST;
    }
    if (e != 0) return e;
    if ((e = files_.AppendDurably(journalPath(), EncodeJournal(records), true)) != 0) return e;
    // The journal's name, and its folder's, on the disk too: a change is made only once a crash
    // can no longer lose the record of it.
    if ((e = files_.FlushFolder(FolderPath())) != 0) return e;
    return files_.FlushFolder(install_.Root());
}

int PlacementJournal::Commit() {
    return files_.AppendDurably(journalPath(), EncodeJournal({JournalRecord{}}), false);
}

PlacementJournal::Settled PlacementJournal::Settle() {
    struct stat st {};
    int e = files_.Status(FolderPath(), st);
    if (e == ENOENT) return Settled::NOTHING;
    if (e != 0 || !S_ISDIR(st.st_mode)) {
        LogPathError("Patcher: ERROR: \"%s\" is not the placement's folder (%d, %s)!\n", FolderPath(), e ? e : EEXIST);
        return Settled::BLOCKED;
    }
    std::string bytes;
    e = files_.ReadAll(journalPath(), JOURNAL_LIMIT, bytes);
    if (e == ENOENT) {
        removeJournal();
        return Settled::NOTHING;
    }
    ReadJournal journal;
    if (e != 0) {
        journal.refusal = std::string("it cannot be read: ") + std::strerror(e);
    } else {
        journal = DecodeJournal(bytes);
    }
    if (!journal.refusal.empty()) {
        LogText("Patcher: ERROR: refusing the journal of an interrupted placement in \"" + FolderPath() + "\" (" +
                journal.refusal + "); nothing it names is touched.\n");
        describeWhatStands({});
        setAside();
        return Settled::REFUSED;
    }

    if (journal.committed) {
        if (rollForward(journal.records).tidy) {
            removeJournal();
        } else {
            setAside();
        }
        return Settled::FINISHED;
    }

    if (!journal.records.empty()) Log("Patcher: Putting back the release that an unfinished placement changed...\n");
    Outcome outcome = rollBack(journal.records);
    // What was put back is on the disk before the journal that names it goes.
    if (outcome.releaseWhole && (e = files_.FlushAll(install_.Root())) != 0) {
        LogPathError("Patcher: ERROR: could not write what was put back in \"%s\" to the disk (%d, %s)!\n",
                     install_.Root(), e);
        outcome.releaseWhole = false;
    }
    if (!outcome.releaseWhole) {
        describeWhatStands(journal.records);
        setAside();
        return Settled::GAVE_UP;
    }
    if (outcome.tidy) {
        removeJournal();
    } else {
        setAside();
    }
    return Settled::PUT_BACK;
}

PlacementJournal::Outcome PlacementJournal::rollBack(const std::vector<JournalRecord>& records) {
    Outcome outcome;
    const Present present = inFolder();
    AsideAt asideAt;
    for (size_t i = 0; i < records.size(); ++i)
        if (records[i].kind == JournalRecord::MOVED_ASIDE) asideAt[records[i].relative].push_back(i);
    // Newest first: what went in last comes out first, and a folder is empty again before what
    // stood there before it comes back.
    for (size_t i = records.size(); i-- > 0;) {
        const JournalRecord& r = records[i];
        if (r.kind == JournalRecord::CREATED) {
            int e = present(std::string(TEMPORARY) + std::to_string(r.number))
                        ? files_.RemoveFile(TemporaryPath(r.number))
                        : 0;
            if (e != 0 && e != ENOENT) {
                LogPathError("Patcher: ERROR: could not remove \"%s\" (%d, %s)!\n", TemporaryPath(r.number), e);
                outcome.tidy = false;
            }
            if (!undoCreated(records, i, asideAt)) outcome.releaseWhole = false;
        } else if (r.kind == JournalRecord::FOLDER_CREATED) {
            if (!undoFolder(r)) outcome.releaseWhole = false;
        } else if (r.kind == JournalRecord::MOVED_ASIDE) {
            if (!undoMovedAside(r)) outcome.releaseWhole = false;
        }
    }
    return outcome;
}

bool PlacementJournal::undoCreated(const std::vector<JournalRecord>& records, size_t at, const AsideAt& asideAt) {
    const JournalRecord& r = records[at];
    const std::string target = install_.InstallPath(r.relative);
    const Standing standing = reach(r.relative);
    // Not there, or a file stands where a folder of it would be: already as before. Below a link
    // it is not the placement's.
    if (standing.kind == Standing::NONE || standing.kind == Standing::BELOW) return true;
    int e = standing.error;
    if (standing.kind == Standing::UNKNOWN) {
        LogPathError("Patcher: ERROR: could not look at \"%s\" (%d, %s) to put the release back!\n", target, e);
        return false;
    }
    if (standing.kind == Standing::FOLDER) return true;  // never the placement's: it writes files there
    // With what stood there moved aside earlier, the file is the placement's only while that is
    // still kept; once it is back, the file there is the old release's own.
    if (auto it = asideAt.find(r.relative); it != asideAt.end()) {
        // The latest move aside of the same name before the file came.
        const auto& indices = it->second;
        auto before = std::lower_bound(indices.begin(), indices.end(), at);
        if (before != indices.begin()) {
            const unsigned long number = records[*std::prev(before)].number;
            struct stat kept {};
            e = files_.Status(KeptPath(number), kept);
            if (e == ENOENT) return true;
            if (e != 0) {
                LogPathError("Patcher: ERROR: could not look at \"%s\" (%d, %s) to put the release back!\n",
                             KeptPath(number), e);
                return false;
            }
        }
    }
    e = files_.RemoveFile(target);
    if (e == 0 || e == ENOENT || e == ENOTDIR) return true;
    LogPathError("Patcher: ERROR: could not remove \"%s\" (%d, %s) to put the release back!\n", target, e);
    return false;
}

bool PlacementJournal::undoFolder(const JournalRecord& r) {
    const std::string target = install_.InstallPath(r.relative);
    const Standing standing = reach(r.relative);
    // Never made, or what stood there before is back already; below a link it is not the placement's.
    if (standing.kind != Standing::FOLDER && standing.kind != Standing::UNKNOWN) return true;
    int e = standing.error;
    if (e == 0) e = files_.RemoveFolder(target);
    if (e == 0 || e == ENOENT || e == ENOTDIR) return true;
    if (e == ENOTEMPTY || e == EEXIST) {
        // What is in it is not the placement's (its own files came out before): it stays. Where the
        // old release had a file, putting that back fails and says so.
        LogPathError("Patcher: WARNING: keeping folder \"%s\" (%d, %s): it holds what the placement did not make.\n",
                     target, e);
        return true;
    }
    LogPathError("Patcher: ERROR: could not remove folder \"%s\" (%d, %s) to put the release back!\n", target, e);
    return false;
}

bool PlacementJournal::undoMovedAside(const JournalRecord& r) {
    const std::string kept = KeptPath(r.number), target = install_.InstallPath(r.relative);
    struct stat keptSt {};
    int e = files_.Status(kept, keptSt);
    if (e == ENOENT) return true;  // never moved, or back already
    if (e != 0) {
        LogPathError("Patcher: ERROR: could not look at \"%s\" (%d, %s) to put the release back!\n", kept, e);
        return false;
    }
    const Standing now = reach(r.relative);
    // Below a link it would go where the link leads: it stays kept.
    if (now.kind == Standing::BELOW && now.link) return false;
    if ((now.kind == Standing::FILE || now.kind == Standing::FOLDER) &&
        (now.kind == Standing::FOLDER) != S_ISDIR(keptSt.st_mode)) {
        // A rename replaces a file with a file, or an empty folder with a folder; a folder and a
        // file stand in each other's way, and the placement's goes first.
        e = now.kind == Standing::FOLDER ? files_.RemoveFolder(target) : files_.RemoveFile(target);
        if (e != 0) {
            LogPathError("Patcher: ERROR: could not clear \"%s\" (%d, %s) to put the release back!\n", target, e);
            return false;
        }
    } else if (now.kind == Standing::UNKNOWN) {
        LogPathError("Patcher: ERROR: could not look at \"%s\" (%d, %s) to put the release back!\n", target, now.error);
        return false;
    }
    e = files_.Rename(kept, target);
    if (e == 0) return true;
    LogPathError("Patcher: ERROR: could not put \"%s\" back (%d, %s)!\n", target, e);
    return false;
}

PlacementJournal::Outcome PlacementJournal::rollForward(const std::vector<JournalRecord>& records) {
    Outcome outcome;
    const Present present = inFolder();
    bool inside = false;  // removed something inside a kept folder
    for (const auto& r : records) {
        std::string name;
        if (r.kind == JournalRecord::MOVED_ASIDE) name = std::to_string(r.number);
        if (r.kind == JournalRecord::CREATED) name = std::string(TEMPORARY) + std::to_string(r.number);
        if (name.empty() || !present(name)) continue;
        const std::string path = FolderPath() + "/" + name;
        const int e = removeKept(path, inside);
        if (e != 0 && e != ENOENT) {
            LogPathError("Patcher: ERROR: could not remove \"%s\" (%d, %s)!\n", path, e);
            outcome.tidy = false;
        }
    }
    // Gone from the disk before the journal that names them goes: the removals inside a kept
    // folder are in folders of their own, which one flush of everything covers.
    const int e = inside ? files_.FlushAll(install_.Root()) : files_.FlushFolder(FolderPath());
    if (e != 0) {
        LogPathError("Patcher: ERROR: could not write the removals in \"%s\" to the disk (%d, %s)!\n", FolderPath(), e);
        outcome.tidy = false;
    }
    return outcome;
}

int PlacementJournal::removeKept(const std::string& path, bool& inside) {
    struct stat st {};
    int e = files_.Status(path, st);
    if (e != 0) return e;
    // A link is removed as the entry it is; nothing is followed.
    if (!S_ISDIR(st.st_mode)) return files_.RemoveFile(path);
    std::vector<std::string> names;
    if ((e = files_.List(path, names)) != 0) return e;
    for (const auto& name : names) {
        e = removeKept(path + "/" + name, inside);
        if (e != 0 && e != ENOENT) return e;
        inside = true;
    }
    return files_.RemoveFolder(path);
}

void PlacementJournal::removeJournal() {
    int e = files_.RemoveFile(journalPath());
    if (e != 0 && e != ENOENT) LogPathError("Patcher: ERROR: could not remove \"%s\" (%d, %s)!\n", journalPath(), e);
    std::vector<std::string> names;
    if (files_.List(FolderPath(), names) != 0) return;
    // What journals set aside earlier still name stays with them; anything else stays too, and
    // is reported: nothing is deleted that no record names.
    std::unordered_set<std::string> named;
    for (const auto& name : names) {
        if (!numberAfter(name, SET_ASIDE)) continue;
        named.insert(name);
        std::string bytes;
        if (files_.ReadAll(FolderPath() + "/" + name, JOURNAL_LIMIT, bytes) != 0) continue;
        for (const auto& r : DecodeJournal(bytes).records) {
            if (r.kind == JournalRecord::MOVED_ASIDE) named.insert(std::to_string(r.number));
            if (r.kind == JournalRecord::CREATED) named.insert(std::string(TEMPORARY) + std::to_string(r.number));
        }
    }
    size_t left = 0;
    for (const auto& name : names) {
        if (named.count(name)) {
            ++left;
        } else if (name.compare(0, UNKNOWN_RELEASE_PREFIX.size(), UNKNOWN_RELEASE_PREFIX) == 0) {
            // What marking an unknown release wrote and a crash kept from its place: never data.
            if (files_.RemoveFile(FolderPath() + "/" + name) != 0) ++left;
        } else {
            ++left;
            LogText("Patcher: WARNING: keeping \"" + FolderPath() + "/" + shown(name) +
                    "\": no record of a placement names it.\n");
        }
    }
    if (left == 0) {
        e = files_.RemoveFolder(FolderPath());
        if (e != 0 && e != ENOENT)
            LogPathError("Patcher: ERROR: could not remove folder \"%s\" (%d, %s)!\n", FolderPath(), e);
    }
}

bool PlacementJournal::setAside() {
    std::vector<std::string> names;
    files_.List(FolderPath(), names);
    unsigned long next = 1;
    for (const auto& name : names) {
        if (auto n = numberAfter(name, SET_ASIDE); n && *n >= next) next = *n + 1;
    }
    const std::string aside = FolderPath() + "/" + std::string(SET_ASIDE) + std::to_string(next);
    int e = files_.RenameNew(journalPath(), aside);
    if (e == 0) e = files_.FlushFolder(FolderPath());
    if (e != 0) {
        LogPathError("Patcher: ERROR: could not set the journal aside as \"%s\" (%d, %s)!\n", aside, e);
        return false;
    }
    LogText("Patcher: ERROR: the journal of an interrupted placement could not be settled; it is kept as \"" + aside +
            "\" with what it names.\n");
    return true;
}

bool PlacementJournal::describeWhatStands(const std::vector<JournalRecord>& records) {
    std::set<std::string> paths;
    for (const auto& r : records)
        if (r.kind == JournalRecord::MOVED_ASIDE || r.kind == JournalRecord::CREATED) paths.insert(r.relative);
    return UnknownRelease(install_, files_).Mark(std::move(paths));
}

}  // namespace qavra::updater
