/*
 * Abstract source of the connections that request workers send through, and of the language
 * setting and statistics those connections have in common. A queue worker calls instance() once
 * when it starts and keeps that connection for all its tasks.
 */
#pragma once
#include <memory>
#include <string>

#include "QavraNetwork/LanguageType.h"
#include "http/HttpConnection.h"

namespace qavra_network {

class HcSniffer;
class HttpStatistics;

// Shared by the facade and every request queue; see the implementation for which calls are synchronised.
class HttpConnectionFactory {
public:
    virtual ~HttpConnectionFactory() = default;

    virtual void initialize(const std::string& clientVersion, const std::string& gameVersion,
                            const std::string& machineId, std::shared_ptr<HcSniffer> sniffer) = 0;
    virtual void setLanguageType(LanguageType language) = 0;
    virtual void shutdown() = 0;
    // The queue's worker copies this pointer once and tests it for null before use, so an
    // implementation may return an empty one.
    virtual const std::shared_ptr<HttpStatistics>& getHttpStatistics() = 0;
    virtual std::shared_ptr<HttpConnection> instance(const std::string& caBundlePath, bool skipSslCertificateCheck,
                                                     bool forceHttp11, unsigned long timeout,
                                                     unsigned long uploadTimeout,
                                                     HttpConnection::HttpRequestMode mode) = 0;
};

}  // namespace qavra_network
