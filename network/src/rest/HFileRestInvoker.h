#pragma once
#include <memory>
#include <string>

#include "QavraNetwork/NetworkResponse.h"
#include "profiles.pb.h"
#include "rest/RestInvoker.h"

namespace qavra_network {

// Thread-safe: any thread calls; the requests run on the sequential authenticated queue's workers.
// The user file store: list, download, create, replace and erase a player's files.
class HFileRestInvoker : private rest::RestInvoker {
public:
    using HFileProto = qavra::protobuf::HFileProto;
    using HFilesProto = qavra::protobuf::HFilesProto;

    HFileRestInvoker(const std::shared_ptr<QavraHttpConnectionManager>& sequentialManager,
                     const std::string& serverUrl)
        : RestInvoker(sequentialManager, serverUrl + "/api/hfiles") {}

    // An empty folder lists without a query.
    NetworkResponseFuture<HFilesProto> list(const std::string& folder);
    NetworkResponseFuture<std::string> download(long long fileId);
    NetworkResponseFuture<HFileProto> create(const HFileProto& file);
    // The file's id travels in the body only.
    NetworkResponseFuture<void> update(const HFileProto& file) const;
    NetworkResponseFuture<void> erase(long long fileId);
};

}  // namespace qavra_network
