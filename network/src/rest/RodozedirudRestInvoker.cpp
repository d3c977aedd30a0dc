/*
 * Assembles a two-part form in memory and posts it from a queued task. uploadActivity copies its
 * inputs into the task, which adds the header, calls makeMultipartBody and converts the reply to
 * bytes. Header and body both take the delimiter from BOUNDARY; if they differed, the server could
 * not split the form.
 */
#include "rest/RodozedirudRestInvoker.h"

#include <initializer_list>
#include <string_view>

namespace qavra_network {

std::vector<uint8_t> RodozedirudRestInvoker::makeMultipartBody(const std::string& context,
                                                               const std::vector<uint8_t>& file) {
    // The empty line ends the part's headers; without it the JSON would be read as another header.
    const std::string contextHead = "--" + BOUNDARY +
                                    "\r\nContent-Disposition: form-data; name=\"context\"\r\n"
                                    "Content-Type: application/json\r\n\r\n";
    // The leading line break belongs to the delimiter, so it adds nothing to the context.
    const std::string fileHead = "\r\n--" + BOUNDARY +
                                 "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"activity.csv.gz\""
                                 "\r\nContent-Type: application/octet-stream\r\n\r\n";
    const std::string tail = "\r\n--" + BOUNDARY + "--\r\n";

    std::vector<uint8_t> body;
    // The file may be a whole activity: one allocation for all of it.
    body.reserve(contextHead.size() + context.size() + fileHead.size() + file.size() + tail.size());
    for (std::string_view piece :
         {std::string_view(contextHead), std::string_view(context), std::string_view(fileHead)}) {
        body.insert(body.end(), piece.begin(), piece.end());
    }
    body.insert(body.end(), file.begin(), file.end());
    body.insert(body.end(), tail.begin(), tail.end());
    return body;
}

NetworkResponseFuture<std::vector<uint8_t>> RodozedirudRestInvoker::uploadActivity(
    const std::string& context, const std::vector<uint8_t>& file) const {
    static const std::string label = "Upload Rodozedirud Activity";
    // The lambda owns copies and doesn't capture this; label and BOUNDARY are static and need no
    // capture.
    return getManager()->pushRequestTask<std::vector<uint8_t>>(
        [url = getBaseUrl() + "/rodozedirud/activity/stream", context, file](HttpConnection& connection) {
            // The multipart line replaces the content-type argument, which stays empty.
            connection.addExtraHeader("Content-Type: multipart/form-data; boundary=" + BOUNDARY);
            std::vector<unsigned char> body = makeMultipartBody(context, file);
            return HttpHelper::convertToUint8Response(connection.performPost(
                url, ContentTypeHeader{}, body, AcceptHeader{"Accept: application/octet-stream"}, label, true));
        },
        true, false, false);
}

}  // namespace qavra_network
