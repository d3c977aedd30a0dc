// The hint texts of the downloader's error lines, by libcurl code and by HTTP status.
#include "downloader/DownloadLogHints.h"

namespace qavra::updater {

// Turns the numbers of a failed or suspect download into a sentence that can be appended to a log
// line. Three separate lookups serve three situations: libcurl ended with an error, the server
// answered with an unexpected status, or the finished file did not pass its tests. They share no
// state and return string literals, so a result stays valid for the whole run and is not to be
// freed.
const char* GetCurlErrorLogHint(CURLcode code) {
    switch (static_cast<int>(code)) {
        case 6:
            return " This could indicate a DNS resolution failure, possibly a network or DNS configuration issue.";
        case 7:
            return " This could indicate a connection failure, possibly due to a firewall, VPN, or network "
                   "connectivity issue.";
        case 28:
            return " This could indicate a connection timeout, possibly due to slow or unstable network conditions.";
        case 35:
        case 60:
            return " This could indicate an SSL/TLS issue, possibly a firewall, antivirus, or proxy intercepting "
                   "secure connections.";
        case 55:
        case 56:
            return " This could indicate a network-level send/receive failure, possibly due to a VPN, proxy, or "
                   "unstable connection.";
        default:
            return "";
    }
}

const char* GetHttpResponseLogHint(long status) {
    if (status >= 300 && status <= 399)
        return " This could indicate a captive portal, proxy redirect, or ISP login page intercepting the download.";
    if (status == 403)
        return " This could indicate a firewall, content filter, or antivirus software blocking the download.";
    if (status == 404)
        return " This could indicate the file is not available on the CDN, possibly a server-side content deployment "
               "issue.";
    // There is no upper bound, so 503 and 600 get the same text. Other 4xx codes, such as 401,
    // match no test and end at the empty string.
    if (status >= 500) return " This could indicate a CDN or server error, possibly temporary.";
    // libcurl reports 0 as the status when no response code has arrived.
    if (status == 0)
        return " This could indicate no HTTP response was received, possibly a network connectivity issue.";
    return "";
}

const char* GetValidationLogHint(long status) {
    if (status == 200)
        return " The server returned HTTP 200 but the content does not match. This could indicate a transparent proxy "
               "modifying content, CDN serving stale/corrupted data, or a disk issue.";
    // Tested before the general text below, which would otherwise claim that a non-200 answer was
    // received.
    if (status == 0) return " No HTTP response code was received. This could indicate a connection-level failure.";
    return " The server returned a non-200 HTTP code, which suggests the downloaded content is not the expected file. "
           "This could be caused by a captive portal (hotel/airport WiFi), corporate proxy, content filter, or "
           "antivirus web protection intercepting the download.";
}

}  // namespace qavra::updater
