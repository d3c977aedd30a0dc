#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/PeerProcess.h"

namespace {

// Reads until end of file or until the bound passes; true on end of file.
bool readsToEnd(int fd, int boundMs) {
    char buffer[256];
    while (true) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, boundMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n == 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// A test process that starts a peer and then dies without unwinding, the way a sanitizer ends it. The
// output pipe stands for CTest's: the peer inherits it, so it closes only once the peer is gone too.
TEST(PeerProcess, PeerEndsWhenItsTestAborts) {
    int output[2], report[2];
    ASSERT_EQ(pipe(output), 0);
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    pid_t test = fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        close(output[0]);
        close(report[0]);
        rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        qavra::test::PeerProcess peer;
        peer.start({"/bin/sh", "-c", "echo ready; exec sleep 600"});
        pid_t pid = peer.pid();
        if (write(report[1], &pid, sizeof(pid)) != sizeof(pid)) _exit(2);
        std::abort();
    }
    close(output[1]);
    close(report[1]);
    pid_t peerPid = -1;
    ASSERT_EQ(read(report[0], &peerPid, sizeof(peerPid)), static_cast<ssize_t>(sizeof(peerPid)));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(test, &status, 0), test);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);

    // A generous bound: before the fix the peer sleeps for ten minutes.
    const bool closed = readsToEnd(output[0], 30000);
    close(output[0]);
    if (!closed) kill(peerPid, SIGKILL);
    EXPECT_TRUE(closed) << "the peer outlived its test and kept the output open";
}

}  // namespace
