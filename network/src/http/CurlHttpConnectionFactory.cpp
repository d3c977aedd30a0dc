/*
 * Makes libcurl-backed connections from the texts and sniffer that initialize stored, adding the
 * shared statistics object and references to the factory's atomics. A connection made before
 * initialize gets empty texts and a null sniffer, and later calls of initialize do not reach
 * connections already made. The global initialization belongs before any other use of libcurl, and
 * the cleanup after the last handle is gone.
 */
#include "http/CurlHttpConnectionFactory.h"

#include <curl/curl.h>

#include "http/CurlHttpConnection.h"
#include "http/HttpStatistics.h"
#include "util/Logger.h"

namespace qavra_network {

CurlHttpConnectionFactory::CurlHttpConnectionFactory() : httpStatistics(std::make_shared<HttpStatistics>()) {}

void CurlHttpConnectionFactory::globalInitialize() {
    curl_global_init(CURL_GLOBAL_ALL);
}

void CurlHttpConnectionFactory::globalCleanup() {
    curl_global_cleanup();
}

void CurlHttpConnectionFactory::initialize(const std::string& newClientVersion, const std::string& newGameVersion,
                                           const std::string& newMachineId, std::shared_ptr<HcSniffer> newSniffer) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    // libcurl reports null for a library it was built without, and neither %s nor std::string
    // accepts a null pointer.
    const auto text = [](const char* value) { return value != nullptr ? value : ""; };
    Logger::debug("curl/%s ssl/%s zlib/%s", text(info->version), text(info->ssl_version), text(info->libz_version));
    std::lock_guard lock(mutex);
    curlVersion = text(info->version);
    clientVersion = newClientVersion;
    gameVersion = newGameVersion;
    machineId = newMachineId;
    sniffer = std::move(newSniffer);
}

std::shared_ptr<HttpConnection> CurlHttpConnectionFactory::instance(const std::string& caBundlePath,
                                                                    bool skipSslCertificateCheck, bool forceHttp11,
                                                                    unsigned long timeout, unsigned long uploadTimeout,
                                                                    HttpConnection::HttpRequestMode mode) {
    // Held until the constructor returns, as the texts are passed by reference and copied in
    // there.
    std::lock_guard lock(mutex);
    return std::make_shared<CurlHttpConnection>(
        httpStatistics, sniffer, caBundlePath, skipSslCertificateCheck, forceHttp11, timeout, uploadTimeout,
        curlVersion, clientVersion, gameVersion, machineId, languageType, abortRequested, mode, allowPlainHttp.load());
}

}  // namespace qavra_network
