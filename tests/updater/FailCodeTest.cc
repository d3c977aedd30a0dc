/*
 * Checks how a failure is recorded and turned into a log line. A PatcherFailure takes its code
 * from errno, from a full DL_FailCode or from a single code, and its file and line from the place
 * of failure. The format functions then combine that record with a message, and the hint for the
 * code is passed in as the last argument. The expected lines are compared in full, so any change
 * of wording or punctuation shows up here.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "downloader/FailCode.h"
#include "patcher/PatcherFailure.h"

using qavra::updater::DL_FAIL_BOTH_MANIFESTS;
using qavra::updater::DL_FAIL_XML;
using qavra::updater::DL_FailCode;
using qavra::updater::DL_OP_MAKE_DIRECTORY;
using qavra::updater::FormatManifestChecksumError;
using qavra::updater::FormatPatcherError;
using qavra::updater::GetFailCodeLogHint;
using qavra::updater::PatcherFailure;
namespace patcher_errors = qavra::updater::patcher_errors;

namespace {

// A cleared record is not all zeros: the first field is 100 and the third is -1, so zeroed memory
// does not equal it.
TEST(FailCode, ClearedRecord) {
    DL_FailCode cleared;
    EXPECT_EQ(cleared, (DL_FailCode{100, 0, -1, 0, 0}));
}

// Codes without advice give an empty string rather than null, so callers can pass the result
// straight to a text format. Hints begin with a space because they are appended directly after the
// message.
TEST(FailCode, HintsByCode) {
    struct Case {
        int32_t code;
        const char* startsWith;
    };
    for (auto [code, start] : std::vector<Case>{
             {103, " This could indicate a slow"},
             {106, " An internal download handle"},
             {107, " A file system operation failed"},
             {109, " Failed to set the file modification"},
             {110, " Failed to load an XML file."},
             {112, " The downloaded file size"},
             {113, " The downloaded file content"},
             {114, " The local manifest"},
             {115, " The server manifest"},
             {116, " Both local and server"},
             {117, " The download directory"},
             {118, " An interrupted update left changes"},
             {119, " Another launcher updated the game"},
             {-2, " Negative OS error code. Check Windows/macOS system error codes to diagnose the issue."},
             {-13, " Negative OS error code."},
             {100, ""},
             {101, ""},
             {104, ""},
             {105, ""},
             {111, ""},
             {22, ""},
             {6, ""},
             {99, ""},
             {120, ""},
             {102, ""},
             {108, ""}}) {
        const char* hint = GetFailCodeLogHint(code);
        ASSERT_NE(hint, nullptr) << code;
        EXPECT_EQ(std::string(hint).rfind(start, 0), 0u) << code << ": " << hint;
        // An empty prefix matches every text, so the check above proves nothing for these codes;
        // they need the exact comparison.
        if (*start == '\0') {
            EXPECT_STREQ(hint, "") << code;
        }
    }
}

TEST(PatcherFailure, RecordingForms) {
    PatcherFailure state;
    EXPECT_TRUE(state.failFile.empty());
    state.Init();
    EXPECT_FALSE(state.failed);
    EXPECT_EQ(state.failFile, "?");
    EXPECT_EQ(state.failLine, 0);

    errno = 13;
    // The system error is stored negated, 13 as -13, which keeps it apart from the positive codes
    // and leads to the negative-code hint.
    state.SetFailFromErrno();
    EXPECT_TRUE(state.failed);
    EXPECT_EQ(state.failCode, (DL_FailCode{-13, 0, -1, 0, 0}));

    state.SetFail(DL_FailCode{117, 6, 2, 0, DL_OP_MAKE_DIRECTORY});
    EXPECT_EQ(state.failCode, (DL_FailCode{117, 6, 2, 0, 2}));

    // This short form fills the other fields with their cleared values: the 6, 2 and 2 of the
    // previous failure must not survive.
    state.SetFail(DL_FAIL_XML, 0);
    PATCHER_FAIL_SITE(state);
    // The macro records its own line, so this must stay directly below it for the subtraction to
    // be right.
    const int line = __LINE__ - 1;
    EXPECT_EQ(state.failCode, (DL_FailCode{110, 0, -1, 0, 0}));
    EXPECT_EQ(state.failFile, "FailCodeTest.cc");
    EXPECT_EQ(state.failLine, line);

    // A name without a folder is kept whole, while the path in the next test is cut down to
    // Patcher.cpp.
    state.CopyFailedFilename("NoFolder.cpp");
    EXPECT_EQ(state.failFile, "NoFolder.cpp");

    state.Init();
    EXPECT_FALSE(state.failed);
    EXPECT_EQ(state.failCode, DL_FailCode::Cleared());
}

TEST(PatcherFailure, NumberedErrorLines) {
    PatcherFailure state;
    state.Init();
    state.SetFail(DL_FailCode{22, 404, -1, 0, 0});
    state.CopyFailedFilename("/src/updater/patcher/Patcher.cpp");
    state.failLine = 321;
    char buf[5000];
    // The arguments after the message fill its placeholders in order, followed by the hint. Code
    // 22 has no hint, so the line ends right after the message.
    FormatPatcherError(buf, sizeof buf, state, patcher_errors::FILE_DOWNLOADS, "data/a.pak",
                       GetFailCodeLogHint(state.failCode.code));
    EXPECT_STREQ(buf,
                 "Patcher: ERROR #H22 (subcode 404), FILE \"Patcher.cpp\", LINE 321: Failed to download needed server "
                 "files for update! (Last: \"data/a.pak\")\n");

    // Setting a new code leaves the file and line alone, so Patcher.cpp and 321 appear again
    // below.
    state.SetFail(DL_FAIL_BOTH_MANIFESTS, 0);
    FormatPatcherError(buf, sizeof buf, state, patcher_errors::BOTH_MANIFESTS, 3, 7,
                       GetFailCodeLogHint(state.failCode.code));
    EXPECT_STREQ(buf,
                 "Patcher: ERROR #H116 (subcode 0), FILE \"Patcher.cpp\", LINE 321: Loading local and server manifest "
                 "XML file! (server manifest successfully downloaded). XML Error codes 3 and 7. Both local and server "
                 "manifest files failed to load. This could indicate a corrupted installation or network issue.\n");

    // A line longer than the buffer is cut and stays terminated.
    char small[40];
    FormatPatcherError(small, sizeof small, state, patcher_errors::COPY_MANIFEST, "");
    // Of the 40 bytes, 39 hold text and the last one the terminator.
    EXPECT_EQ(std::strlen(small), sizeof small - 1);

    // This form needs no failure record: the file name and line come from the arguments, the
    // number is 113 and there is no subcode.
    FormatManifestChecksumError(buf, sizeof buf, "QavraMac_1.2.3_manifest.xml", 99);
    EXPECT_STREQ(
        buf,
        "Patcher: ERROR #H113, FILE \"QavraMac_1.2.3_manifest.xml\", LINE 99: Loading local or server manifest "
        "XML file! (server manifest successfully downloaded)\n");
}

}  // namespace
