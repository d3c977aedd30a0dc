#pragma once
#include <json/value.h>

#include <cstdint>

namespace qavra_network {

// The encryption figures a live-session channel (relay TCP, companion link) reports to telemetry. A plain value.
struct EncryptionFigures {
    bool enabled = false;
    uint32_t newConnectionErrors = 0;
    uint32_t decodeErrors = 0;
    uint32_t encodeErrors = 0;
    uint32_t encodeBufferTruncates = 0;  // the companion link does not count these

    // "enabled", then each count that is not 0.
    Json::Value toJson() const {
        Json::Value json(Json::objectValue);
        json["enabled"] = enabled;
        const auto addNonZero = [&json](const char* key, uint32_t value) {
            if (value != 0) json[key] = Json::Value(static_cast<Json::UInt>(value));
        };
        addNonZero("newConnectionErrorCount", newConnectionErrors);
        addNonZero("decodeErrorCount", decodeErrors);
        addNonZero("encodeErrorCount", encodeErrors);
        addNonZero("encodeBufferTruncate", encodeBufferTruncates);
        return json;
    }
};

}  // namespace qavra_network
