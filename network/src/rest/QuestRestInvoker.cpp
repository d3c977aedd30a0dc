/*
 * Turns each quest operation into one authenticated request: the three reads are GETs that yield a
 * parsed JSON document, while joining and leaving are POSTs that yield no payload. An id bound for
 * a path is escaped first; in a body the JSON writer takes care of it.
 */
#include "rest/QuestRestInvoker.h"

#include "util/QueryStringBuilder.h"
#include "util/UrlComponent.h"

namespace qavra_network {

using rest::appendPath;
using rest::Endpoint;
using rest::RequestFlags;

namespace {

// The id stays a JSON string even when it is all digits.
rest::Body questBody(const std::string& questId) {
    Json::Value body(Json::objectValue);
    body["questId"] = questId;
    return rest::JsonBody(body);
}

}  // namespace

NetworkResponseFuture<Json::Value> QuestRestInvoker::getAllQuests(uint32_t limit, uint32_t page) {
    static const Endpoint endpoint{"/quests/all-quests", "Get All Quests"};
    QueryStringBuilder query;
    query.add("limit", limit);
    query.add("page", page);
    // The base address, path and query are joined with nothing between them, so this string must
    // bring its own leading question mark.
    return get<Json::Value>(endpoint, query.getString(true), RequestFlags::authenticated(), rest::JSON_ACCEPT);
}

NetworkResponseFuture<Json::Value> QuestRestInvoker::getQuest(const std::string& questId) {
    static const Endpoint endpoint{"/quests/", "Get Quest"};
    // Unescaped, a slash or question mark in the id would change which path is requested.
    return get<Json::Value>(appendPath(endpoint, escapeUrlComponent(questId)), "", RequestFlags::authenticated(), rest::JSON_ACCEPT);
}

NetworkResponseFuture<Json::Value> QuestRestInvoker::getMyQuests() {
    static const Endpoint endpoint{"/quests/my-quests", "Get My Quests"};
    return get<Json::Value>(endpoint, "", RequestFlags::authenticated(), rest::JSON_ACCEPT);
}

NetworkResponseFuture<void> QuestRestInvoker::registerInQuest(const std::string& questId) {
    static const Endpoint endpoint{"/registration/register", "Register Quest"};
    return post<void>(endpoint, questBody(questId), RequestFlags::authenticated(), rest::NO_ACCEPT);
}

NetworkResponseFuture<void> QuestRestInvoker::withdrawFromQuest(const std::string& questId) {
    static const Endpoint endpoint{"/registration/", "Withdraw From Quest"};
    // The id travels twice, escaped in the path and raw in the body: 42 gives
    // /registration/42/withdraw with questId "42".
    return post<void>(appendPath(endpoint, escapeUrlComponent(questId) + "/withdraw"), questBody(questId), RequestFlags::authenticated(),
                      rest::NO_ACCEPT);
}

}  // namespace qavra_network
