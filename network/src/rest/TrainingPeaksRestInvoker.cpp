/*
 * Lists a partner's planned workouts and downloads single workout files, each as a task on the
 * generic queue. A task first makes sure of a partner token with the required scope, sets it on
 * the connection as a bearer header and then performs its GET. List answers pass through
 * parseWorkouts, which keeps the workouts whose file format and type are supported. Failures are
 * turned into response values, so a joined list request still gets its slot filled.
 * attendToAccessToken has to succeed before bearerLine is called.
 */
#include "rest/TrainingPeaksRestInvoker.h"

#include <exception>
#include <stdexcept>

#include "http/HttpHelper.h"
#include "http/NetworkResponseHelper.h"
#include "util/DateTime.h"
#include "util/QueryStringBuilder.h"
#include "util/StringHelper.h"
#include "util/UrlComponent.h"

namespace qavra_network {

// Keys must be lower case, because lookups lower the partner's text first: "MTB" becomes "mtb" and
// maps to CYCLING.
const std::unordered_map<std::string, qavra::protobuf::Sport> TrainingPeaksRestInvoker::WORKOUT_TYPE_MAP = {
    {"bike", qavra::protobuf::CYCLING},
    {"mtb", qavra::protobuf::CYCLING},
    {"run", qavra::protobuf::RUNNING},
    {"walk", qavra::protobuf::RUNNING},
};

namespace {

// A text or a number as text; absent or null is empty; anything else is not a workout we understand.
std::string scalarText(const Json::Value& workout, const char* key) {
    // On a const value, operator[] yields a null value for an absent member and inserts nothing,
    // so absent and null take the same path.
    const Json::Value& value = workout[key];
    if (value.isNull()) return {};
    if (value.isString()) return value.asString();
    // JsonCpp also counts a double with a whole value as integral, so 12.0 becomes "12". Whole
    // numbers above the int64 range fall to the unsigned branch below.
    if (value.isIntegral() && value.isInt64()) return std::to_string(value.asInt64());
    if (value.isUInt64()) return std::to_string(value.asUInt64());
    // Fractions and booleans use JsonCpp's own text form; arrays and objects are left over and
    // throw.
    if (value.isNumeric() || value.isBool()) return value.asString();
    throw std::invalid_argument(std::string("unexpected ") + key + " in Training Peaks workout");
}

// Failures of our own making (a malformed answer, an exception of a neighbour) must still reach the slot.
template <typename T>
NetworkResponsePtr<T> failure(NetworkRequestOutcome outcome, const std::string& message) {
    return std::make_shared<const NetworkResponse<T>>(outcome, message);
}

}  // namespace

TrainingPeaksRestInvoker::TrainingPeaksRestInvoker(std::shared_ptr<GenericHttpConnectionManager> queue,
                                                   std::shared_ptr<PartnerAccessTokenSource> tokenSource,
                                                   std::string baseUrl)
    : queue(std::move(queue)), tokenSource(std::move(tokenSource)), baseUrl(std::move(baseUrl)) {}

bool TrainingPeaksRestInvoker::hasSupportedFileFormat(const Json::Value& workout) {
    if (!workout.isObject()) return false;
    const Json::Value& formats = workout["WorkoutFileFormats"];
    // An object is accepted like an array, and the loop then looks at its member values. In
    // ["fit", "HWO"] the second entry matches, since case is ignored and non-string entries are
    // passed over.
    if (!formats.isArray() && !formats.isObject()) return false;
    for (const auto& format : formats) {
        if (format.isString() && StringHelper::caseInsensitiveEquals(format.asString(), SUPPORTED_FILE_FORMAT)) {
            return true;
        }
    }
    return false;
}

bool TrainingPeaksRestInvoker::hasSupportedWorkoutType(const Json::Value& workout) {
    if (!workout.isObject()) return false;
    const Json::Value& type = workout["WorkoutType"];
    // The isString test has to come first, because asString throws for an array or object.
    return type.isString() && WORKOUT_TYPE_MAP.count(StringHelper::toLower(type.asString())) != 0;
}

UpcomingWorkouts TrainingPeaksRestInvoker::parseWorkouts(const Json::Value& json) {
    UpcomingWorkouts workouts;
    // A null or scalar answer gives an empty list instead of an error. For an object, the loop
    // takes each member's value as a workout.
    if (!json.isArray() && !json.isObject()) return workouts;
    for (const auto& element : json) {
        if (!element.isObject()) throw std::invalid_argument("Training Peaks workout is not an object");
        // The four members are read before the filter below, so a member of an unexpected type
        // fails the whole list even in a workout that would have been skipped.
        std::string type = scalarText(element, "WorkoutType");
        std::string id = scalarText(element, "Id");
        std::string title = scalarText(element, "Title");
        const std::string day = scalarText(element, "WorkoutDay");
        if (!hasSupportedFileFormat(element) || !hasSupportedWorkoutType(element)) continue;
        // at() finds its key here, because hasSupportedWorkoutType has just looked up the same
        // lowered text. The multiset keeps workouts that compare equal, so two on one day both
        // stay.
        workouts.emplace(std::move(id), std::move(title), DateTime::fromIso8601String(day, false),
                         WORKOUT_TYPE_MAP.at(StringHelper::toLower(std::move(type))));
    }
    return workouts;
}

NetworkResponsePtr<void> TrainingPeaksRestInvoker::attendToAccessToken() {
    std::shared_ptr<const PartnerAccessToken> token;
    {
        // The lock covers just the pointer copy. The shared pointer keeps this token alive even if
        // cachedToken is replaced, and the wait below runs without the mutex.
        std::lock_guard lock(tokenMutex);
        token = cachedToken;
    }
    if (!token || !token->isValid()) {
        // This blocks the worker until the source answers, so the source must not need this same
        // queue to do so: its single worker is the one waiting.
        const auto answer = tokenSource->partnerAccessToken(PARTNER_NAME).get();
        if (answer->get_outcome() != NetworkRequestOutcome::OK) {
            return failure<void>(answer->get_outcome(), answer->get_error_message());
        }
        // The new token is cached before its scope is checked. While it stays valid, later
        // requests reuse it and get the same scope failure without asking for another token.
        token = std::make_shared<const PartnerAccessToken>(answer->get_payload());
        std::lock_guard lock(tokenMutex);
        cachedToken = token;
    }
    if (!token->hasScope(REQUIRED_SCOPE)) {
        return failure<void>(NetworkRequestOutcome::MISSING_REQUIRED_PARTNER_SCOPE, MISSING_SCOPE_MESSAGE);
    }
    return std::make_shared<const NetworkResponse<void>>();
}

// cachedToken is null until a first token has been fetched and is dereferenced here, hence the
// need for a successful attendToAccessToken earlier in the same task.
std::string TrainingPeaksRestInvoker::bearerLine() {
    std::lock_guard lock(tokenMutex);
    return HttpConnection::AUTHORIZATION_BEARER_HEADER + cachedToken->getToken();
}

void TrainingPeaksRestInvoker::fetchUpcomingWorkouts(WorkoutsComposer::Composable composable, int days) {
    static const std::string label = "Query Training Peaks Workouts";
    // The captured self keeps the invoker alive until the task has run; this alone would not. The
    // label is static, so the task can use it without a capture.
    queue->pushComposableRequestTask<JoinedWorkouts, UpcomingWorkouts>(
        std::move(composable), [self = shared_from_this(), this, days](HttpConnection& connection) -> NetworkResponsePtr<UpcomingWorkouts> {
            try {
                const auto attendance = attendToAccessToken();
                if (attendance->get_outcome() != NetworkRequestOutcome::OK) {
                    // The failure came as a void response; it is converted to the list's type so
                    // that the slot receives the token step's error.
                    return NetworkResponseHelper::convertNetworkResponsePtrError<void, UpcomingWorkouts>(attendance);
                }
                connection.setAuthorizationHeader(bearerLine());
                QueryStringBuilder query;
                // With days = 3 the URL ends in today's date and "?numberOfDays=3"; for 1 or less
                // the parameter is left out.
                if (days > 1) query.add("numberOfDays", days);
                const auto url = baseUrl + "/v2/workouts/wod/" +
                                 DateTime::toString(DateTime::today(), DateTime::ISO_8601_DATE_FORMAT,
                                                    DateTime::DEFAULT_TIME_TO_TM) +
                                 query.getString(true);
                return HttpHelper::convertToResultResponse<UpcomingWorkouts>(
                    connection.performGet(url, AcceptHeader{"Accept: application/json"}, label), &parseWorkouts);
            } catch (const std::invalid_argument& error) {
                // The slot must be filled whatever happens, or the joined answer never comes.
                return failure<UpcomingWorkouts>(NetworkRequestOutcome::JSON_PARSING_ERROR, error.what());
            } catch (const std::exception& error) {
                // This handler must stay below the one for std::invalid_argument, which is itself
                // a std::exception; the other way round, parsing errors would be reported as
                // REQUEST_ABORTED.
                return failure<UpcomingWorkouts>(NetworkRequestOutcome::REQUEST_ABORTED, error.what());
            } catch (...) {
                return failure<UpcomingWorkouts>(NetworkRequestOutcome::REQUEST_ABORTED,
                                                 "Training Peaks workouts request failed");
            }
        });
}

NetworkResponseFuture<std::string> TrainingPeaksRestInvoker::fetchWorkout(const std::string& id) {
    static const std::string label = "Get Training Peaks Workouts";
    // The id is captured by value, because the task may run after the caller's string is gone.
    return queue->pushRequestTask<std::string>(
        [self = shared_from_this(), this, id](HttpConnection& connection) -> NetworkResponsePtr<std::string> {
            try {
                const auto attendance = attendToAccessToken();
                if (attendance->get_outcome() != NetworkRequestOutcome::OK) {
                    return NetworkResponseHelper::convertNetworkResponsePtrError<void, std::string>(attendance);
                }
                connection.setAuthorizationHeader(bearerLine());
                return HttpHelper::convertToStringResponse(
                    connection.performGet(baseUrl + "/v2/workouts/wod/file/" + escapeUrlComponent(id) + "?format=" + SUPPORTED_FILE_FORMAT,
                                          AcceptHeader{"Accept: application/octet-stream"}, label));
            } catch (const std::exception& error) {
                // Errors are values: a failed token request must not surface as an exception of the future.
                return failure<std::string>(NetworkRequestOutcome::REQUEST_ABORTED, error.what());
            }
        });
}

}  // namespace qavra_network
