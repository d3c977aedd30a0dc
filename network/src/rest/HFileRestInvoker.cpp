/*
 * Turns operations on stored files into authenticated requests on the queue given to the
 * constructor, each answered through a future. Listing, downloading and erasing only describe an
 * endpoint and leave the sending to the inherited get and del, whereas create and update push a
 * closure that performs the transfer itself. Those closures hold their own copies of the base URL
 * and the message, so the caller may change or drop the message after the call.
 */
#include "rest/HFileRestInvoker.h"

#include "rest/OpaqueReplies.h"
#include "util/QueryStringBuilder.h"

namespace qavra_network {

using rest::Endpoint;
using rest::RequestFlags;

NetworkResponseFuture<HFileRestInvoker::HFilesProto> HFileRestInvoker::list(const std::string& folder) {
    static const Endpoint endpoint{"/list", "List HFiles"};
    QueryStringBuilder query;
    query.addIfNotEmpty("folder", folder);
    return get<HFilesProto>(endpoint, query.getString(true), RequestFlags::authenticated());
}

NetworkResponseFuture<std::string> HFileRestInvoker::download(long long fileId) {
    static const std::string label = "Download HFile";
    // Only the label is static, because the path changes with the id: 42 gives "/42/download".
    return get<std::string>(Endpoint{"/" + std::to_string(fileId) + "/download", label}, "",
                            RequestFlags::authenticated(), rest::OCTET_STREAM_ACCEPT);
}

// Files travel with the upload time-out: they may be large.
NetworkResponseFuture<HFileRestInvoker::HFileProto> HFileRestInvoker::create(const HFileProto& file) {
    static const std::string label = "Create HFile";
    return push<HFileProto>(
        [url = getBaseUrl(), file](HttpConnection& connection) {
            // Serialization happens inside the task, when it runs, and not during the call to
            // create.
            return HttpHelper::convertToResultResponse<HFileProto>(
                connection.performPost(url, rest::PROTOBUF_CONTENT_TYPE, HttpHelper::protobufToCharVector(file),
                                       rest::PROTOBUF_ACCEPT, label, true));
        },
        RequestFlags::authenticated());
}

NetworkResponseFuture<void> HFileRestInvoker::update(const HFileProto& file) const {
    static const std::string label = "Update HFile";
    return push<void>(
        [url = getBaseUrl(), file](HttpConnection& connection) {
            return HttpHelper::convertToVoidResponse(
                connection.performPut(url, rest::PROTOBUF_CONTENT_TYPE, HttpHelper::protobufToCharVector(file),
                                      rest::NO_ACCEPT, label, true));
        },
        RequestFlags::authenticated());
}

NetworkResponseFuture<void> HFileRestInvoker::erase(long long fileId) {
    static const std::string label = "Erase HFile";
    return del<void>(Endpoint{"/" + std::to_string(fileId), label}, "", RequestFlags::authenticated(),
                     rest::NO_ACCEPT);
}

}  // namespace qavra_network
