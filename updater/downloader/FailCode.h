#pragma once
// The updater's failure record and its codes: filled by the downloader, reported by the patcher.
#include <cstdint>

namespace qavra::updater {

// What failed: an own code below, a libcurl result (1..99) or minus a system error number.
enum DL_FailCode_t : int32_t {
    DL_FAIL_NONE = 100,
    DL_FAIL_NOT_CONNECTED = 101,
    DL_FAIL_TIMED_OUT = 103,
    DL_FAIL_CURL_OPTION = 104,
    DL_FAIL_MULTI_ADD = 105,
    DL_FAIL_DOWNLOAD = 106,
    DL_FAIL_FILE_SYSTEM = 107,
    DL_FAIL_MOD_DATE = 109,
    DL_FAIL_XML = 110,
    DL_FAIL_VERIFY_MANIFEST = 111,
    DL_FAIL_LENGTH = 112,
    DL_FAIL_CRC = 113,
    DL_FAIL_LOCAL_MANIFEST = 114,
    DL_FAIL_SERVER_MANIFEST = 115,
    DL_FAIL_BOTH_MANIFESTS = 116,
    DL_FAIL_DOWNLOAD_DIR = 117,
    // The install folder's placement journal names something outside the install folder, or
    // cannot be read: nothing it names was touched.
    DL_FAIL_PLACEMENT_JOURNAL = 118,
    // Another launcher placed a release since this update compared the installed one: nothing was
    // placed, and the next attempt compares again.
    DL_FAIL_INSTALL_MOVED = 119,
};

enum DL_FailOperation_t : uint32_t {
    DL_OP_NONE = 0,
    DL_OP_MAKE_DIRECTORY = 2,
};

// The updater's failure record, copied whole between the downloader and the patcher.
struct DL_FailCode {
    int32_t code = DL_FAIL_NONE;
    int32_t subcode = 0;
    int32_t osError = -1;
    uint32_t win32Error = 0;
    uint32_t operation = DL_OP_NONE;

    static constexpr DL_FailCode Cleared() { return {}; }
    bool operator==(const DL_FailCode&) const = default;
};
static_assert(sizeof(DL_FailCode) == 20, "five 32-bit fields");

// The hint appended to a failure's log line; never null, empty when the code has none.
const char* GetFailCodeLogHint(int32_t code);

}  // namespace qavra::updater
