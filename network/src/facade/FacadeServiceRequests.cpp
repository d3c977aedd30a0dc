// The remaining service requests of the facade: user files and storage, generic and web requests, assets,
// devices, membership, structured events, workouts, content services and the CSV activity stream.
#include "facade/NetworkClientImpl.h"
#include "facade/RequestGuards.h"
#include "http/HttpHelper.h"
#include "rest/AchievementsRestInvoker.h"
#include "rest/ActionsRestInvoker.h"
#include "rest/ActivityRecommendationRestInvoker.h"
#include "rest/AssetPatchingRestInvoker.h"
#include "rest/ClubsRestInvoker.h"
#include "rest/CoachServiceRestInvoker.h"
#include "rest/DLockRestInvoker.h"
#include "rest/FirmwareUpdateRestInvoker.h"
#include "rest/FitnessServiceRestInvoker.h"
#include "rest/GenericAuthenticatedRestInvoker.h"
#include "rest/GenericRestInvoker.h"
#include "rest/HFileRestInvoker.h"
#include "rest/HeadUnitBffRestInvoker.h"
#include "rest/MembershipServiceRestInvoker.h"
#include "rest/PlayerPlaybackRestInvoker.h"
#include "rest/PrivateEventsRestInvoker.h"
#include "rest/QavraWorkoutsRestInvoker.h"
#include "rest/QuestRestInvoker.h"
#include "rest/RaceResultRestInvoker.h"
#include "rest/RelayServerRestInvoker.h"
#include "rest/RestServerRestInvoker.h"
#include "rest/RodozedirudRestInvoker.h"
#include "rest/RouteResultsRestInvoker.h"
#include "rest/RoutesRestInvoker.h"
#include "rest/ScoringRestInvoker.h"
#include "rest/UserGameStorageServiceRestInvoker.h"
#include "rest/WebRestInvoker.h"
#include "rest/WorkoutManager.h"
#include "rest/WorkoutServiceRestInvoker.h"
#include "service/GlobalState.h"
#include "util/FileCompression.h"

