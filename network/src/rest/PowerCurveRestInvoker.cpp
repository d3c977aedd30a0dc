/*
 * Reads power curves and the power profile with authenticated GET requests, each decoded into a
 * protobuf message. The period of a curve is chosen by the path, and for a span of days also by a
 * query parameter. The calls keep no state between them.
 */
#include "rest/PowerCurveRestInvoker.h"

namespace qavra_network {

using rest::Endpoint;
using rest::RequestFlags;

NetworkResponseFuture<PowerCurveRestInvoker::AvailableYearsMsg> PowerCurveRestInvoker::getAvailablePowerCurveYears() {
    static const Endpoint endpoint{"/best/year", "Power Curve List Years"};
    return get<AvailableYearsMsg>(endpoint, "", RequestFlags::authenticated());
}

NetworkResponseFuture<PowerCurveRestInvoker::PowerCurveAggregationMsg>
PowerCurveRestInvoker::getBestEffortsPowerCurveByYear(int year) {
    // The trailing slash matters: without it the path is the one that lists the years, and with it
    // 2024 gives "/best/year/2024".
    static const Endpoint endpoint{"/best/year/", "Power Curve Best By Year"};
    return get<PowerCurveAggregationMsg>(rest::appendPath(endpoint, std::to_string(year)), "",
                                         RequestFlags::authenticated());
}

NetworkResponseFuture<PowerCurveRestInvoker::PowerCurveAggregationMsg>
PowerCurveRestInvoker::getBestEffortsPowerCurveByDays(int days) {
    static const Endpoint endpoint{"/best/last", "Power Curve Best By Days"};
    // The query is written by hand, so the string must include its own question mark: 90 gives
    // "?days=90".
    return get<PowerCurveAggregationMsg>(endpoint, "?days=" + std::to_string(days), RequestFlags::authenticated());
}

NetworkResponseFuture<PowerCurveRestInvoker::PowerCurveAggregationMsg>
PowerCurveRestInvoker::getBestEffortsPowerCurveFromAllTime() {
    static const Endpoint endpoint{"/best/all-time", "Power Curve Best From All Time"};
    return get<PowerCurveAggregationMsg>(endpoint, "", RequestFlags::authenticated());
}

NetworkResponseFuture<PowerCurveRestInvoker::PowerCurveProfileMsg> PowerCurveRestInvoker::getPowerCurveProfile() {
    static const Endpoint endpoint{"/power-profile/proto", "Power Curve Profile"};
    return get<PowerCurveProfileMsg>(endpoint, "", RequestFlags::authenticated());
}

}  // namespace qavra_network
