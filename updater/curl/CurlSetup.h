#pragma once
#include <curl/curl.h>

#include <string>

// libcurl set-up shared by the launcher and the downloader. SetCertBasePath runs once on the
// main thread before any transfer; afterwards the base path is only read.
namespace qavra::updater {

// The bundle's name below the base path. The launcher sets the base to a folder of its own, which no
// release writes; the install folder's file of this name is the game's copy, which a release may renew.
inline constexpr const char* CERT_BUNDLE_NAME = "data/cacert.pem";

void SetCertBasePath(const std::string& path);
// The bundle the download transfers verify against: "<base>data/cacert.pem", or the relative
// "data/cacert.pem" while no base is set.
std::string GetCertBundlePath();

CURLcode InitializeCurlGlobal();
CURLcode InitializeCurlGlobalWithAllocationTracking();
CURL* CreateCurlEasyHandle();
CURLM* CreateCurlMultiHandle();
void InstallCurlOpenSSLAllocationTracking();

// The transfer's security options: the bundle, verification of peer and host, https only (plain
// http only when the caller's update root is itself http, as in loopback tests), at most
// MAX_REDIRECTS redirects and never a redirect from https down to http.
void AddCurlSecurity(void* easyHandle);
void AddCurlSecurity(void* easyHandle, bool allowHttp);

inline constexpr long MAX_REDIRECTS = 10;

}  // namespace qavra::updater

// As the launcher and the downloader spell them.
namespace qavra {
using updater::AddCurlSecurity;
using updater::CreateCurlEasyHandle;
using updater::CreateCurlMultiHandle;
using updater::InitializeCurlGlobal;
using updater::InitializeCurlGlobalWithAllocationTracking;
using updater::InstallCurlOpenSSLAllocationTracking;
using updater::SetCertBasePath;
}  // namespace qavra
