// The identity service's login-information answer and the addresses built from it.
#include <json/json.h>

#include "FuzzCheck.h"
#include "app/WebLogin.h"

using namespace qavra::launcher;

// Parses the input as an answer and stops unless that yields a value. The members are then written
// back as JSON and parsed again, which must give equal members, and the two addresses are compared
// with ones joined by hand.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const LoginInformation info = ParseLoginInformation(body);
    if (info.kind != LoginInformation::Kind::VALUE) return 0;

    // The members written back as an answer read the same (the writer replaces bytes that are not UTF-8).
    auto utf8 = [](const std::optional<std::string>& v) {
        return !v || fuzz::validUtf8(reinterpret_cast<const uint8_t*>(v->data()), v->size());
    };
    if (!utf8(info.launcher) || !utf8(info.url) || !utf8(info.realm)) return 0;
    Json::Value answer(Json::objectValue);
    // An absent member stays out of the object, so the second parse must find it absent too, not
    // empty.
    if (info.launcher) answer["launcher"] = *info.launcher;
    if (info.url) answer["url"] = *info.url;
    if (info.realm) answer["realm"] = *info.realm;
    const LoginInformation again = ParseLoginInformation(Json::writeString(Json::StreamWriterBuilder(), answer));
    FUZZ_CHECK(again.kind == LoginInformation::Kind::VALUE);
    FUZZ_CHECK(again.launcher == info.launcher && again.url == info.url && again.realm == info.realm);

    if (info.launcher && info.url && info.realm) {
        const std::string page = LoginPageAddress(*info.launcher, *info.realm, "path");
        FUZZ_CHECK(page == *info.launcher + "/realms/" + *info.realm + "/path");
        // Unlike the page address, this one adds no slash before "realms": url "b/" and realm "r"
        // give "b/realms/r/protocol/openid-connect/token".
        FUZZ_CHECK(TokenEndpointAddress(*info.url, *info.realm) ==
                   *info.url + "realms/" + *info.realm + "/protocol/openid-connect/token");
    }
    return 0;
}
