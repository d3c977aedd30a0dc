#pragma once
// The verdict on one finished transfer: from its HTTP status, its time-out, its length and its
// checksum, whether the file is complete (and a success), goes back to the queue for another
// attempt, or fails the pass. Called by the pass for each finished transfer, on its thread.
#include <cstdint>

#include "downloader/CurrentFile.h"

namespace qavra::updater {

struct Verdict {
    enum Kind {
        COMPLETE,  // the file gets its completed record
        RETRY,     // another attempt, from the first byte
        ABANDON,   // its last attempt failed: the pass ends with `code`
    };
    Kind kind = COMPLETE;
    // COMPLETE: the file is whole and tested.
    bool success = false;
    // COMPLETE: it failed on HTTP at its last attempt (code 22, the status as subcode).
    bool httpTerminal = false;
    // RETRY after an HTTP failure: the request waits its not-before time while others start;
    // otherwise the pass waits before it goes on.
    bool afterHttpFailure = false;
    // COMPLETE: the record's code (0 for a success) and subcode; ABANDON: the pass's failure.
    int32_t code = 0;
    int32_t subcode = 0;
};

// Judges `finished`, a transfer that left the running ones (libcurl's done message, or a stall),
// whose handle has left the multi handle with `removeCode`. `status` is its HTTP status, 0 when none
// came. Logs the failed tests, deletes a file that fails its checksum, and counts a failed attempt
// in the request's retries; a request is tried maxRetries + 1 times at most.
Verdict Judge(CurrentFile& finished, long status, int removeCode, int maxRetries);

}  // namespace qavra::updater
