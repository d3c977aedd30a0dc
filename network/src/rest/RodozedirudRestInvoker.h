#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QavraNetwork/NetworkResponse.h"
#include "rest/RestInvoker.h"

namespace qavra_network {

// Uploads one activity's gzip-compressed CSV data stream with its JSON context as multipart/form-data.
// Thread-safe (see RestInvoker); must outlive the workers of its queue.
class RodozedirudRestInvoker : private rest::RestInvoker {
public:
    static inline const std::string BOUNDARY = "----wex-rodozedirud-upload-boundary";

    RodozedirudRestInvoker(const std::shared_ptr<QavraHttpConnectionManager>& manager, const std::string& serverUrl)
        : RestInvoker(manager, serverUrl + "/api/rodozedirud-service") {}

    using RestInvoker::getBaseUrl;

    // Both are copied at the call; the answer is the reply's raw body.
    NetworkResponseFuture<std::vector<uint8_t>> uploadActivity(const std::string& context,
                                                               const std::vector<uint8_t>& file) const;

    // The whole form: the context part, then the file part, then the closing boundary.
    static std::vector<uint8_t> makeMultipartBody(const std::string& context, const std::vector<uint8_t>& file);
};

}  // namespace qavra_network
