#pragma once
#include <memory>
#include <string>
#include <vector>

#include "QavraNetwork/NetworkResponse.h"
#include "QavraNetwork/Records.h"
#include "rest/RestInvoker.h"

namespace qavra_network {

// Thread-safe: any thread calls; the requests run on the concurrent authenticated queue's workers.
// The player's game storage: opaque attribute bytes saved, fetched and deleted by key.
class UserGameStorageServiceRestInvoker : private rest::RestInvoker {
public:
    UserGameStorageServiceRestInvoker(const std::shared_ptr<QavraHttpConnectionManager>& concurrentManager,
                                      const std::string& serverUrl)
        : RestInvoker(concurrentManager, serverUrl + "/api/player-profile/user-game-storage/attributes") {}

    // Each answers outcome 21 at once, queueing nothing, when it is given nothing to work on.
    NetworkResponseFuture<std::vector<char>> save(const std::vector<char>& attributes) const;
    NetworkResponseFuture<std::vector<char>> remove(long long playerId,
                                                    const std::vector<UserGameStorageAttributeKey>& keys) const;
    NetworkResponseFuture<std::vector<char>> fetch(long long playerId,
                                                   const std::vector<UserGameStorageAttributeKey>& keys) const;

    // "?cid=<player>&n=<id>[%3A<escaped name>]..." in key order; the connection escapes the names.
    static std::string getQueryPart(const HttpConnection& connection, long long playerId,
                                    const std::vector<UserGameStorageAttributeKey>& keys);
};

}  // namespace qavra_network
