#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "downloader/InstallName.h"
#include "patcher/PlacementLock.h"
#include "patcher/UpdaterTemporaries.h"
#include "PreviousVersionLock.h"
#include "support/TestEnv.h"

using qavra::updater::PLACEMENT_LOCK_FILE;
using qavra::updater::PlacementLock;
using qavra::updater::RemoveTemporariesLeft;

namespace fs = std::filesystem;
using qavra::test::TempDir;

namespace {

// A child process that takes the lock once told to and says so through a pipe; killed when the
// object dies. Made before the test takes any lock, so it holds no copy of one.
class OtherProcess {
public:
    // `thenExit`: lets the lock go by ending at once after telling; otherwise holds it until killed.
    OtherProcess(const std::string& root, bool thenExit) {
        int go[2], tell[2];
        if (pipe(go) != 0 || pipe(tell) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(go[1]);
            close(tell[0]);
            char byte = 0;
            if (read(go[0], &byte, 1) != 1) _exit(2);
            PlacementLock lock;
            const char told = lock.Acquire(root) ? 'y' : 'n';
            if (write(tell[1], &told, 1) != 1) _exit(2);
            if (thenExit) _exit(0);
            for (;;) pause();
        }
        close(go[0]);
        close(tell[1]);
        go_ = go[1];
        tell_ = tell[0];
    }
    ~OtherProcess() {
        Kill();
        for (int fd : {go_, tell_})
            if (fd >= 0) close(fd);
    }
    void Start() {
        const char byte = 'g';
        EXPECT_EQ(write(go_, &byte, 1), 1);
    }
    // Blocks until the child has the lock; false when it could not take it.
    bool Holds() {
        char told = 0;
        return read(tell_, &told, 1) == 1 && told == 'y';
    }
    void Kill() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1, tell_ = -1;
};

bool heldElsewhere(const std::string& root) {
    PlacementLock probe;
    errno = 0;
    const bool taken = probe.TryAcquire(root);
    return !taken && errno == EWOULDBLOCK;
}

TEST(PlacementLock, TwoHoldersInOneProcessExcludeEachOther) {
    TempDir dir;
    const std::string root = dir.path().string() + "/";
    auto first = std::make_unique<PlacementLock>();
    ASSERT_TRUE(first->Acquire(root));
    EXPECT_TRUE(heldElsewhere(root));
    EXPECT_TRUE(fs::is_regular_file(dir.path() / PLACEMENT_LOCK_FILE));
    first.reset();
    // Let go, it leaves nothing in the install folder.
    EXPECT_FALSE(fs::exists(dir.path() / PLACEMENT_LOCK_FILE));
    PlacementLock second;
    EXPECT_TRUE(second.TryAcquire(root));
}

// The kind of lock a network file system carries to its server: an open-file-description lock for
// writing on a regular file, not a host-local lock on the folder.
TEST(PlacementLock, IsAnOpenFileDescriptionWriteLockOnARegularFile) {
    TempDir dir;
    PlacementLock held;
    ASSERT_TRUE(held.Acquire(dir.path().string()));
    const int fd = open((dir.path() / PLACEMENT_LOCK_FILE).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_OFD_GETLK, &probe), 0) << std::strerror(errno);
    EXPECT_EQ(probe.l_type, F_WRLCK);
    EXPECT_EQ(probe.l_pid, -1) << "an open-file-description lock names no process";
    close(fd);
}

TEST(PlacementLock, AnotherProcessIsExcludedUntilItsHolderIsKilled) {
    TempDir dir;
    const std::string root = dir.path().string() + "/";
    OtherProcess other(root, false);
    other.Start();
    ASSERT_TRUE(other.Holds());
    EXPECT_TRUE(heldElsewhere(root));
    // A live holder's file is never swept as a leftover.
    RemoveTemporariesLeft(root);
    EXPECT_TRUE(fs::exists(dir.path() / PLACEMENT_LOCK_FILE));
    EXPECT_TRUE(heldElsewhere(root));

    other.Kill();
    // The killed holder let go of the lock, though not of its file, which the next start removes.
    ASSERT_TRUE(fs::exists(dir.path() / PLACEMENT_LOCK_FILE));
    RemoveTemporariesLeft(root);
    EXPECT_FALSE(fs::exists(dir.path() / PLACEMENT_LOCK_FILE));
    EXPECT_FALSE(heldElsewhere(root));
}

TEST(PlacementLock, AWaitingProcessGetsItOnceTheHolderLetsGo) {
    TempDir dir;
    const std::string root = dir.path().string() + "/";
    OtherProcess waiting(root, true);
    auto held = std::make_unique<PlacementLock>();
    ASSERT_TRUE(held->Acquire(root));
    waiting.Start();
    held.reset();
    EXPECT_TRUE(waiting.Holds());
}

TEST(PlacementLock, ThePreviousVersionsFolderLockKeepsThisVersionsPlacementWaiting) {
    TempDir dir;
    const std::string root = dir.path().string() + "/";
    struct stat folder {};
    ASSERT_EQ(stat(root.c_str(), &folder), 0);
    qavra::test::PreviousVersionPlacing previous(root);
    ASSERT_TRUE(previous.Holds());

    // Start-up's settlement leaves a folder being placed alone.
    EXPECT_TRUE(heldElsewhere(root));

    std::atomic<bool> acquired{false};
    std::thread placement([&] {
        PlacementLock lock;
        acquired = lock.Acquire(root);
    });
    // Waits until the kernel itself has the placement queued behind the previous version's lock
    // (or the placement went ahead without it).
    while (!qavra::test::FlockWaitedFor(folder.st_ino) && !acquired.load()) std::this_thread::yield();
    EXPECT_FALSE(acquired.load());
    previous.LetGo();
    placement.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_FALSE(heldElsewhere(root));
}

TEST(PlacementLock, AFirstInstallGetsItsFolderMade) {
    TempDir dir;
    const fs::path root = dir.path() / "Library/Qavra";
    PlacementLock lock;
    EXPECT_TRUE(lock.Acquire(root.string() + "/"));
    EXPECT_TRUE(fs::is_directory(root));
}

}  // namespace
