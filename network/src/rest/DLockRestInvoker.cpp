/*
 * Posts a device's challenge bytes as they are and returns the reply's bytes undecoded through a
 * future.
 */
#include "rest/DLockRestInvoker.h"

namespace qavra_network {

NetworkResponseFuture<std::vector<unsigned char>> DLockRestInvoker::challengeDevice(
    const std::vector<unsigned char>& challenge) const {
    static const std::string label = "Authenticate Device";
    // The task owns copies of the address and challenge, so the caller's vector may change or go
    // once this returns.
    return push<std::vector<unsigned char>>(
        [url = getBaseUrl() + "/device/authenticate", challenge](HttpConnection& connection) {
            return HttpHelper::convertToUint8Response(connection.performPost(
                url, rest::PROTOBUF_CONTENT_TYPE, challenge, rest::PROTOBUF_ACCEPT, label, false));
        },
        rest::RequestFlags::authenticated());
}

}  // namespace qavra_network
