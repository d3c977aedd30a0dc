/*
 * Collects traffic, pairing, client and encryption figures of the companion link and turns them
 * into JSON for telemetry. The link's threads update one current sample under a mutex, and
 * getSample hands out a copy while starting the counts for the next period. The JSON is built from
 * that copy, so no lock is held while it is put together.
 */
#include "companion/AuxiliaryControllerStatistics.h"

#include "util/EncryptionFigures.h"

namespace qavra_network {

namespace {

// A value without a case of its own falls through to the empty string, so the JSON field is
// present in any event.
const char* protocolName(IPProtocol protocol) {
    switch (protocol) {
        case qavra::protobuf::UDP:
            return "UDP";
        case qavra::protobuf::TCP:
            return "TCP";
    }
    return "";
}

}  // namespace

// Encryption errors do not count here: a period with nothing but errors yields null from toJson,
// while encryptionToJson still reports them.
bool AuxiliaryControllerStatistics::Sample::isEmptySample() const {
    return !paired && bytesIn == 0 && bytesOut == 0;
}

Json::Value AuxiliaryControllerStatistics::Sample::toJson() const {
    if (isEmptySample()) return Json::Value(Json::nullValue);
    Json::Value json(Json::objectValue);
    Json::Value& comm = json["comm"];
    // The cast to the library's own 64-bit type selects one Json::Value constructor; on platforms
    // where uint64_t is a different type the call would be ambiguous.
    comm["netIn"] = Json::Value(static_cast<Json::UInt64>(bytesIn));
    comm["netOut"] = Json::Value(static_cast<Json::UInt64>(bytesOut));
    comm["protocol"] = protocolName(protocol);
    json["info"] = hcInfoToJson(phoneClient);
    return json;
}

Json::Value AuxiliaryControllerStatistics::Sample::encryptionToJson() const {
    return EncryptionFigures{.enabled = encryptionEnabled,
                             .newConnectionErrors = newConnectionErrors,
                             .decodeErrors = decodeErrors,
                             .encodeErrors = encodeErrors}
        .toJson();
}

Json::Value AuxiliaryControllerStatistics::hcInfoToJson(const qavra::protobuf::ClientInfo& info) {
    Json::Value json(Json::objectValue);
    json["appVersion"] = info.appversion();
    json["osVersion"] = info.osversion();
    json["deviceModel"] = info.devicemodel();
    json["platform"] = info.platform();
    return json;
}

void AuxiliaryControllerStatistics::registerNetUseIn(uint64_t bytes) {
    std::lock_guard lock(mutex);
    current.bytesIn += bytes;
}

void AuxiliaryControllerStatistics::registerNetUseOut(uint64_t bytes) {
    std::lock_guard lock(mutex);
    current.bytesOut += bytes;
}

void AuxiliaryControllerStatistics::setProtocol(IPProtocol protocol) {
    // Values outside 0 to 2 are ignored and the previous protocol stays in place.
    if (static_cast<int>(protocol) < 0 || static_cast<int>(protocol) > 2) return;
    std::lock_guard lock(mutex);
    current.protocol = protocol;
}

void AuxiliaryControllerStatistics::setPaired(bool paired) {
    std::lock_guard lock(mutex);
    current.paired = paired;
}

// Kept until replaced, as getSample does not clear it; later samples repeat the client details
// without the phone sending them again.
void AuxiliaryControllerStatistics::setHcInfo(const qavra::protobuf::ClientInfo& info) {
    std::lock_guard lock(mutex);
    current.phoneClient = info;
}

void AuxiliaryControllerStatistics::setEncryptionEnabled(bool enabled) {
    std::lock_guard lock(mutex);
    current.encryptionEnabled = enabled;
}

void AuxiliaryControllerStatistics::increaseEncryptionNewConnectionError() {
    std::lock_guard lock(mutex);
    ++current.newConnectionErrors;
}

void AuxiliaryControllerStatistics::increaseEncryptionDecodeError() {
    std::lock_guard lock(mutex);
    ++current.decodeErrors;
}

void AuxiliaryControllerStatistics::increaseEncryptionEncodeError() {
    std::lock_guard lock(mutex);
    ++current.encodeErrors;
}

// Copying and resetting under one lock means each byte is counted in exactly one sample: 500 bytes
// before the call and 200 after it give samples of 500 and 200. Pairing, protocol, client info and
// the encryption flag describe a state rather than a period, so they carry over.
AuxiliaryControllerStatistics::Sample AuxiliaryControllerStatistics::getSample() {
    std::lock_guard lock(mutex);
    Sample sample = current;
    current.bytesIn = 0;
    current.bytesOut = 0;
    current.newConnectionErrors = 0;
    current.decodeErrors = 0;
    current.encodeErrors = 0;
    return sample;
}

}  // namespace qavra_network
