#include "companion/CompanionCodec.h"

namespace qavra_network {

// Until the session codec joins the library the link runs in plaintext only.
std::unique_ptr<CompanionCodec> makeHcCompanionCodec() { return nullptr; }

}  // namespace qavra_network
