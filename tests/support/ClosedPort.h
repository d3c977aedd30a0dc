#pragma once

namespace qavra::test {

// A loopback TCP port on which connections are refused: bound and never listening. It is held for the object's
// life, so no other socket of the machine can take it in the meantime.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace qavra::test
