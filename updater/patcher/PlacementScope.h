// What every room of one placement works on: its request, the file operations, the journal, and
// how the install folder's file system tells names apart.
#pragma once
#include <string>
#include <vector>

#include "patcher/PlacementFiles.h"
#include "patcher/PlacementJournal.h"
#include "patcher/PlacementRequest.h"

namespace qavra::updater {

// Owned by the thread that places; lives as long as the placement.
struct PlacementScope {
    const PlacementRequest& request;
    PlacementFiles& files;
    PlacementJournal& journal;

    // A name as the install folder's file system tells it apart from others.
    std::string Key(std::string path) const;
    // A new file's path in the download folder; empty when the name is not safe there.
    std::string StagedPath(const std::string& relative) const;
    // The install folder and its one join.
    const InstallRoot& Install() const { return journal.Install(); }
};

// Path segments above a relative path, outermost first ("a/b/c" gives "a", "a/b").
std::vector<std::string> FoldersAbove(const std::string& relative);
// A path as a file system that does or does not ignore letter case tells names apart.
std::string NameKey(std::string path, bool ignoreCase);

}  // namespace qavra::updater
