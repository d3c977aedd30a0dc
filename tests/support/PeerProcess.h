#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

namespace qavra::test {

// A loopback peer run as a child process (usually a Python script under tests/peers/).
// The peer prints one line on standard output once it listens, e.g. a JSON object with its
// ports; start() returns that line. The child is stopped when the object dies, even when
// the test fails, and killed by the kernel when the test process dies without unwinding, so
// no peer outlives its test.
class PeerProcess {
public:
    PeerProcess() = default;
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Starts argv[0] with the given arguments; waits up to timeoutMs for the ready line.
    // Throws std::runtime_error when the peer does not come up.
    std::string start(const std::vector<std::string>& argv, int timeoutMs = 20000);
    void stop();
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int stdoutFd_ = -1;
};

}  // namespace qavra::test
