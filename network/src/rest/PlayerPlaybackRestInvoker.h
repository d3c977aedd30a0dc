#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "QavraNetwork/NetworkResponse.h"
#include "player_playback.pb.h"
#include "rest/RestInvoker.h"

namespace qavra_network {

// The player-playback service: recordings of rides over segments, routes and group events, their data and the
// player's hiding setting. Thread-safe (see RestInvoker); answers run on the concurrent queue's workers.
class PlayerPlaybackRestInvoker : private rest::RestInvoker {
public:
    using SegmentType = qavra::protobuf::playback::SegmentType;
    using PlaybackMetadataList = qavra::protobuf::playback::PlaybackMetadataList;
    using PlaybackMetadata = qavra::protobuf::playback::PlaybackMetadata;
    using PlaybackData = qavra::protobuf::playback::PlaybackData;
    using PlayerPlaybackSettings = qavra::protobuf::playback::PlayerPlaybackSettings;

    PlayerPlaybackRestInvoker(const std::shared_ptr<QavraHttpConnectionManager>& concurrentManager,
                              const std::string& serverUrl)
        : RestInvoker(concurrentManager, serverUrl + "/api/player-playbacks/player") {}

    // A segment type without a name is sent as an empty "type" value.
    NetworkResponseFuture<PlaybackMetadataList> getMyPlaybacks(int64_t segmentId, SegmentType type);
    NetworkResponseFuture<PlaybackMetadata> getMyPlaybackPr(int64_t segmentId, uint64_t after, uint64_t before,
                                                            SegmentType type);
    NetworkResponseFuture<PlaybackMetadata> getMyPlaybackLatest(int64_t segmentId, uint64_t after, uint64_t before,
                                                                SegmentType type);
    // The answer is the reply body as text.
    NetworkResponseFuture<std::string> savePlayback(const PlaybackData& data);
    NetworkResponseFuture<void> deletePlayback(const std::string& playbackId);
    // Downloads from the metadata's own data URL, which may name another host: no access token goes with it.
    NetworkResponseFuture<PlaybackData> getPlaybackData(const PlaybackMetadata& metadata);
    NetworkResponseFuture<PlaybackMetadata> getPlaybackPr(int64_t playerId, int64_t segmentId, uint64_t after,
                                                          uint64_t before, SegmentType type);
    NetworkResponseFuture<PlayerPlaybackSettings> getPlaybackSettings();
    NetworkResponseFuture<void> setPlaybackSettings(const PlayerPlaybackSettings& settings);

    using RestInvoker::getBaseUrl;
};

}  // namespace qavra_network
