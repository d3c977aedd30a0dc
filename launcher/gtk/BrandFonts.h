#pragma once
#include <filesystem>

namespace qavra::launcher {

// Registers the brand faces "QavraDisplay-Medium" and "QavraDisplay-Black" from the resources'
// fonts/fonts.conf with fontconfig. Call on the main thread before GTK creates its first font
// map. False when the configuration could not be loaded (the default face is used then).
bool RegisterBrandFonts(const std::filesystem::path& resourcesDir);

}  // namespace qavra::launcher
