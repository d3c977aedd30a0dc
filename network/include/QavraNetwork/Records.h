#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace qavra_network {

// Parameter records and argument enumerations of the public functions; plain values.

struct FetchMembershipPlansParams {
    std::optional<std::string> countryCode;
    std::set<std::string> statuses;  // one "status" query pair each
    std::optional<std::string> currencyCode;
    std::optional<bool> includePlus;
    std::set<std::string> features;  // one "feature" query pair each
};

struct FetchFeatureGateAccessParams {
    std::string feature;
    std::optional<std::string> countryCode;
};

struct UserGameStorageAttributeKey {
    int32_t id = 0;
    std::optional<std::string> name;
};

struct WorkoutStartData {
    std::string workoutId;
    int64_t activityId = 0;
    std::string workoutScheduleId;  // sent only when not empty
};

struct WorkoutFinishData {
    std::string workoutId;
    int64_t activityId = 0;
    int32_t progressType = 0;
    float score = 0;
    std::string workoutScheduleId;  // sent only when not empty
};

enum class ProfileProperties : int32_t { EMAIL = 0, PASSWORD = 1, FIRST_NAME = 2, LAST_NAME = 3 };

enum class PowerCurveAggregationDays : int32_t { DAYS_60 = 0, DAYS_90 = 1, DAYS_365 = 2 };

}  // namespace qavra_network
