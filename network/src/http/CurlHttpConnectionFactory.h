#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "http/HttpConnectionFactory.h"

namespace qavra_network {

// Any thread may call anything: the language and abort flag are atomics read by every connection at each
// request, and initialize and instance share a mutex over the texts and the sniffer. Must outlive every
// connection it made (they hold references to its atomics).
class CurlHttpConnectionFactory : public HttpConnectionFactory {
public:
    CurlHttpConnectionFactory();

    static void globalInitialize();
    static void globalCleanup();

    void initialize(const std::string& clientVersion, const std::string& gameVersion, const std::string& machineId,
                    std::shared_ptr<HcSniffer> sniffer) override;
    void setLanguageType(LanguageType language) override { languageType.store(language); }
    void shutdown() override { abortRequested.store(true); }
    const std::shared_ptr<HttpStatistics>& getHttpStatistics() override { return httpStatistics; }
    std::shared_ptr<HttpConnection> instance(const std::string& caBundlePath, bool skipSslCertificateCheck,
                                             bool forceHttp11, unsigned long timeout, unsigned long uploadTimeout,
                                             HttpConnection::HttpRequestMode mode) override;

    // Admits http:// addresses besides https:// for connections made afterwards (loopback development and
    // tests); off by default.
    void setAllowPlainHttp(bool allow) { allowPlainHttp.store(allow); }

private:
    std::shared_ptr<HttpStatistics> httpStatistics;
    std::atomic<LanguageType> languageType{LanguageType::NONE};
    std::atomic<bool> abortRequested{false};
    std::atomic<bool> allowPlainHttp{false};
    std::mutex mutex;  // guards the sniffer and the texts below
    std::shared_ptr<HcSniffer> sniffer;
    std::string curlVersion;
    std::string clientVersion;
    std::string gameVersion;
    std::string machineId;
};

}  // namespace qavra_network
