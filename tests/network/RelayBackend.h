/*
 * Gives tests a ready client that talks to a local server over real HTTP. The members build the
 * server, connection factory and credentials holder, then the constructor joins them into a
 * manager and puts the client on top. Tests script answers on the backend, call the client and
 * read the recorded requests back.
 */
#pragma once
// The relay server's REST side on the loopback backend: a logged-in sequential queue, as the library builds it
// at log-in, and the relay client on "<backend>/relay".
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/CurlHttpConnectionFactory.h"
#include "http/QavraHttpConnectionManager.h"
#include "http/oauth2/QavraAuthenticationManager.h"
#include "peers/BackendServer.h"
#include "rest/RelayServerRestInvoker.h"
#include "util/SteadyClock.h"

class RelayBackend {
public:
    RelayBackend() {
        factory->initialize("?", "1.2.3", "machine-7", nullptr);
        auth->setCredentials("rider@example.test", "pw", "game-client");
        manager = std::make_shared<qavra_network::QavraHttpConnectionManager>(
            factory, backend.caPath().string(), false, auth, displaced, 20, 300,
            qavra_network::HttpConnection::SEQUENTIAL, 3, "UTC");
        client = std::make_shared<qavra_network::RelayServerRestInvoker>(manager, relayUrl());
    }
    // Members are destroyed after this body, so the backend is still up while factory and manager
    // shut down.
    ~RelayBackend() {
        factory->shutdown();
        manager->shutdown();
    }

    std::string relayUrl() const { return backend.baseUrl() + "/relay"; }

    // The requests that reached the path, once at least n did (or the record after a generous while).
    std::vector<qavra::test::RecordedRequest> waitForRequests(const std::string& method, const std::string& path,
                                                              size_t n) {
        // Polls for up to 20 seconds of real time. On timeout it returns what there is, so callers
        // check the size before indexing.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        auto seen = backend.requestsFor(method, path);
        while (seen.size() < n && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            seen = backend.requestsFor(method, path);
        }
        return seen;
    }

    // Must stay ahead of auth, whose initializer already asks the backend for its base URL.
    qavra::test::BackendServer backend;
    std::shared_ptr<qavra_network::CurlHttpConnectionFactory> factory =
        std::make_shared<qavra_network::CurlHttpConnectionFactory>();
    std::shared_ptr<qavra_network::QavraAuthenticationManager> auth =
        std::make_shared<qavra_network::QavraAuthenticationManager>(std::make_shared<qavra_network::SteadyClock>(),
                                                                    backend.baseUrl());
    // Shared with the manager, so a test can displace the session after construction.
    std::shared_ptr<std::atomic<bool>> displaced = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<qavra_network::QavraHttpConnectionManager> manager;
    std::shared_ptr<qavra_network::RelayServerRestInvoker> client;
};
