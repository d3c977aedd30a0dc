// Time from a spoofed mDNS answer to its device report, with a fresh device name in every answer, after 0, 64
// and 20,000 such answers: the device table is bounded, so the figure must not grow with the answers before it.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MdnsWire.h"
#include "lan/LanExerciseDeviceService.h"

using namespace qavra_network;
using namespace std::chrono_literals;

namespace {

// One PTR answer naming instance "Spoof-n" of the maker's service.
std::vector<uint8_t> answer(uint64_t n) {
    static const std::string service = "_qavra-protocol._tcp.local.";
    return qavra::test::ptrAnswer(service, "Spoof-" + std::to_string(n) + "." + service);
}

uint16_t freeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

class Rig {
public:
    Rig() : socket(context, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        const uint16_t port = freeUdpPort();
        target = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port);
        LanExerciseDeviceService::DiscoveryNetwork network;
        network.destination = socket.local_endpoint();  // the queries land here and are never read
        network.listInterfaces = [] {
            return std::optional<std::vector<LanExerciseDeviceService::InterfaceAddress>>(
                {{"lo", asio::ip::address_v4::loopback()}});
        };
        service = std::make_unique<LanExerciseDeviceService>(std::make_shared<LanExerciseDeviceStatistics>(), port,
                                                             false, 1s, 100ms, 5s, 30s, network);
        service->registerStatusCallback([this](const LanExerciseDeviceInfo&) {
            std::lock_guard lock(mutex);
            ++reports;
            changed.notify_all();
        });
        service->registerMessageReceivedCallback([](const LanExerciseDeviceInfo&, const std::vector<uint8_t>&) {});
        service->startScan();
        // The first query shows the discovery socket is open; answers before it would be lost.
        std::array<uint8_t, 512> query{};
        asio::ip::udp::endpoint from;
        socket.receive_from(asio::buffer(query), from);
    }

    // Sends one answer with a new name and waits for its report; false when none came.
    bool roundTrip() {
        std::unique_lock lock(mutex);
        const uint64_t wanted = reports + 1;
        const auto bytes = answer(next++);
        lock.unlock();
        std::error_code error;
        socket.send_to(asio::buffer(bytes), target, 0, error);
        lock.lock();
        return changed.wait_for(lock, 2s, [&] { return reports >= wanted; });
    }

private:
    asio::io_context context;
    asio::ip::udp::socket socket;
    asio::ip::udp::endpoint target;
    std::unique_ptr<LanExerciseDeviceService> service;
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t reports = 0;
    uint64_t next = 0;
};

void BM_SpoofedAnswerAfterManyOthers(benchmark::State& state) {
    Rig rig;
    uint64_t lost = 0;
    for (int64_t i = 0; i < state.range(0); ++i) {
        if (!rig.roundTrip()) ++lost;
    }
    for (auto _ : state) {
        if (!rig.roundTrip()) ++lost;
    }
    state.counters["lost"] = static_cast<double>(lost);
}

}  // namespace

BENCHMARK(BM_SpoofedAnswerAfterManyOthers)->Arg(0)->Arg(64)->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
