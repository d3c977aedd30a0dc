/*
 * Fetches the asset manifest and its hash from this service's endpoints, and asset information or
 * bytes from an address the caller supplies. The first two go through get with a path under the
 * base URL; the other two push their own task, because their address is already complete.
 */
#include "rest/AssetPatchingRestInvoker.h"

#include "rest/OpaqueReplies.h"
#include "util/QueryStringBuilder.h"

namespace qavra_network {

using rest::Endpoint;
using rest::RequestFlags;

NetworkResponseFuture<AssetPatchingRestInvoker::AssetManifest> AssetPatchingRestInvoker::fetchManifest(
    const std::optional<std::string>& gameVersion, const std::optional<std::string>& knownHash) {
    static const Endpoint endpoint{"/manifest", "Get Asset Manifest"};
    QueryStringBuilder query;
    // Presence decides, not content: an absent value adds no parameter.
    if (gameVersion) query.add("gameVersion", *gameVersion);
    if (knownHash) query.add("hash", *knownHash);
    return get<AssetManifest>(endpoint, query.getString(true), RequestFlags::authenticated());
}

NetworkResponseFuture<AssetPatchingRestInvoker::AssetManifestHash> AssetPatchingRestInvoker::getManifestHash() {
    static const Endpoint endpoint{"/manifest/hash", "Get Asset Manifest Hash"};
    return get<AssetManifestHash>(endpoint, "", RequestFlags::authenticated());
}

NetworkResponseFuture<Json::Value> AssetPatchingRestInvoker::getAssetInfo(const std::string& url) {
    static const std::string label = "Get Asset Info";
    // The address is copied into the task, as the caller's string may be gone when the worker
    // runs.
    return push<Json::Value>(
        [url](HttpConnection& connection) {
            return HttpHelper::convertToJsonResponse(
                connection.performGetWithFollowRedirects(url, rest::JSON_ACCEPT, label));
        },
        RequestFlags::authenticated());
}

NetworkResponseFuture<std::string> AssetPatchingRestInvoker::getAsset(const std::string& url) {
    static const std::string label = "Get Asset";
    // The bytes travel in a std::string, which can hold zeros, so use its size and not a C
    // string's length.
    return push<std::string>(
        [url](HttpConnection& connection) {
            return HttpHelper::convertToStringResponse(
                connection.performGetWithFollowRedirects(url, rest::OCTET_STREAM_ACCEPT, label));
        },
        RequestFlags::authenticated());
}

}  // namespace qavra_network
