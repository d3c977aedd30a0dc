#pragma once
#include <json/value.h>

#include <memory>
#include <optional>
#include <string>

#include "QavraNetwork/NetworkResponse.h"
#include "assets.pb.h"
#include "rest/RestInvoker.h"

namespace qavra_network {

// Thread-safe: any thread calls; the requests run on the concurrent authenticated queue's workers.
// The asset patching service: the manifest, its hash, and asset information and bytes by absolute address.
class AssetPatchingRestInvoker : private rest::RestInvoker {
public:
    using AssetManifest = qavra::protobuf::assets::AssetManifest;
    using AssetManifestHash = qavra::protobuf::assets::AssetManifestHash;

    AssetPatchingRestInvoker(const std::shared_ptr<QavraHttpConnectionManager>& concurrentManager,
                             const std::string& serverUrl)
        : RestInvoker(concurrentManager, serverUrl + "/api/game-asset-patching-service") {}

    // Each value goes into the query only when present, an empty one included.
    NetworkResponseFuture<AssetManifest> fetchManifest(const std::optional<std::string>& gameVersion,
                                                       const std::optional<std::string>& knownHash);
    NetworkResponseFuture<AssetManifestHash> getManifestHash();
    // The two below take the address as the server gave it and follow redirects.
    NetworkResponseFuture<Json::Value> getAssetInfo(const std::string& url);
    NetworkResponseFuture<std::string> getAsset(const std::string& url);
};

}  // namespace qavra_network
