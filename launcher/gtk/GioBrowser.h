#pragma once
// The default-browser opener on GIO.
#include "platform/Browser.h"

namespace qavra::launcher {

// g_app_info_launch_default_for_uri (xdg-open honours $BROWSER). Main thread.
class GioBrowser : public Browser {
public:
    bool openUrl(const std::string& url) override;
};

}  // namespace qavra::launcher
