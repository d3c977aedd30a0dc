#pragma once
#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "QavraNetwork/Model.h"
#include "QavraNetwork/NetworkResponse.h"
#include "rest/RestInvoker.h"

namespace qavra_network {

// Thread-safe: any thread calls; the requests run on the sequential authenticated queue's workers, the parsers on
// the worker that received the reply.
// The device firmware update service: releases by device type and version, every release of a type, the updates
// for a set of devices, and chunks of device diagnostics.
class FirmwareUpdateRestInvoker : private rest::RestInvoker {
public:
    FirmwareUpdateRestInvoker(const std::shared_ptr<QavraHttpConnectionManager>& sequentialManager,
                              const std::string& serverUrl)
        : RestInvoker(sequentialManager, serverUrl + "/api/dfu") {}

    NetworkResponseFuture<model::FirmwareRelease> getFirmwareRelease(const std::string& deviceType,
                                                                     const std::string& version);
    NetworkResponseFuture<std::vector<model::FirmwareReleaseInfo>> getAllFirmwareReleases(
        const std::string& deviceType);
    NetworkResponseFuture<std::vector<model::FirmwareRelease>> getFirmwareUpdates(
        const std::vector<model::FirmwareRequest>& devices);
    NetworkResponseFuture<void> sendDeviceDiagnostics(const std::string& firstId, const std::string& secondId,
                                                      const std::vector<unsigned char>& data);

    // A reply of the wrong shape throws (Json::Exception or std::invalid_argument); the operations turn that
    // into a JSON failure of the whole reply.
    static model::FirmwareRelease parseFirmwareRelease(const Json::Value& root);
    static std::vector<model::FirmwareRelease> parseFirmwareReleaseList(const Json::Value& root);
    static std::vector<model::FirmwareReleaseInfo> parseFirmwareReleaseInfoList(const Json::Value& root);
    // The request body of getFirmwareUpdates.
    static std::string buildUpdateRequest(const std::vector<model::FirmwareRequest>& devices);
};

}  // namespace qavra_network
