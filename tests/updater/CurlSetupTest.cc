/*
 * Checks how the certificate bundle's path is built from a base folder, and that curl handles can
 * be made and refuse plain http unless it is allowed.
 */
#include <gtest/gtest.h>

#include "curl/CurlSetup.h"

namespace {

TEST(CurlSetup, BundlePathFromBase) {
    struct Case {
        const char* base;
        const char* bundle;
    };
    for (auto [base, bundle] : std::vector<Case>{{"", "data/cacert.pem"},
                                                 {"/opt/launcher", "/opt/launcher/data/cacert.pem"},
                                                 {"/opt/launcher/", "/opt/launcher/data/cacert.pem"},
                                                 {"C:\\launcher\\", "C:\\launcher\\data/cacert.pem"}}) {
        // As the launcher spells it.
        qavra::SetCertBasePath(base);
        // A slash is added only where the base lacks a closing separator, and a backslash counts
        // as one. An empty base gives a relative path.
        EXPECT_EQ(qavra::updater::GetCertBundlePath(), bundle) << base;
    }
    // The base path outlives the test, so it is put back for later ones.
    qavra::updater::SetCertBasePath("");
}

TEST(CurlSetup, HandlesAreMade) {
    ASSERT_EQ(qavra::InitializeCurlGlobal(), CURLE_OK);
    CURL* easy = qavra::CreateCurlEasyHandle();
    CURLM* multi = qavra::CreateCurlMultiHandle();
    ASSERT_NE(easy, nullptr);
    ASSERT_NE(multi, nullptr);
    qavra::AddCurlSecurity(easy);
    // Plain http is refused unless the caller's update root is http.
    curl_easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:1/x");
    EXPECT_EQ(curl_easy_perform(easy), CURLE_UNSUPPORTED_PROTOCOL);
    qavra::updater::AddCurlSecurity(easy, true);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 2L);
    // Nothing has to listen on the port: any other result shows that the protocol itself was
    // accepted.
    EXPECT_NE(curl_easy_perform(easy), CURLE_UNSUPPORTED_PROTOCOL);
    curl_multi_cleanup(multi);
    curl_easy_cleanup(easy);
    curl_global_cleanup();
}

}  // namespace
