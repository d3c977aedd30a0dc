#pragma once
// The hints that end the downloader's error lines: what a libcurl code, an HTTP status or a failed
// test of a finished file may point to. Each text begins with a blank or is empty.
#include <curl/curl.h>

namespace qavra::updater {

const char* GetCurlErrorLogHint(CURLcode code);
const char* GetHttpResponseLogHint(long status);
const char* GetValidationLogHint(long status);

}  // namespace qavra::updater
