// The brand faces registered with fontconfig.
#include "gtk/BrandFonts.h"

#include <fontconfig/fontconfig.h>

namespace qavra::launcher {

// Loads fonts.conf into fontconfig's current configuration. The FcTrue argument makes a missing
// file an error, so it yields false here.
bool RegisterBrandFonts(const std::filesystem::path& resourcesDir) {
    std::filesystem::path conf = resourcesDir / "fonts" / "fonts.conf";
    FcConfig* config = FcConfigGetCurrent();
    if (!config) return false;
    return FcConfigParseAndLoad(config, reinterpret_cast<const FcChar8*>(conf.c_str()), FcTrue) == FcTrue;
}

}  // namespace qavra::launcher
