// The downloader's process-wide knobs and the launcher's folder-access prompts, held for every
// downloader of the process.
#include "downloader/DownloaderSettings.h"

#include <utility>

namespace qavra::updater {

DownloaderSettings& GetDownloaderSettings() {
    static DownloaderSettings settings;
    return settings;
}

namespace {
FolderAccessBridge& bridgeStorage() {
    static FolderAccessBridge bridge;
    return bridge;
}
}  // namespace

void SetFolderAccessBridge(FolderAccessBridge bridge) {
    bridgeStorage() = std::move(bridge);
}
FolderAccessBridge& GetFolderAccessBridge() {
    return bridgeStorage();
}

}  // namespace qavra::updater
