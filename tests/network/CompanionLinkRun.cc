// One run of a game's companion link, as a process of its own, so that tests can run the game again with the
// same key or kill it on the way: companion_link_run PORT KEY_HEX [--hang]
// Connects to the phone at 127.0.0.1:PORT with the key and prints {"connected": true} once the link stands.
// Then it waits for a WAVE from the phone, answers with a game packet "reply", waits for a BELL, stops and exits
// 0; with --hang it waits to be killed instead. Its connection ids go to the store under HOME, as a game's do.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "companion/AuxiliaryController.h"

namespace {

using qavra_network::AuxiliaryController;

bool waitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool waitForCommand(AuxiliaryController& controller, qavra::protobuf::PhoneToGameCommandType type) {
    return waitFor([&] {
        std::shared_ptr<const qavra::protobuf::PhoneToGameCommand> command;
        while (controller.pop_phone_to_game_command(command)) {
            if (command->command_type() == type) return true;
        }
        return false;
    });
}

std::string fromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PORT KEY_HEX [--hang]\n", argv[0]);
        return 64;
    }
    const auto port = static_cast<uint32_t>(std::atoi(argv[1]));
    const bool hang = argc > 3 && std::string(argv[3]) == "--hang";
    auto controller = std::make_shared<AuxiliaryController>(
        4242, nullptr, std::make_shared<qavra_network::AuxiliaryControllerStatistics>(), [] {}, false);
    controller->start(qavra_network::AuxiliaryControllerAddress("127.0.0.1", 1, qavra::protobuf::TCP, port,
                                                                fromHex(argv[2])));
    if (!waitFor([&] { return controller->connected_.load(); })) return 2;
    std::printf("{\"connected\": true}\n");
    std::fflush(stdout);
    if (hang) {
        for (;;) ::pause();
    }
    if (!waitForCommand(*controller, qavra::protobuf::WAVE)) return 3;
    controller->send_game_packet("reply", true);
    if (!waitForCommand(*controller, qavra::protobuf::BELL)) return 4;
    controller->stop();
    return 0;
}
