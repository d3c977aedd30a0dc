// The names of one placement: name keys, staged paths and the folders above a name.
#include "patcher/PlacementScope.h"

#include <cctype>

#include "downloader/SafePath.h"

namespace qavra::updater {

std::string PlacementScope::Key(std::string path) const {
    return NameKey(std::move(path), request.namesIgnoreCase);
}

std::string PlacementScope::StagedPath(const std::string& relative) const {
    auto path = JoinInside(request.stagingRoot, relative);
    return path ? path->string() : std::string();
}

std::vector<std::string> FoldersAbove(const std::string& relative) {
    std::vector<std::string> folders;
    // Only '/' separates here, unlike in NameKey: "a\b/c" gives just "a\b", and a name without '/'
    // gives an empty list.
    for (size_t at = relative.find('/'); at != std::string::npos; at = relative.find('/', at + 1))
        folders.push_back(relative.substr(0, at));
    return folders;
}

std::string NameKey(std::string path, bool ignoreCase) {
    for (char& c : path) {
        // Done whether or not case counts, so "Data\A" and "Data/A" share one key.
        if (c == '\\') c = '/';
        // Where char is signed, a byte above 127 is negative, which tolower must not be given;
        // hence the cast.
        if (ignoreCase) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return path;
}

}  // namespace qavra::updater
