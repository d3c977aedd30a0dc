/*
 * Keeps workouts as files in a file store, where the folder name carries the sport. Two constant
 * maps translate between sport and folder, and both must hold the same pairs. Listing turns files
 * into workouts as one part of a composed request; the other operations each handle a single file.
 * Creating and editing check the sport first, because building the message relies on its folder
 * being known.
 */
#include "rest/QavraWorkoutsRestInvoker.h"

#include "http/NetworkResponseHelper.h"
#include "util/DateTime.h"
#include "util/StringHelper.h"
#include "util/UrlComponent.h"

namespace qavra_network {

using rest::Endpoint;
using rest::ProtobufBody;
using rest::RequestFlags;

const std::unordered_map<qavra::protobuf::Sport, std::string> QavraWorkoutsRestInvoker::SPORT_TO_FOLDER_MAP = {
    {qavra::protobuf::CYCLING, "workouts/cycling"},
    {qavra::protobuf::RUNNING, "workouts/running"},
    {qavra::protobuf::ROWING, "workouts/rowing"},
};

// The reverse of the map above. A sport entered only there could be saved, but its files would be
// skipped when listing.
const std::unordered_map<std::string, qavra::protobuf::Sport> QavraWorkoutsRestInvoker::FOLDER_TO_SPORT_MAP = {
    {"workouts/cycling", qavra::protobuf::CYCLING},
    {"workouts/running", qavra::protobuf::RUNNING},
    {"workouts/rowing", qavra::protobuf::ROWING},
};

namespace {

const AcceptHeader OCTET_STREAM_ACCEPT{"Accept: application/octet-stream"};

}  // namespace

// The sport must have a folder, since at throws std::out_of_range otherwise; callers check this
// first. The id stays unset, which suits a new file, and editWorkout fills it in afterwards.
QavraWorkoutsRestInvoker::HFileProto QavraWorkoutsRestInvoker::createWorkoutProto(const std::string& name, Sport sport,
                                                                                  const std::string& content) {
    HFileProto file;
    file.set_name(name);
    file.set_folder(SPORT_TO_FOLDER_MAP.at(sport));
    file.set_content(content);
    return file;
}

std::multiset<model::Workout> QavraWorkoutsRestInvoker::workoutsFromFiles(const qavra::protobuf::HFilesProto& files) {
    std::multiset<model::Workout> workouts;
    // Read once before the loop, so that all workouts of one listing carry the same date even if
    // midnight passes meanwhile.
    const auto today = DateTime::today();
    for (const auto& file : files.h_file()) {
        const auto sport = FOLDER_TO_SPORT_MAP.find(file.folder());
        // The folder must match exactly: a file in "workouts" itself or in "workouts/other" is
        // left out without an error.
        if (sport == FOLDER_TO_SPORT_MAP.end()) continue;
        workouts.emplace(std::to_string(file.id()), file.name(), today, sport->second);
    }
    return workouts;
}

void QavraWorkoutsRestInvoker::fetchUpcomingWorkouts(WorkoutsComposer::Composable composable, int /*days*/) {
    static const std::string label = "List Workouts";
    getManager()->pushComposableRequestTask<JoinedWorkouts, UpcomingWorkouts>(
        std::move(composable),
        [url = getBaseUrl() + "/list?folder=workouts"](HttpConnection& connection) -> WorkoutsComposer::Response {
            using Files = qavra::protobuf::HFilesProto;
            const auto files =
                HttpHelper::convertToResultResponse<Files>(connection.performGet(url, rest::PROTOBUF_ACCEPT, label));
            // The composer expects a set of workouts, not a file list, so a failure is converted
            // to that response type before the payload is touched.
            if (files->get_outcome() != NetworkRequestOutcome::OK) {
                return NetworkResponseHelper::convertNetworkResponsePtrError<Files, std::multiset<model::Workout>>(
                    files);
            }
            return std::make_shared<const NetworkResponse<std::multiset<model::Workout>>>(
                std::make_shared<std::multiset<model::Workout>>(workoutsFromFiles(files->get_payload())));
        },
        true, false);
}

NetworkResponseFuture<std::string> QavraWorkoutsRestInvoker::fetchWorkout(const std::string& id) {
    static const std::string label = "Get Workout";
    // The id is caller's text and is escaped to stay within one path segment: "15" gives
    // "/15/download".
    return get<std::string>(Endpoint{"/" + escapeUrlComponent(id) + "/download", label}, "", RequestFlags::authenticated(),
                            OCTET_STREAM_ACCEPT);
}

NetworkResponseFuture<QavraWorkoutsRestInvoker::HFileProto> QavraWorkoutsRestInvoker::createWorkout(
    const std::string& name, Sport sport, const std::string& content) {
    static const std::string label = "Create Workout";
    // Tested before the message is built, so an unknown sport becomes a refused answer and not an
    // exception thrown at the caller.
    if (!SPORT_TO_FOLDER_MAP.count(sport)) return refuse<HFileProto>("Unsupported workout sport");
    // The body is built in the capture list, during this call; the task holds it and needs neither
    // the arguments nor this object.
    return push<HFileProto>(
        [url = getBaseUrl(),
         body = ProtobufBody(createWorkoutProto(name, sport, content))](HttpConnection& connection) {
            // A workout file may be large: the upload time-out applies.
            return HttpHelper::convertToResultResponse<HFileProto>(
                connection.performPost(url, body.contentType, body.bytes, rest::PROTOBUF_ACCEPT, label, true));
        },
        RequestFlags::authenticated());
}

NetworkResponseFuture<void> QavraWorkoutsRestInvoker::editWorkout(const std::string& id, const std::string& name,
                                                                  Sport sport, const std::string& content) {
    static const std::string label = "Update Workout";
    if (!SPORT_TO_FOLDER_MAP.count(sport)) return refuse<void>("Unsupported workout sport");
    int64_t fileId = 0;
    // The id is text in this interface but a 64-bit number in the message, so text that gives no
    // number is refused before anything is sent.
    if (!StringHelper::leadingInt64(id, fileId)) return refuse<void>("Invalid workout id");
    auto file = createWorkoutProto(name, sport, content);
    file.set_id(fileId);
    // The path is empty, so the id set in the message is what tells the service which file to
    // replace.
    return put<void>(Endpoint{"", label}, ProtobufBody(file), RequestFlags::authenticated(), AcceptHeader{});
}

NetworkResponseFuture<void> QavraWorkoutsRestInvoker::deleteWorkout(const std::string& id) {
    static const std::string label = "Delete Workout";
    // Here the id goes into the path as escaped text, so no conversion to a number is needed,
    // unlike in editWorkout.
    return del<void>(Endpoint{"/" + escapeUrlComponent(id), label}, "", RequestFlags::authenticated(), AcceptHeader{});
}

}  // namespace qavra_network
