#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "QavraNetwork/NetworkResponse.h"
#include "rest/RestInvoker.h"

namespace qavra_network {

// The quest service, in JSON: reads hand the answer over as a parsed document without reading it; the
// registration requests post {"questId": id}. Thread-safe (see RestInvoker); answers run on the concurrent
// queue's workers.
class QuestRestInvoker : private rest::RestInvoker {
public:
    QuestRestInvoker(const std::shared_ptr<QavraHttpConnectionManager>& concurrentManager, const std::string& serverUrl)
        : RestInvoker(concurrentManager, serverUrl + "/api/quest") {}

    NetworkResponseFuture<Json::Value> getAllQuests(uint32_t limit, uint32_t page);
    // The quest id is opaque and goes into the path as given.
    NetworkResponseFuture<Json::Value> getQuest(const std::string& questId);
    NetworkResponseFuture<Json::Value> getMyQuests();
    NetworkResponseFuture<void> registerInQuest(const std::string& questId);
    NetworkResponseFuture<void> withdrawFromQuest(const std::string& questId);

    using RestInvoker::getBaseUrl;
};

}  // namespace qavra_network
