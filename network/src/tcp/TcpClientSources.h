#pragma once
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "QavraNetwork/NetworkResponse.h"
#include "companion/AuxiliaryControllerAddress.h"
#include "qavra_protocol.pb.h"

namespace qavra_network {

// What the TCP relay client needs of the REST clients around it. Both calls return at once; the futures are
// polled on the client's loop.
class TcpConfigSource {
public:
    virtual ~TcpConfigSource() = default;
    virtual NetworkResponseFuture<qavra::protobuf::TcpConfig> fetchTcpConfig() = 0;
};

class SegmentLeaderboardSource {
public:
    virtual ~SegmentLeaderboardSource() = default;
    virtual NetworkResponseFuture<qavra::protobuf::SegmentResults> getLeaderboard(long long segmentId) = 0;
};

// Adapters for any client that offers the same call (the relay-server and segment-results REST clients).
template <typename Client>
std::shared_ptr<TcpConfigSource> makeTcpConfigSource(std::shared_ptr<Client> client) {
    class Adapter : public TcpConfigSource {
    public:
        explicit Adapter(std::shared_ptr<Client> c) : client(std::move(c)) {}
        NetworkResponseFuture<qavra::protobuf::TcpConfig> fetchTcpConfig() override { return client->fetchTcpConfig(); }

    private:
        std::shared_ptr<Client> client;
    };
    return client ? std::make_shared<Adapter>(std::move(client)) : nullptr;
}

template <typename Client>
std::shared_ptr<SegmentLeaderboardSource> makeSegmentLeaderboardSource(std::shared_ptr<Client> client) {
    class Adapter : public SegmentLeaderboardSource {
    public:
        explicit Adapter(std::shared_ptr<Client> c) : client(std::move(c)) {}
        NetworkResponseFuture<qavra::protobuf::SegmentResults> getLeaderboard(long long segmentId) override {
            return client->getLeaderboard(segmentId);
        }

    private:
        std::shared_ptr<Client> client;
    };
    return client ? std::make_shared<Adapter>(std::move(client)) : nullptr;
}


}  // namespace qavra_network
