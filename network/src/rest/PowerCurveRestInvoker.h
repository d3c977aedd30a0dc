/*
 * Gives typed read access to power data, with a future of a protobuf message for each query. The
 * curve queries share one message type, so callers can handle a year, a span of days and all time
 * alike. RestInvoker is a private base, which hides its request methods from callers; only
 * getBaseUrl is made public again.
 */
#pragma once
#include <memory>
#include <string>

#include "QavraNetwork/NetworkResponse.h"
#include "power-curve-service.pb.h"
#include "rest/RestInvoker.h"

namespace qavra_network {

// The power-curve service: the player's best-effort curves and power profile.
// Thread-safe (see RestInvoker); answers run on the concurrent queue's workers.
class PowerCurveRestInvoker : private rest::RestInvoker {
public:
    using AvailableYearsMsg = qavra::protobuf::powercurve::aggregation::AvailableYearsMsg;
    using PowerCurveAggregationMsg = qavra::protobuf::powercurve::aggregation::PowerCurveAggregationMsg;
    using PowerCurveProfileMsg = qavra::protobuf::powercurve::aggregation::PowerCurveProfileMsg;

    // serverUrl must come without a trailing slash, because the service path added to it begins
    // with one.
    PowerCurveRestInvoker(const std::shared_ptr<QavraHttpConnectionManager>& concurrentManager,
                          const std::string& serverUrl)
        : RestInvoker(concurrentManager, serverUrl + "/api/power-curve") {}

    NetworkResponseFuture<AvailableYearsMsg> getAvailablePowerCurveYears();
    NetworkResponseFuture<PowerCurveAggregationMsg> getBestEffortsPowerCurveByYear(int year);
    NetworkResponseFuture<PowerCurveAggregationMsg> getBestEffortsPowerCurveByDays(int days);
    NetworkResponseFuture<PowerCurveAggregationMsg> getBestEffortsPowerCurveFromAllTime();
    NetworkResponseFuture<PowerCurveProfileMsg> getPowerCurveProfile();

    using RestInvoker::getBaseUrl;
};

}  // namespace qavra_network
