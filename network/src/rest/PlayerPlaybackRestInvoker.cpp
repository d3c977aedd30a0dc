/*
 * Maps each playback operation to one request below the service's base URL, apart from the data
 * download, which goes to a URL taken from the metadata. The calls share no mutable state: path
 * prefixes and labels are static, ids are appended per call, and the segment type and bounds go
 * into the query through the helpers below. Fetching a recording takes two steps: a metadata
 * request first, then getPlaybackData with the metadata it returned.
 */
#include "rest/PlayerPlaybackRestInvoker.h"

#include "util/QueryStringBuilder.h"
#include "util/UrlComponent.h"

namespace qavra_network {

using rest::appendPath;
using rest::Endpoint;
using rest::RequestFlags;

namespace {

// An enum variable can hold a number that the generated enum does not define, so validity is
// tested before the name is looked up.
std::string typeName(qavra::protobuf::playback::SegmentType type) {
    return qavra::protobuf::playback::SegmentType_IsValid(type) ? qavra::protobuf::playback::SegmentType_Name(type)
                                                                : std::string();
}

std::string typeQuery(qavra::protobuf::playback::SegmentType type) {
    QueryStringBuilder query;
    query.add("type", typeName(type));
    return query.getString(true);
}

// Both bounds are added even when they are zero, unlike the dates of the private event feed, which
// are dropped at zero.
std::string boundedQuery(uint64_t after, uint64_t before, qavra::protobuf::playback::SegmentType type) {
    QueryStringBuilder query;
    query.add("after", after);
    query.add("before", before);
    query.add("type", typeName(type));
    return query.getString(true);
}

}  // namespace

NetworkResponseFuture<PlayerPlaybackRestInvoker::PlaybackMetadataList> PlayerPlaybackRestInvoker::getMyPlaybacks(
    int64_t segmentId, SegmentType type) {
    static const Endpoint endpoint{"/me/playbacks/", "Get My Playbacks"};
    // The prefix already ends in a slash, so segment 7 gives "/me/playbacks/7".
    return get<PlaybackMetadataList>(appendPath(endpoint, std::to_string(segmentId)), typeQuery(type),
                                     RequestFlags::authenticated());
}

NetworkResponseFuture<PlayerPlaybackRestInvoker::PlaybackMetadata> PlayerPlaybackRestInvoker::getMyPlaybackPr(
    int64_t segmentId, uint64_t after, uint64_t before, SegmentType type) {
    static const Endpoint endpoint{"/me/playbacks/", "Get My Playback PR"};
    // The suffix selects a single recording instead of the list: segment 7 gives
    // "/me/playbacks/7/pr". The latest recording is requested the same way with "/latest".
    return get<PlaybackMetadata>(appendPath(endpoint, std::to_string(segmentId) + "/pr"),
                                 boundedQuery(after, before, type), RequestFlags::authenticated());
}

NetworkResponseFuture<PlayerPlaybackRestInvoker::PlaybackMetadata> PlayerPlaybackRestInvoker::getMyPlaybackLatest(
    int64_t segmentId, uint64_t after, uint64_t before, SegmentType type) {
    static const Endpoint endpoint{"/me/playbacks/", "Get My Playback Latest"};
    return get<PlaybackMetadata>(appendPath(endpoint, std::to_string(segmentId) + "/latest"),
                                 boundedQuery(after, before, type), RequestFlags::authenticated());
}

NetworkResponseFuture<std::string> PlayerPlaybackRestInvoker::savePlayback(const PlaybackData& data) {
    static const Endpoint endpoint{"/playback", "Save Playback"};
    return post<std::string>(endpoint, rest::ProtobufBody(data), RequestFlags::authenticated(), rest::NO_ACCEPT);
}

NetworkResponseFuture<void> PlayerPlaybackRestInvoker::deletePlayback(const std::string& playbackId) {
    static const Endpoint endpoint{"/playback/", "Delete Playback"};
    // This id is text, unlike the numeric ids above, so it is escaped; a "/" or "?" in it would
    // otherwise change the path.
    return del<void>(appendPath(endpoint, escapeUrlComponent(playbackId)), "", RequestFlags::authenticated(), rest::NO_ACCEPT);
}

NetworkResponseFuture<PlayerPlaybackRestInvoker::PlaybackData> PlayerPlaybackRestInvoker::getPlaybackData(
    const PlaybackMetadata& metadata) {
    static const std::string label = "Get Playback Data";
    static const AcceptHeader octetStream{"Accept: application/octet-stream"};
    // getUrl takes a complete address, so the base URL plays no part here.
    return getUrl<PlaybackData>(metadata.data_url(), label, RequestFlags::none(), octetStream);
}

NetworkResponseFuture<PlayerPlaybackRestInvoker::PlaybackMetadata> PlayerPlaybackRestInvoker::getPlaybackPr(
    int64_t playerId, int64_t segmentId, uint64_t after, uint64_t before, SegmentType type) {
    // The prefix is only a slash because the player's number takes the place of "me": player 5 and
    // segment 7 give "/5/playbacks/7/pr".
    static const Endpoint endpoint{"/", "Get Other Player Playback PR"};
    return get<PlaybackMetadata>(
        appendPath(endpoint, std::to_string(playerId) + "/playbacks/" + std::to_string(segmentId) + "/pr"),
        boundedQuery(after, before, type), RequestFlags::authenticated());
}

NetworkResponseFuture<PlayerPlaybackRestInvoker::PlayerPlaybackSettings>
PlayerPlaybackRestInvoker::getPlaybackSettings() {
    static const Endpoint endpoint{"/settings", "Get Playback Settings"};
    return get<PlayerPlaybackSettings>(endpoint, "", RequestFlags::authenticated());
}

NetworkResponseFuture<void> PlayerPlaybackRestInvoker::setPlaybackSettings(const PlayerPlaybackSettings& settings) {
    // Reading and writing the settings share one path; the HTTP method tells them apart, and the
    // labels differ.
    static const Endpoint endpoint{"/settings", "Set Playback Settings"};
    return post<void>(endpoint, rest::ProtobufBody(settings), RequestFlags::authenticated(), rest::NO_ACCEPT);
}

}  // namespace qavra_network
