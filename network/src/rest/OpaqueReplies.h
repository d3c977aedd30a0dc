#pragma once
#include <memory>
#include <vector>

#include "QavraNetwork/NetworkResponse.h"
#include "http/HttpConnection.h"
#include "http/NetworkResponseHelper.h"
#include "rest/RestInvoker.h"

namespace qavra_network::rest {

inline const AcceptHeader OCTET_STREAM_ACCEPT{"Accept: application/octet-stream"};
inline const ContentTypeHeader OCTET_STREAM_CONTENT_TYPE{"Content-Type: application/octet-stream"};
inline const ContentTypeHeader FORM_CONTENT_TYPE{"Content-Type: application/x-www-form-urlencoded"};

// For services whose answers the library hands on unread: the whole body of a successful reply, an empty one
// included; a failure keeps its outcome and raw text (an error body is not decoded).
inline NetworkResponsePtr<std::vector<char>> copyReplyBody(const RawResponse& raw) {
    if (raw->get_outcome() != NetworkRequestOutcome::OK) {
        return NetworkResponseHelper::convertNetworkResponsePtrError<std::vector<char>, std::vector<char>>(raw);
    }
    return std::make_shared<const NetworkResponse<std::vector<char>>>(
        std::make_shared<std::vector<char>>(raw->get_payload()));
}

}  // namespace qavra_network::rest
