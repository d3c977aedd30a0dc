/*
 * Runs the file helpers against real temporary folders and checks what is on disk afterwards,
 * together with return values and the system error. Copying gets the closest look: content, mode,
 * times, and that neither success nor failure leaves extra files behind. The text helpers for
 * formatting, comparing and URL escaping are checked with plain values. Tests that use the fixture
 * get their own home, where the last one looks for its log line.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "downloader/FileHelpers.h"
#include "downloader/SafePath.h"
#include "support/TestEnv.h"

using qavra::updater::CompareStrings_CaseInsensitive;
using qavra::updater::Copy_File;
using qavra::updater::Delete_File;
using qavra::updater::EscapeUrlPath;
using qavra::updater::FlushFileSystemOf;
using qavra::updater::H_sprintf;
using qavra::updater::OS_GetLastError;
using qavra::updater::OS_Sleep;
using qavra::updater::Rename_File;
using qavra::updater::Updater_MakeDirectoryPath;

namespace fs = std::filesystem;
using qavra::test::readFile;
using qavra::test::writeFile;

namespace {

// The full text abcdefgh-42 has 11 characters; the buffer keeps 7 of them and the terminator. A
// result equal to or above the buffer size therefore tells the caller that the text was cut.
TEST(HSprintf, CutsAtBufferAndReportsFullLength) {
    char buf[8];
    EXPECT_EQ(H_sprintf(buf, sizeof buf, "%s-%d", "abcdefgh", 42), 11);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(H_sprintf(buf, sizeof buf, "%d", 7), 1);
    EXPECT_STREQ(buf, "7");
}

class FileHelpers : public ::testing::Test {
protected:
    qavra::test::ScopedHome home;  // the helpers' log lines stay in the test's own home
    qavra::test::TempDir dir;
};

TEST_F(FileHelpers, CopyReplacesTargetKeepingModeAndTimes) {
    // Sizes around the kernel copy's and the read buffer's steps; a source on another file
    // system (memory) where the kernel cannot copy between them; with and without the flush.
    struct Case {
        size_t size;
        bool otherFileSystem;
        bool flush;
    } cases[] = {{3 * 1024 * 1024 + 5, false, true}, {3 * 1024 * 1024 + 5, false, false}, {0, false, false},
                 {1, false, true},  {3 * 1024 * 1024 + 5, true, false}, {0, true, true},
                 {(1u << 20) + 1, true, true}};
    fs::path memory;
    char pattern[] = "/dev/shm/qavra-copy-test-XXXXXX";
    // mkdtemp replaces the X characters in place. Where /dev/shm cannot be used, the path stays
    // empty and the cases that need it are skipped.
    if (mkdtemp(pattern)) memory = pattern;
    // A failed ASSERT returns from the test early, so the folder is removed by a destructor. It
    // uses the error_code form because an exception leaving a destructor would end the program.
    struct Cleanup {
        fs::path folder;
        ~Cleanup() {
            std::error_code ec;
            if (!folder.empty()) fs::remove_all(folder, ec);
        }
    } cleanup{memory};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << (c.otherFileSystem ? " from /dev/shm" : "")
                                        << (c.flush ? " flushed" : ""));
        if (c.otherFileSystem && memory.empty()) continue;
        auto from = (c.otherFileSystem ? memory : dir.path()) / "from.bin";
        auto to = dir / "to.bin";
        std::string content(c.size, '\0');
        // The first term repeats every 256 bytes; the second shifts it by one every 4099 bytes, so
        // the file is not one short block repeated and misplaced parts can be noticed.
        for (size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>(i * 7 + i / 4099);
        writeFile(from, content);
        writeFile(to, "old");
        chmod(from.c_str(), 0751);
        // The first entry is the access time, the second the modification time. They are set after
        // the write, which would otherwise replace them, and the nanoseconds reveal a copy that
        // keeps whole seconds only.
        struct timespec times[2] = {{1500000000, 0}, {1600000000, 123456789}};
        ASSERT_EQ(utimensat(AT_FDCWD, from.c_str(), times, 0), 0);

        ASSERT_EQ(Copy_File(from.c_str(), to.c_str(), c.flush), 1);
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of content.
        EXPECT_TRUE(readFile(to) == content);
        struct stat st;
        ASSERT_EQ(stat(to.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0751u);
        EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
        EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
        // No temporary file is left beside the target.
        fs::remove(from);
        // The source is gone by now, so the single entry must be the target.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
        fs::remove(to);
    }
}

TEST_F(FileHelpers, FlushOfAFolderThatIsNotThere) {
    EXPECT_TRUE(FlushFileSystemOf(dir.path().c_str()));
    // Cleared first, so that ENOENT below can only have been set after this point and is not left
    // over from an earlier call.
    errno = 0;
    EXPECT_FALSE(FlushFileSystemOf((dir / "missing").c_str()));
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileHelpers, FailedCopyKeepsExistingTarget) {
    auto to = dir / "to.bin";
    writeFile(to, "precious");
    EXPECT_EQ(Copy_File((dir / "missing").c_str(), to.c_str()), 0);
    EXPECT_EQ(readFile(to), "precious");
    // Copying a folder fails the same way and leaves nothing behind.
    fs::create_directory(dir / "folder");
    EXPECT_EQ(Copy_File((dir / "folder").c_str(), to.c_str()), 0);
    EXPECT_EQ(readFile(to), "precious");
    // The two entries are to.bin and the folder itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST_F(FileHelpers, CopyOntoBareNameUsesWorkingFolder) {
    auto from = dir / "from.txt";
    writeFile(from, "data");
    auto saved = fs::current_path();
    fs::current_path(dir.path());
    int result = Copy_File(from.c_str(), "bare.txt");
    // The working folder belongs to the whole process, so it is put back before anything is
    // checked.
    fs::current_path(saved);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(readFile(dir / "bare.txt"), "data");
}

TEST_F(FileHelpers, DeleteAndRename) {
    auto a = dir / "a";
    auto b = dir / "b";
    writeFile(a, "A");
    writeFile(b, "B");
    // The target already exists and is replaced. The second rename fails because its source has
    // moved away.
    EXPECT_TRUE(Rename_File(a.c_str(), b.c_str()));
    EXPECT_EQ(readFile(b), "A");
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(Rename_File(a.c_str(), b.c_str()));

    EXPECT_EQ(Delete_File(b.c_str()), 1);
    EXPECT_EQ(Delete_File(b.c_str()), 0);
    EXPECT_EQ(OS_GetLastError(), static_cast<uint32_t>(ENOENT));
}

TEST(FileHelpersText, CaseInsensitiveCompare) {
    EXPECT_EQ(CompareStrings_CaseInsensitive("Data/File.PAK", "data/file.pak"), 0);
    // Compared by character code, a (97) would come after B (66); only with case ignored is it
    // smaller.
    EXPECT_LT(CompareStrings_CaseInsensitive("a", "B"), 0);
    EXPECT_GT(CompareStrings_CaseInsensitive("b", "A"), 0);
}

// The percent sign is escaped too, so %2e%2e reaches the server as those literal characters and is
// not decoded to two dots. Text outside ASCII is escaped byte by byte, giving %C3%B1 for one
// letter, and backslashes become slashes.
TEST(EscapeUrlPath, EscapesEachSegmentAndKeepsTheSlashes) {
    const std::pair<const char*, const char*> cases[] = {
        {"data/Maps/world-1_2.pak~", "data/Maps/world-1_2.pak~"},  // unreserved: as it was
        {"music/track #1.ogg", "music/track%20%231.ogg"},
        {"cfg/a?b=1&c.bin", "cfg/a%3Fb%3D1%26c.bin"},
        {"%2e%2e/up.bin", "%252e%252e/up.bin"},
        {"sv/\xC3\xB1u+.bin", "sv/%C3%B1u%2B.bin"},
        {"dir\\sub\\f.bin", "dir/sub/f.bin"},
    };
    for (const auto& [name, url] : cases) EXPECT_EQ(EscapeUrlPath(name), url) << name;
}

TEST(FileHelpersSleep, ZeroReturnsAtOnce) {
    EXPECT_EQ(OS_Sleep(0), 0);
}

TEST_F(FileHelpers, MakeDirectoryPath) {
    std::string rel = (dir / "a/b/c/").string();
    Updater_MakeDirectoryPath(rel.c_str());
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
    struct stat st;
    ASSERT_EQ(stat((dir / "a/b").c_str(), &st), 0);
    // Checked on the middle folder b, to show that parents made along the way are also open to
    // their owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto saved = fs::current_path();
    fs::current_path(dir.path());
    Updater_MakeDirectoryPath("x/y");
    // An empty path must simply do nothing.
    Updater_MakeDirectoryPath("");
    fs::current_path(saved);
    EXPECT_TRUE(fs::is_directory(dir / "x/y"));

    // One character too long: cut, it would name other folders, so nothing is made.
    fs::path base = dir / "long";
    fs::create_directories(base);
    // The excess is spread over two folder names, each short enough for the file system, so only
    // the total of 256 characters can be the reason for refusing. The long folder itself exists
    // already and must stay empty: not even the first part may be made.
    std::string tooLong = base.string() + "/" + std::string(120, 'p') + "/";
    tooLong += std::string(256 - tooLong.size(), 'q');
    ASSERT_EQ(tooLong.size(), 256u);
    Updater_MakeDirectoryPath(tooLong.c_str());
    EXPECT_TRUE(fs::is_empty(base));
    EXPECT_NE(qavra::test::readFile(home.path() / "Documents/Qavra/Logs/Launcher_log.txt")
                  .find("the path is longer than 255 characters"),
              std::string::npos);
}

}  // namespace