namespace qavra_network {

using namespace qavra::protobuf;
using guard::invalidArgument;
using guard::refuse;

namespace {

// Starting capacity for the compressed bytes, 50 * 1024, used by both gzip helpers. It only saves
// reallocations: a longer result still fits because the string grows. The real limit is the size
// passed to compressFileToGzip.
constexpr std::size_t COMPRESSION_BUFFER_RESERVE = 51200;

}  // namespace

// Compresses the file at path into memory and fills the message from it. The message is touched
// only after compression has succeeded, so on failure the caller's file is left as it was. The
// path is used for reading alone; the stored name comes from name, so "ride" with folder "logs"
// gives "ride.gz" in "logs".
NetworkRequestOutcome NetworkClientImpl::generateHFileGzip(HFileProto& file, const std::string& name,
                                                           const std::string& folder, const std::string& path) {
    std::string bytes;
    bytes.reserve(COMPRESSION_BUFFER_RESERVE);
    // A true result means failure here, the reverse of the common habit. The cause is not kept:
    // whatever made the compression fail, the caller sees ERROR_READING_FILE.
    if (FileCompression::compressFileToGzip(path, bytes, FileCompression::MAX_COMPRESSED_SIZE_IN_BYTES)) {
        return NetworkRequestOutcome::ERROR_READING_FILE;
    }
    // Moving hands the compressed buffer to the message instead of copying it, so bytes must not
    // be read after this line.
    file.set_content(std::move(bytes));
    file.set_folder(folder);
    file.set_name(name + ".gz");
    return NetworkRequestOutcome::OK;
}

// Reads and compresses the file on the calling thread before any request is made, so a large file
// holds the caller up for that long. The result is then sent through the same client call as
// createHFile.
NetworkResponseFuture<HFileProto> NetworkClientImpl::createHFileGzip(const std::string& name, const std::string& folder,
                                                                     const std::string& path) {
    // Tested before the compression, so the disk is not read for a request that could not be sent.
    if (!hFileClient) return refuse<HFileProto>(guard::Answer::INIT);
    HFileProto file;
    const auto outcome = generateHFileGzip(file, name, folder, path);
    // The outcome is turned into a failed answer of the method's own future type, so callers
    // handle a compression failure and a refused request through the same return value.
    if (outcome != NetworkRequestOutcome::OK) return guard::compressionFailed<HFileProto>(outcome);
    return hFileClient->create(file);
}

// Works like generateHFileGzip but has its own size limit and yields bare bytes, with no name or
// folder. When compression fails, out keeps whatever it held before.
NetworkRequestOutcome NetworkClientImpl::generateCsvActivityStreamPayload(const std::string& path,
                                                                          std::vector<uint8_t>& out) {
    std::string bytes;
    bytes.reserve(COMPRESSION_BUFFER_RESERVE);
    if (FileCompression::compressFileToGzip(path, bytes, MAX_COMPRESSED_CSV_SIZE_IN_BYTES)) {
        return NetworkRequestOutcome::ERROR_READING_FILE;
    }
    // Replaces the former contents of out instead of appending to them. The char to uint8_t
    // conversion keeps the bit pattern: the second byte of a gzip header, -117 where char is
    // signed, arrives as 139 (0x8B). For a moment the compressed data exists twice, in the string
    // and in the vector.
    out.assign(bytes.begin(), bytes.end());
    return NetworkRequestOutcome::OK;
}

// Sends a compressed activity file together with a JSON description. As in createHFileGzip, the
// client is tested first, the file is compressed on the calling thread, and a failure there ends
// the call before anything is sent.
NetworkResponseFuture<std::vector<uint8_t>> NetworkClientImpl::uploadCsvActivityData(const Json::Value& context,
                                                                                     const std::string& path) {
    if (!rodozedirudClient) return refuse<std::vector<uint8_t>>(guard::Answer::INIT);
    std::vector<uint8_t> stream;
    const auto outcome = generateCsvActivityStreamPayload(path, stream);
    if (outcome != NetworkRequestOutcome::OK) return guard::compressionFailed<std::vector<uint8_t>>(outcome);
    // The context becomes text only at this point, once the compression has succeeded. Its
    // contents are not checked here.
    return rodozedirudClient->uploadActivity(HttpHelper::jsonToString(context), stream);
}

// The address is handed straight to the web client and not kept by this method. A call made while
// there is no web client therefore has no effect, and buildRestClients starts a new client with
// the authentication manager's address, not with one passed here earlier.
void NetworkClientImpl::setBaseWebUrl(const std::string& url) {
    if (webClient) webClient->setBaseWebUrl(url);
}

// The caller supplies only the hash; the version is read from the options at each call. A missing
// hash is no error and is forwarded as missing.
NetworkResponseFuture<assets::AssetManifest> NetworkClientImpl::fetchAssetManifest(
    const std::optional<std::string>& knownHash) {
    if (!assetPatchingClient) return refuse<assets::AssetManifest>(guard::Answer::INIT);
    // The version always goes along, even empty: the server picks the manifest by it.
    return assetPatchingClient->fetchManifest(options.getGameSemanticVersion(), knownHash);
}

// Passes three gates in order: the client must exist, the log-in flag must be set, and a session
// must be present. The first failing gate decides the answer, so a missing client is reported as
// INIT even when nobody is logged in. The player id comes from the session, so the caller cannot
// choose another one.
NetworkResponseFuture<long long> NetworkClientImpl::uploadReceipt(InAppPurchaseReceipt& receipt) {
    if (!restServerClient) return refuse<long long>(guard::Answer::INIT);
    if (!loggedIn) return refuse<long long>(guard::Answer::LOGIN);
    // Loaded once into a local, so the test below and the player id further down use the same
    // session. A second load could return null if a log-out came in between.
    const auto state = sessionState.load();
    // A log-out under way may already have dropped the session.
    if (!state) return refuse<long long>(guard::Answer::LOGIN);
    return restServerClient->uploadReceipt(state->getPlayerId(), receipt);
}

// The client is tested before the id, so an id of 0 gives INIT while there is no client and an
// invalid argument afterwards. Ids start at 1 for this check: 0 and -5 are turned away without a
// request, 1 goes through. The paged getSubgroupRaceResult forwards its id without this test.
NetworkResponseFuture<RaceResultSummary> NetworkClientImpl::getSubgroupRaceResultSummary(long long subgroupId) {
    if (!raceResultClient) return refuse<RaceResultSummary>(guard::Answer::INIT);
    // The misspelling is the text callers match.
    if (subgroupId <= 0) return invalidArgument<RaceResultSummary>("Invalid event suubgroup id");
    return raceResultClient->getSubgroupRaceResultSummary(subgroupId);
}

// Same order of checks as the subgroup variant, with a text of its own, so callers can tell from
// the message which kind of id was wrong.
NetworkResponseFuture<RaceResultSummary> NetworkClientImpl::getEventRaceResultSummary(long long eventId) {
    if (!raceResultClient) return refuse<RaceResultSummary>(guard::Answer::INIT);
    if (eventId <= 0) return invalidArgument<RaceResultSummary>("Invalid event id");
    return raceResultClient->getEventRaceResultSummary(eventId);
}

// The relay client sits in a holder that is loaded at each call, unlike the plain pointers set by
// buildRestClients. The holder itself must exist, while its content may be null, and that case is
// answered with LOGIN rather than INIT.
NetworkResponseFuture<TeleportTargets> NetworkClientImpl::getTeleportTargets(int mapRevisionId) {
    const auto relay = relayServerClient->load();
    if (!relay) return refuse<TeleportTargets>(guard::Answer::LOGIN);
    return relay->fetchTeleportTargets(mapRevisionId);
}

// Depends on the workout manager, whose absence is answered with PROFILE, so callers can tell it
// from a client that has not been built. The number of days is forwarded unchecked, zero and
// negative values included.
NetworkResponseFuture<std::vector<model::WorkoutsFromPartner>> NetworkClientImpl::fetchUpcomingWorkouts(
    int numberOfDays) {
    // The local is both tested and used, so another thread replacing the manager in between cannot
    // turn the call into one on null.
    const auto manager = workoutManager.load();
    if (!manager) return refuse<std::vector<model::WorkoutsFromPartner>>(guard::Answer::PROFILE);
    return manager->fetchUpcomingWorkouts(numberOfDays);
}

// Goes through the workout manager like fetchUpcomingWorkouts, with the same PROFILE answer when
// there is none. The workouts handled by createWorkout, editWorkout and deleteWorkout take another
// route, through ownWorkoutsClient.
NetworkResponseFuture<std::string> NetworkClientImpl::fetchWorkout(model::WorkoutPartnerEnum partner,
                                                                   const std::string& workoutId) {
    const auto manager = workoutManager.load();
    if (!manager) return refuse<std::string>(guard::Answer::PROFILE);
    return manager->fetchWorkout(partner, workoutId);
}

// This method and those below it share one pattern: a null client is answered with INIT, otherwise
// the arguments are forwarded and the client's future is returned as it is. None of them tests the
// log-in state or the range of an argument at this level, so a new check placed in one does not
// cover its neighbours.
NetworkResponseFuture<HFilesProto> NetworkClientImpl::listHFiles(const std::string& folder) {
    if (!hFileClient) return refuse<HFilesProto>(guard::Answer::INIT);
    return hFileClient->list(folder);
}

NetworkResponseFuture<std::string> NetworkClientImpl::downloadHFile(long long fileId) {
    if (!hFileClient) return refuse<std::string>(guard::Answer::INIT);
    return hFileClient->download(fileId);
}

// Sends the message as the caller filled it. Nothing is compressed and no ".gz" is added to the
// name; createHFileGzip is the variant that does both.
NetworkResponseFuture<HFileProto> NetworkClientImpl::createHFile(const HFileProto& file) {
    if (!hFileClient) return refuse<HFileProto>(guard::Answer::INIT);
    return hFileClient->create(file);
}

// There is no separate id argument, so whatever identifies the stored file has to be in the
// message.
NetworkResponseFuture<void> NetworkClientImpl::updateHFile(const HFileProto& file) {
    if (!hFileClient) return refuse<void>(guard::Answer::INIT);
    return hFileClient->update(file);
}

// The id is not tested for being positive, unlike in the race result summaries: 0 would be
// forwarded.
NetworkResponseFuture<void> NetworkClientImpl::eraseHFile(long long fileId) {
    if (!hFileClient) return refuse<void>(guard::Answer::INIT);
    return hFileClient->erase(fileId);
}

// The attributes travel as raw bytes in both directions and are not parsed here. No player id is
// passed, whereas the delete and fetch calls below take one.
NetworkResponseFuture<std::vector<char>> NetworkClientImpl::saveUserGameStorageAttributes(
    const std::vector<char>& attributes) {
    if (!userGameStorageClient) return refuse<std::vector<char>>(guard::Answer::INIT);
    return userGameStorageClient->save(attributes);
}

// An empty key list is not caught here; it reaches the client as an empty list.
NetworkResponseFuture<std::vector<char>> NetworkClientImpl::deleteUserGameStorageAttributes(
    long long playerId, const std::vector<UserGameStorageAttributeKey>& keys) {
    if (!userGameStorageClient) return refuse<std::vector<char>>(guard::Answer::INIT);
    return userGameStorageClient->remove(playerId, keys);
}

NetworkResponseFuture<std::vector<char>> NetworkClientImpl::fetchUserGameStorageAttributes(
    long long playerId, const std::vector<UserGameStorageAttributeKey>& keys) {
    if (!userGameStorageClient) return refuse<std::vector<char>>(guard::Answer::INIT);
    return userGameStorageClient->fetch(playerId, keys);
}

// The URL is used as given, through the client that was built without a server address.
NetworkResponseFuture<std::string> NetworkClientImpl::get(const std::string& url) {
    if (!genericClient) return refuse<std::string>(guard::Answer::INIT);
    return genericClient->get(url);
}

NetworkResponseFuture<Json::Value> NetworkClientImpl::getJson(const std::string& url) {
    if (!genericClient) return refuse<Json::Value>(guard::Answer::INIT);
    return genericClient->getJson(url);
}

// Differs from getJson in the client it uses. The two pointers are separate, so one call can be
// refused while the other goes through.
NetworkResponseFuture<Json::Value> NetworkClientImpl::getJsonAuthUrl(const std::string& url) {
    if (!genericAuthenticatedClient) return refuse<Json::Value>(guard::Answer::INIT);
    return genericAuthenticatedClient->getJsonAuthUrl(url);
}

// The request goes out through the web client, whose address setBaseWebUrl can replace, so the
// order of those two calls matters.
NetworkResponseFuture<Json::Value> NetworkClientImpl::getWebLoginUrl(const std::string& redirectUri) {
    if (!webClient) return refuse<Json::Value>(guard::Answer::INIT);
    return webClient->getWebLoginUrl(redirectUri);
}

// Unlike fetchAssetManifest, this passes no game version to the client.
NetworkResponseFuture<assets::AssetManifestHash> NetworkClientImpl::getAssetManifestHash() {
    if (!assetPatchingClient) return refuse<assets::AssetManifestHash>(guard::Answer::INIT);
    return assetPatchingClient->getManifestHash();
}

NetworkResponseFuture<Json::Value> NetworkClientImpl::getAssetInfo(const std::string& url) {
    if (!assetPatchingClient) return refuse<Json::Value>(guard::Answer::INIT);
    return assetPatchingClient->getAssetInfo(url);
}

NetworkResponseFuture<std::string> NetworkClientImpl::getAsset(const std::string& url) {
    if (!assetPatchingClient) return refuse<std::string>(guard::Answer::INIT);
    return assetPatchingClient->getAsset(url);
}

NetworkResponseFuture<model::FirmwareRelease> NetworkClientImpl::getFirmwareRelease(const std::string& deviceType,
                                                                                    const std::string& version) {
    if (!firmwareUpdateClient) return refuse<model::FirmwareRelease>(guard::Answer::INIT);
    return firmwareUpdateClient->getFirmwareRelease(deviceType, version);
}

NetworkResponseFuture<std::vector<model::FirmwareReleaseInfo>> NetworkClientImpl::getAllFirmwareReleases(
    const std::string& deviceType) {
    if (!firmwareUpdateClient) return refuse<std::vector<model::FirmwareReleaseInfo>>(guard::Answer::INIT);
    return firmwareUpdateClient->getAllFirmwareReleases(deviceType);
}

// Takes many requests in one call. An empty list is not filtered out and still reaches the client.
NetworkResponseFuture<std::vector<model::FirmwareRelease>> NetworkClientImpl::getFirmwareUpdates(
    const std::vector<model::FirmwareRequest>& requests) {
    if (!firmwareUpdateClient) return refuse<std::vector<model::FirmwareRelease>>(guard::Answer::INIT);
    return firmwareUpdateClient->getFirmwareUpdates(requests);
}

// Both ids are plain strings, so swapping them compiles without a warning. Their order must match
// the client's.
NetworkResponseFuture<void> NetworkClientImpl::sendDeviceDiagnostics(const std::string& firstId,
                                                                     const std::string& secondId,
                                                                     const std::vector<uint8_t>& diagnostics) {
    if (!firmwareUpdateClient) return refuse<void>(guard::Answer::INIT);
    return firmwareUpdateClient->sendDeviceDiagnostics(firstId, secondId, diagnostics);
}

NetworkResponseFuture<std::vector<uint8_t>> NetworkClientImpl::challengeDevice(const std::vector<uint8_t>& challenge) {
    if (!dLockClient) return refuse<std::vector<uint8_t>>(guard::Answer::INIT);
    return dLockClient->challengeDevice(challenge);
}

NetworkResponseFuture<Json::Value> NetworkClientImpl::fetchForYouCarousel() {
    if (!headUnitBffClient) return refuse<Json::Value>(guard::Answer::INIT);
    return headUnitBffClient->fetchForYouCarousel();
}

// Takes a path where get takes a URL, because this client already received the server address when
// it was built.
NetworkResponseFuture<Json::Value> NetworkClientImpl::getBff(const std::string& path) {
    if (!headUnitBffClient) return refuse<Json::Value>(guard::Answer::INIT);
    return headUnitBffClient->getBff(path);
}

NetworkResponseFuture<membership::SubscriptionState> NetworkClientImpl::fetchSubscriptionState() {
    if (!membershipServiceClient) return refuse<membership::SubscriptionState>(guard::Answer::INIT);
    return membershipServiceClient->fetchSubscriptionState();
}

NetworkResponseFuture<membership::ResumeSubscriptionResponse> NetworkClientImpl::resumeSubscription(
    const std::string& subscriptionId) {
    if (!membershipServiceClient) return refuse<membership::ResumeSubscriptionResponse>(guard::Answer::INIT);
    return membershipServiceClient->resumeSubscription(subscriptionId);
}

NetworkResponseFuture<membership::MembershipPlansResponse> NetworkClientImpl::fetchMembershipPlans(
    const FetchMembershipPlansParams& params) {
    if (!membershipServiceClient) return refuse<membership::MembershipPlansResponse>(guard::Answer::INIT);
    return membershipServiceClient->fetchMembershipPlans(params);
}

NetworkResponseFuture<membership::FeatureGateAccessDecision> NetworkClientImpl::fetchFeatureGateAccessDecision(
    const FetchFeatureGateAccessParams& params) {
    if (!membershipServiceClient) return refuse<membership::FeatureGateAccessDecision>(guard::Answer::INIT);
    return membershipServiceClient->fetchFeatureGateAccessDecision(params);
}

NetworkResponseFuture<Json::Value> NetworkClientImpl::forceFeatureGateSync() {
    if (!membershipServiceClient) return refuse<Json::Value>(guard::Answer::INIT);
    return membershipServiceClient->forceFeatureGateSync();
}

// Its client is made by buildTelemetryRestClients, so this can still answer INIT when the other
// service clients are ready. The events are an opaque byte block at this level.
NetworkResponseFuture<std::vector<char>> NetworkClientImpl::sendStructuredEvents(const std::vector<char>& events) {
    if (!actionsClient) return refuse<std::vector<char>>(guard::Answer::INIT);
    return actionsClient->sendStructuredEvents(events);
}

// Uses the same client as uploadReceipt but tests neither the log-in flag nor the session.
NetworkResponseFuture<std::vector<model::PlayerType>> NetworkClientImpl::listPlayerTypes() {
    if (!restServerClient) return refuse<std::vector<model::PlayerType>>(guard::Answer::INIT);
    return restServerClient->listPlayerTypes();
}

// A missing postal code is forwarded as missing, which stays distinct from an empty string.
NetworkResponseFuture<Json::Value> NetworkClientImpl::getSubscriptionProducts(
    const std::string& countryCode, const std::optional<std::string>& postalCode, bool includeAnnualPlans) {
    if (!restServerClient) return refuse<Json::Value>(guard::Answer::INIT);
    return restServerClient->getSubscriptionProducts(countryCode, postalCode, includeAnnualPlans);
}

// The answer is a stored-file message of the same type that createHFile returns, though the
// request goes through the workouts client.
NetworkResponseFuture<HFileProto> NetworkClientImpl::createWorkout(const std::string& name, Sport sport,
                                                                   const std::string& content) {
    if (!ownWorkoutsClient) return refuse<HFileProto>(guard::Answer::INIT);
    return ownWorkoutsClient->createWorkout(name, sport, content);
}

// Name, sport and content are all required, so a caller that wants to change one must supply the
// other two as well.
NetworkResponseFuture<void> NetworkClientImpl::editWorkout(const std::string& workoutId, const std::string& name,
                                                           Sport sport, const std::string& content) {
    if (!ownWorkoutsClient) return refuse<void>(guard::Answer::INIT);
    return ownWorkoutsClient->editWorkout(workoutId, name, sport, content);
}

NetworkResponseFuture<void> NetworkClientImpl::deleteWorkout(const std::string& workoutId) {
    if (!ownWorkoutsClient) return refuse<void>(guard::Answer::INIT);
    return ownWorkoutsClient->deleteWorkout(workoutId);
}

// The dates are bare numbers, and their order is not tested: a start later than the end is
// forwarded. An unset status is passed on as unset, with no default put in here.
NetworkResponseFuture<PrivateEventFeedListProto> NetworkClientImpl::privateEventFeed(
    long long startDate, long long endDate, Optional<EventInviteStatusProto> status, bool organizerOnlyPastEvents) {
    if (!privateEventsClient) return refuse<PrivateEventFeedListProto>(guard::Answer::INIT);
    return privateEventsClient->feed(startDate, endDate, status, organizerOnlyPastEvents);
}

NetworkResponseFuture<PrivateEventProto> NetworkClientImpl::getPrivateEvent(long long eventId) {
    if (!privateEventsClient) return refuse<PrivateEventProto>(guard::Answer::INIT);
    return privateEventsClient->get(eventId);
}

NetworkResponseFuture<void> NetworkClientImpl::acceptPrivateEventInvitation(long long eventId) {
    if (!privateEventsClient) return refuse<void>(guard::Answer::INIT);
    return privateEventsClient->accept(eventId);
}

NetworkResponseFuture<void> NetworkClientImpl::rejectPrivateEventInvitation(long long eventId) {
    if (!privateEventsClient) return refuse<void>(guard::Answer::INIT);
    return privateEventsClient->reject(eventId);
}

// The three filters are independent and may each be left unset. No default page size is applied at
// this level.
NetworkResponseFuture<club::Clubs> NetworkClientImpl::listMyClubs(Optional<club::Membership_Status> status,
                                                                  Optional<int> start, Optional<int> limit) {
    if (!clubsClient) return refuse<club::Clubs>(guard::Answer::INIT);
    return clubsClient->listMyClubs(status, start, limit);
}

NetworkResponseFuture<club::ClubWithMembership> NetworkClientImpl::myActiveClub() {
    if (!clubsClient) return refuse<club::ClubWithMembership>(guard::Answer::INIT);
    return clubsClient->myActiveClub();
}

NetworkResponseFuture<void> NetworkClientImpl::setMyActiveClub(const club::UUID& clubId) {
    if (!clubsClient) return refuse<void>(guard::Answer::INIT);
    return clubsClient->setMyActiveClub(clubId);
}

// Clearing the active club is a call of its own without an id, separate from setMyActiveClub.
NetworkResponseFuture<void> NetworkClientImpl::resetMyActiveClub() {
    if (!clubsClient) return refuse<void>(guard::Answer::INIT);
    return clubsClient->resetMyActiveClub();
}

NetworkResponseFuture<void> NetworkClientImpl::unlockAchievements(
    const achievement::AchievementUnlockRequest& request) {
    if (!achievementsClient) return refuse<void>(guard::Answer::INIT);
    return achievementsClient->unlock(request);
}

NetworkResponseFuture<achievement::Achievements> NetworkClientImpl::getAchievements() {
    if (!achievementsClient) return refuse<achievement::Achievements>(guard::Answer::INIT);
    return achievementsClient->load();
}

NetworkResponseFuture<achievement::LoadPlayerRouteCompletionAchievementsResponse>
NetworkClientImpl::getRouteCompletionAchievements() {
    if (!achievementsClient)
        return refuse<achievement::LoadPlayerRouteCompletionAchievementsResponse>(guard::Answer::INIT);
    return achievementsClient->loadRouteCompletionAchievements();
}

NetworkResponseFuture<void> NetworkClientImpl::unlockRouteCompletionAchievements(
    const achievement::RouteCompletionAchievementUnlockRequest& request) {
    if (!achievementsClient) return refuse<void>(guard::Answer::INIT);
    return achievementsClient->unlockRouteCompletionAchievements(request);
}

NetworkResponseFuture<void> NetworkClientImpl::createRaceResultEntry(const RaceResultEntrySaveRequest& request) {
    if (!raceResultClient) return refuse<void>(guard::Answer::INIT);
    return raceResultClient->createRaceResultEntry(request);
}

// Start and limit may be unset and are passed on that way. The subgroup id is not tested here, so
// 0 is forwarded, whereas getSubgroupRaceResultSummary would refuse it.
NetworkResponseFuture<RaceResult> NetworkClientImpl::getSubgroupRaceResult(long long subgroupId, Optional<int> start,
                                                                           Optional<int> limit) {
    if (!raceResultClient) return refuse<RaceResult>(guard::Answer::INIT);
    return raceResultClient->getSubgroupRaceResult(subgroupId, start, limit);
}

NetworkResponseFuture<RaceResult> NetworkClientImpl::getEventRaceResult(long long eventId, Optional<int> start,
                                                                        Optional<int> limit) {
    if (!raceResultClient) return refuse<RaceResult>(guard::Answer::INIT);
    return raceResultClient->getEventRaceResult(eventId, start, limit);
}

NetworkResponseFuture<void> NetworkClientImpl::saveRouteResult(const routeresults::RouteResultSaveRequest& request) {
    if (!routeResultsClient) return refuse<void>(guard::Answer::INIT);
    return routeResultsClient->save(request);
}

NetworkResponseFuture<routes::RoutesList> NetworkClientImpl::getRoutes() {
    if (!routesClient) return refuse<routes::RoutesList>(guard::Answer::INIT);
    return routesClient->getRoutes();
}

NetworkResponseFuture<std::string> NetworkClientImpl::getRoadData(const std::string& partner, long long routeId) {
    if (!routesClient) return refuse<std::string>(guard::Answer::INIT);
    return routesClient->getRoadData(partner, routeId);
}

NetworkResponseFuture<playback::PlaybackMetadataList> NetworkClientImpl::getMyPlaybacks(long long segmentId,
                                                                                        playback::SegmentType type) {
    if (!playerPlaybackClient) return refuse<playback::PlaybackMetadataList>(guard::Answer::INIT);
    return playerPlaybackClient->getMyPlaybacks(segmentId, type);
}

// Takes no player id, in contrast to getPlaybackPr. The two time bounds share one unsigned type,
// so swapping them compiles, and a range with after greater than before is not caught here.
NetworkResponseFuture<playback::PlaybackMetadata> NetworkClientImpl::getMyPlaybackPr(long long segmentId,
                                                                                     uint64_t after, uint64_t before,
                                                                                     playback::SegmentType type) {
    if (!playerPlaybackClient) return refuse<playback::PlaybackMetadata>(guard::Answer::INIT);
    return playerPlaybackClient->getMyPlaybackPr(segmentId, after, before, type);
}

NetworkResponseFuture<playback::PlaybackMetadata> NetworkClientImpl::getMyPlaybackLatest(long long segmentId,
                                                                                         uint64_t after,
                                                                                         uint64_t before,
                                                                                         playback::SegmentType type) {
    if (!playerPlaybackClient) return refuse<playback::PlaybackMetadata>(guard::Answer::INIT);
    return playerPlaybackClient->getMyPlaybackLatest(segmentId, after, before, type);
}

// Player id and segment id are both long long and stand next to each other. The compiler will not
// notice if they are exchanged, so keep the order used in the client call.
NetworkResponseFuture<playback::PlaybackMetadata> NetworkClientImpl::getPlaybackPr(long long playerId,
                                                                                   long long segmentId, uint64_t after,
                                                                                   uint64_t before,
                                                                                   playback::SegmentType type) {
    if (!playerPlaybackClient) return refuse<playback::PlaybackMetadata>(guard::Answer::INIT);
    return playerPlaybackClient->getPlaybackPr(playerId, segmentId, after, before, type);
}

NetworkResponseFuture<std::string> NetworkClientImpl::savePlayback(const playback::PlaybackData& data) {
    if (!playerPlaybackClient) return refuse<std::string>(guard::Answer::INIT);
    return playerPlaybackClient->savePlayback(data);
}

NetworkResponseFuture<void> NetworkClientImpl::deletePlayback(const std::string& playbackId) {
    if (!playerPlaybackClient) return refuse<void>(guard::Answer::INIT);
    return playerPlaybackClient->deletePlayback(playbackId);
}

// Second half of a two-step read: the metadata calls above return PlaybackMetadata, and one such
// entry is handed in whole to get the recorded data.
NetworkResponseFuture<playback::PlaybackData> NetworkClientImpl::getPlaybackData(
    const playback::PlaybackMetadata& metadata) {
    if (!playerPlaybackClient) return refuse<playback::PlaybackData>(guard::Answer::INIT);
    return playerPlaybackClient->getPlaybackData(metadata);
}

NetworkResponseFuture<playback::PlayerPlaybackSettings> NetworkClientImpl::getPlaybackSettings() {
    if (!playerPlaybackClient) return refuse<playback::PlayerPlaybackSettings>(guard::Answer::INIT);
    return playerPlaybackClient->getPlaybackSettings();
}

NetworkResponseFuture<void> NetworkClientImpl::setPlaybackSettings(const playback::PlayerPlaybackSettings& settings) {
    if (!playerPlaybackClient) return refuse<void>(guard::Answer::INIT);
    return playerPlaybackClient->setPlaybackSettings(settings);
}

NetworkResponseFuture<Json::Value> NetworkClientImpl::getActivityRecommendations(const std::string& goal) {
    if (!activityRecommendationClient) return refuse<Json::Value>(guard::Answer::INIT);
    return activityRecommendationClient->getActivityRecommendations(goal);
}

NetworkResponseFuture<scoring::ScoresResponse> NetworkClientImpl::getRacingScores() {
    if (!scoringClient) return refuse<scoring::ScoresResponse>(guard::Answer::INIT);
    return scoringClient->getRacingScores();
}

// The limit comes first and the page second, both unsigned, so a swap goes unnoticed: (20, 1) and
// (1, 20) are equally valid here. A limit of 0 is forwarded too.
NetworkResponseFuture<Json::Value> NetworkClientImpl::getAllQuests(uint32_t limit, uint32_t page) {
    if (!questClient) return refuse<Json::Value>(guard::Answer::INIT);
    return questClient->getAllQuests(limit, page);
}

NetworkResponseFuture<Json::Value> NetworkClientImpl::getMyQuests() {
    if (!questClient) return refuse<Json::Value>(guard::Answer::INIT);
    return questClient->getMyQuests();
}

NetworkResponseFuture<Json::Value> NetworkClientImpl::getQuest(const std::string& questId) {
    if (!questClient) return refuse<Json::Value>(guard::Answer::INIT);
    return questClient->getQuest(questId);
}

NetworkResponseFuture<void> NetworkClientImpl::registerInQuest(const std::string& questId) {
    if (!questClient) return refuse<void>(guard::Answer::INIT);
    return questClient->registerInQuest(questId);
}

NetworkResponseFuture<void> NetworkClientImpl::withdrawFromQuest(const std::string& questId) {
    if (!questClient) return refuse<void>(guard::Answer::INIT);
    return questClient->withdrawFromQuest(questId);
}

// Taken by value and moved on, so a caller that passes a temporary or moves its object avoids a
// copy. If the client is missing, the data is dropped along with the parameter, and a caller
// wanting to retry must keep its own copy.
NetworkResponseFuture<void> NetworkClientImpl::workoutStarted(WorkoutStartData data) {
    if (!workoutServiceClient) return refuse<void>(guard::Answer::INIT);
    return workoutServiceClient->workoutStarted(std::move(data));
}

// Same ownership as workoutStarted. Nothing here checks that a start was reported before the
// finish.
NetworkResponseFuture<void> NetworkClientImpl::workoutFinished(WorkoutFinishData data) {
    if (!workoutServiceClient) return refuse<void>(guard::Answer::INIT);
    return workoutServiceClient->workoutFinished(std::move(data));
}

NetworkResponseFuture<Json::Value> NetworkClientImpl::fetchWorkoutSchedules() {
    if (!workoutServiceClient) return refuse<Json::Value>(guard::Answer::INIT);
    return workoutServiceClient->fetchWorkoutSchedules();
}

NetworkResponseFuture<fitness::MetricsAndGoals> NetworkClientImpl::getMetricsAndGoals() {
    if (!fitnessServiceClient) return refuse<fitness::MetricsAndGoals>(guard::Answer::INIT);
    return fitnessServiceClient->getMetricsAndGoals();
}

NetworkResponseFuture<fitness::Streaks> NetworkClientImpl::getStreaks() {
    if (!fitnessServiceClient) return refuse<fitness::Streaks>(guard::Answer::INIT);
    return fitnessServiceClient->getStreaks();
}

NetworkResponseFuture<qavra::coach::v1::TrainingPlanSettings> NetworkClientImpl::getPlanSettings() {
    if (!coachServiceClient) return refuse<qavra::coach::v1::TrainingPlanSettings>(guard::Answer::INIT);
    return coachServiceClient->getPlanSettings();
}

// The activity id is forwarded as given, and an empty one is not refused at this level.
NetworkResponseFuture<qavra::coach::v1::CoachPostActivityAnalysis> NetworkClientImpl::getPostActivityAnalysis(
    const std::string& activityId) {
    if (!coachServiceClient) return refuse<qavra::coach::v1::CoachPostActivityAnalysis>(guard::Answer::INIT);
    return coachServiceClient->getPostActivityAnalysis(activityId);
}

}  // namespace qavra_network
