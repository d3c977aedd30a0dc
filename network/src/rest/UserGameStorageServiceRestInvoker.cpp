/*
 * Saves, fetches and deletes opaque attribute bytes at one base URL, with the HTTP method telling
 * the operations apart. Save sends the caller's bytes as the body, while remove and fetch name the
 * player and the keys in a query built by getQueryPart. Empty input is answered with
 * INVALID_ARGUMENT before anything is queued. Otherwise a task runs on a worker and the reply body
 * is handed back as bytes.
 */
#include "rest/UserGameStorageServiceRestInvoker.h"

#include "http/NetworkResponseHelper.h"
#include "rest/OpaqueReplies.h"
#include "util/QueryStringBuilder.h"

namespace qavra_network {

namespace {
const ContentTypeHeader STORAGE_CONTENT_TYPE{"Content-Type: application/protobuf"};
const AcceptHeader STORAGE_ACCEPT{"Accept: application/protobuf"};
}  // namespace

std::string UserGameStorageServiceRestInvoker::getQueryPart(const HttpConnection& connection, long long playerId,
                                                            const std::vector<UserGameStorageAttributeKey>& keys) {
    QueryStringBuilder query;
    query.add("cid", std::to_string(playerId));
    // The parameter "n" is repeated once per key. Player 7 with key 3 unnamed and key 5 named
    // "gear" gives "?cid=7&n=3&n=5%3Agear".
    for (const auto& key : keys) {
        std::string value = std::to_string(key.id);
        // The colon is escaped together with the name. An unset name adds nothing, while a name
        // that is set but empty still adds the escaped colon.
        if (key.name) value += connection.escapeUrl(":" + *key.name);
        query.add("n", value);
    }
    return query.getString(true);
}

NetworkResponseFuture<std::vector<char>> UserGameStorageServiceRestInvoker::save(
    const std::vector<char>& attributes) const {
    static const std::string label = "Save User Game Attributes";
    if (attributes.empty()) {
        return NetworkResponseHelper::makeNetworkResponseFuture<std::vector<char>>(
            NetworkRequestOutcome::INVALID_ARGUMENT, "No attributes to save");
    }
    // The URL and the bytes are copied into the task, which may run after this call has returned
    // and the caller has changed its vector.
    return push<std::vector<char>>(
        [url = getBaseUrl(), attributes](HttpConnection& connection) {
            return rest::copyReplyBody(
                connection.performPost(url, STORAGE_CONTENT_TYPE, attributes, STORAGE_ACCEPT, label, false));
        },
        rest::RequestFlags::authenticated());
}

NetworkResponseFuture<std::vector<char>> UserGameStorageServiceRestInvoker::remove(
    long long playerId, const std::vector<UserGameStorageAttributeKey>& keys) const {
    static const std::string label = "Delete User Game Attributes";
    // Without keys the query would hold the player's "cid" alone, and the DELETE would name no
    // attribute.
    if (keys.empty()) {
        return NetworkResponseHelper::makeNetworkResponseFuture<std::vector<char>>(
            NetworkRequestOutcome::INVALID_ARGUMENT, "No attributes to delete");
    }
    return push<std::vector<char>>(
        [url = getBaseUrl(), playerId, keys](HttpConnection& connection) {
            return rest::copyReplyBody(
                connection.performDelete(url + getQueryPart(connection, playerId, keys), STORAGE_ACCEPT, label));
        },
        rest::RequestFlags::authenticated());
}

NetworkResponseFuture<std::vector<char>> UserGameStorageServiceRestInvoker::fetch(
    long long playerId, const std::vector<UserGameStorageAttributeKey>& keys) const {
    static const std::string label = "Fetch User Game Attributes";
    if (keys.empty()) {
        return NetworkResponseHelper::makeNetworkResponseFuture<std::vector<char>>(
            NetworkRequestOutcome::INVALID_ARGUMENT, "No attributeKeys to fetch");
    }
    return push<std::vector<char>>(
        [url = getBaseUrl(), playerId, keys](HttpConnection& connection) {
            // The query is built inside the task because escaping the names needs the connection,
            // which is available only there.
            return rest::copyReplyBody(
                connection.performGet(url + getQueryPart(connection, playerId, keys), STORAGE_ACCEPT, label));
        },
        rest::RequestFlags::authenticated());
}

}  // namespace qavra_network
