// libcurl set-up: the global start, handles, the certificate bundle's path and each transfer's
// security options.
#include "curl/CurlSetup.h"

namespace qavra::updater {
namespace {
std::string s_certBasePath;
}

void SetCertBasePath(const std::string& path) {
    s_certBasePath = path;
    if (!s_certBasePath.empty() && s_certBasePath.back() != '/' && s_certBasePath.back() != '\\') {
        s_certBasePath += '/';
    }
}

std::string GetCertBundlePath() {
    return s_certBasePath + CERT_BUNDLE_NAME;
}

CURLcode InitializeCurlGlobal() {
    return InitializeCurlGlobalWithAllocationTracking();
}

CURLcode InitializeCurlGlobalWithAllocationTracking() {
    return curl_global_init(CURL_GLOBAL_ALL);
}

CURL* CreateCurlEasyHandle() {
    InstallCurlOpenSSLAllocationTracking();
    return curl_easy_init();
}

CURLM* CreateCurlMultiHandle() {
    InstallCurlOpenSSLAllocationTracking();
    return curl_multi_init();
}

// No allocator is tracked on this platform; the hook stays so every handle is made one way.
void InstallCurlOpenSSLAllocationTracking() {}

void AddCurlSecurity(void* easyHandle) {
    AddCurlSecurity(easyHandle, false);
}

void AddCurlSecurity(void* easyHandle, bool allowHttp) {
    CURL* handle = static_cast<CURL*>(easyHandle);
    const std::string bundle = GetCertBundlePath();
    curl_easy_setopt(handle, CURLOPT_CAINFO, bundle.c_str());
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, allowHttp ? "http,https" : "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, allowHttp ? "http,https" : "https");
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
}

}  // namespace qavra::updater
