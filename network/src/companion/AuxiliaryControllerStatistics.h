#pragma once
#include <json/value.h>

#include <cstdint>
#include <mutex>

#include "GamePacket.pb.h"
#include "companion/AuxiliaryControllerAddress.h"

namespace qavra_network {

// Fed by the companion link's I/O thread and by the threads that start it, sampled by telemetry's thread;
// every operation holds the mutex.
class AuxiliaryControllerStatistics {
public:
    struct Sample {
        bool paired = false;
        IPProtocol protocol = qavra::protobuf::UDP;
        uint64_t bytesIn = 0;
        uint64_t bytesOut = 0;
        qavra::protobuf::ClientInfo phoneClient;
        bool encryptionEnabled = false;
        uint32_t newConnectionErrors = 0;
        uint32_t decodeErrors = 0;
        uint32_t encodeErrors = 0;

        bool isEmptySample() const;
        // Null when there is nothing to report.
        Json::Value toJson() const;
        Json::Value encryptionToJson() const;
    };

    AuxiliaryControllerStatistics() = default;
    AuxiliaryControllerStatistics(const AuxiliaryControllerStatistics&) = delete;
    AuxiliaryControllerStatistics& operator=(const AuxiliaryControllerStatistics&) = delete;

    void registerNetUseIn(uint64_t bytes);
    void registerNetUseOut(uint64_t bytes);
    void setProtocol(IPProtocol protocol);
    void setPaired(bool paired);
    void setHcInfo(const qavra::protobuf::ClientInfo& info);
    void setEncryptionEnabled(bool enabled);
    void increaseEncryptionNewConnectionError();
    void increaseEncryptionDecodeError();
    void increaseEncryptionEncodeError();

    // The period since the previous sample; byte and error counts start again from 0.
    Sample getSample();

    static Json::Value hcInfoToJson(const qavra::protobuf::ClientInfo& info);

private:
    mutable std::mutex mutex;
    Sample current;
};

}  // namespace qavra_network
