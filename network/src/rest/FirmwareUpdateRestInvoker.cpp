/*
 * Talks to the firmware service in JSON and turns replies into model objects. Each operation
 * pushes a task that performs the HTTP call on a worker and then hands the raw reply to a parser.
 * The parsers signal a wrong shape by throwing, and one shared conversion step turns that into a
 * failed response, so a caller gets either a complete result or an error. Diagnostics are the
 * exception: they go out as raw bytes and their reply is not parsed.
 */
#include "rest/FirmwareUpdateRestInvoker.h"

#include <stdexcept>

#include "rest/OpaqueReplies.h"
#include "util/QueryStringBuilder.h"

namespace qavra_network {

using rest::RequestFlags;

namespace {

// The JSON library's own conversions; they throw on a value of a kind they cannot convert.
std::string text(const Json::Value& object, const char* key) { return object[key].asString(); }
// Null or missing gives false and a number is true unless zero; a string throws.
bool flag(const Json::Value& object, const char* key) { return object[key].asBool(); }

// Guards the lookups by name that follow: JsonCpp lets them run on null, where each member reads
// as null, but not on an array or scalar.
void requireObjectOrNull(const Json::Value& value) {
    if (!value.isObject() && !value.isNull()) throw std::invalid_argument("not a JSON object");
}

// An array's elements in order, an object's member values in key order; anything else holds nothing.
template <typename T>
std::vector<T> walk(const Json::Value& container, T (*read)(const Json::Value&)) {
    // A read that throws abandons the whole list, so one bad element never yields a shortened
    // result.
    std::vector<T> out;
    if (!container.isArray() && !container.isObject()) return out;
    for (const auto& element : container) out.push_back(read(element));
    return out;
}

// A null element gives id 0, empty texts and false flags. Numbers are accepted where text is
// expected, so a count_devices of 12 becomes "12".
model::FirmwareReleaseInfo parseFirmwareReleaseInfo(const Json::Value& element) {
    requireObjectOrNull(element);
    return model::FirmwareReleaseInfo(
        static_cast<long long>(element["id"].asInt64()), text(element, "count_devices"), text(element, "version"),
        text(element, "min_version"), flag(element, "must_pass_through"), flag(element, "is_forced"),
        text(element, "notes"), text(element, "revision"), text(element, "created_date"),
        text(element, "updated_date"), text(element, "display_name"));
}

// The reply parsed by `parse`; a reply of the wrong shape fails whole, as a body that is not JSON does.
template <typename T>
std::shared_ptr<const NetworkResponse<T>> convertJson(const RawResponse& raw, T (*parse)(const Json::Value&)) {
    // Json::Exception and std::invalid_argument both derive from std::exception, so the single
    // handler covers a failed conversion and a failed shape check alike.
    try {
        return HttpHelper::convertToResultResponse<T>(raw, std::function<T(const Json::Value&)>(parse));
    } catch (const std::exception&) {
        return std::make_shared<const NetworkResponse<T>>(NetworkRequestOutcome::JSON_PARSING_ERROR,
                                                          "Error parsing json");
    }
}

}  // namespace

// A null root is accepted and gives a release with empty texts and mustPassThrough false.
model::FirmwareRelease FirmwareUpdateRestInvoker::parseFirmwareRelease(const Json::Value& root) {
    requireObjectOrNull(root);
    return model::FirmwareRelease(text(root, "version"), text(root, "deviceType"), text(root, "url"),
                                  flag(root, "mustPassThrough"), text(root, "notes"));
}

// Takes an array or an object of releases: {"b":...,"a":...} yields the release under "a" first. A
// null or scalar root gives an empty list, not an error.
std::vector<model::FirmwareRelease> FirmwareUpdateRestInvoker::parseFirmwareReleaseList(const Json::Value& root) {
    return walk<model::FirmwareRelease>(root, &FirmwareUpdateRestInvoker::parseFirmwareRelease);
}

// The releases sit under "data"; when that member is missing or null the list is empty, but a root
// that is an array or scalar throws.
std::vector<model::FirmwareReleaseInfo> FirmwareUpdateRestInvoker::parseFirmwareReleaseInfoList(
    const Json::Value& root) {
    requireObjectOrNull(root);
    return walk<model::FirmwareReleaseInfo>(root["data"], &parseFirmwareReleaseInfo);
}

std::string FirmwareUpdateRestInvoker::buildUpdateRequest(const std::vector<model::FirmwareRequest>& devices) {
    // Typed as an array from the start so that no devices are sent as [] and not as null.
    Json::Value list(Json::arrayValue);
    for (const auto& device : devices) {
        Json::Value entry(Json::objectValue);
        entry["firmwareVersion"] = device.getFirmwareVersion();
        entry["hardwareVersion"] = device.getHardwareVersion();
        entry["type"] = device.getType();
        entry["deviceSerial"] = device.getDeviceSerial();
        list.append(entry);
    }
    Json::Value root(Json::objectValue);
    // Indexing a non-const value creates the missing "firmwareUpdateRequest" object on the way to
    // "devices".
    root["firmwareUpdateRequest"]["devices"] = list;
    return HttpHelper::jsonToString(root);
}

NetworkResponseFuture<model::FirmwareRelease> FirmwareUpdateRestInvoker::getFirmwareRelease(
    const std::string& deviceType, const std::string& version) {
    static const std::string label = "Get Release";
    // The task captures this and reads the base address when it runs, so the invoker must outlive
    // its queued tasks; the two strings are copies.
    return push<model::FirmwareRelease>(
        [this, deviceType, version](HttpConnection& connection) {
            QueryStringBuilder query;
            query.add("deviceType", deviceType);
            query.add("version", version);
            // No separator is added by hand, so getString(true) has to supply the question mark
            // itself.
            return convertJson<model::FirmwareRelease>(
                connection.performGet(getBaseUrl() + "/release" + query.getString(true), rest::JSON_ACCEPT, label),
                &parseFirmwareRelease);
        },
        RequestFlags::authenticated());
}

NetworkResponseFuture<std::vector<model::FirmwareReleaseInfo>> FirmwareUpdateRestInvoker::getAllFirmwareReleases(
    const std::string& deviceType) {
    static const std::string label = "Get All Releases";
    return push<std::vector<model::FirmwareReleaseInfo>>(
        [this, deviceType](HttpConnection& connection) {
            QueryStringBuilder query;
            query.add("deviceType", deviceType);
            // The parser handles the whole reply here, unlike getFirmwareRelease, whose root is a
            // single release.
            return convertJson<std::vector<model::FirmwareReleaseInfo>>(
                connection.performGet(getBaseUrl() + "/all-releases/" + query.getString(true), rest::JSON_ACCEPT,
                                      label),
                &parseFirmwareReleaseInfoList);
        },
        RequestFlags::authenticated());
}

NetworkResponseFuture<std::vector<model::FirmwareRelease>> FirmwareUpdateRestInvoker::getFirmwareUpdates(
    const std::vector<model::FirmwareRequest>& devices) {
    static const std::string label = "Get Release Updates";
    // Address and body are built on the calling thread, so the task holds two finished strings and
    // uses neither the devices nor the invoker later.
    return push<std::vector<model::FirmwareRelease>>(
        [url = getBaseUrl() + "/firmware-updates/", body = buildUpdateRequest(devices)](HttpConnection& connection) {
            return convertJson<std::vector<model::FirmwareRelease>>(
                connection.performPost(url, rest::JSON_CONTENT_TYPE, body, rest::JSON_ACCEPT, label, false),
                &parseFirmwareReleaseList);
        },
        RequestFlags::authenticated());
}

NetworkResponseFuture<void> FirmwareUpdateRestInvoker::sendDeviceDiagnostics(const std::string& firstId,
                                                                             const std::string& secondId,
                                                                             const std::vector<unsigned char>& data) {
    static const std::string label = "Send Device Diagnostics";
    // The data is copied into the task, so the caller may release its buffer straight away; this
    // task too needs the invoker alive when it runs.
    return push<void>(
        [this, firstId, secondId, data](HttpConnection& connection) {
            return HttpHelper::convertToVoidResponse(
                connection.performPost(getBaseUrl() + "/chunks/" + firstId + "/" + secondId,
                                       rest::OCTET_STREAM_CONTENT_TYPE, data, rest::JSON_ACCEPT, label, false));
        },
        RequestFlags::authenticated());
}

}  // namespace qavra_network
