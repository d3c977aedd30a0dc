/*
 * Fills the facade's service-client pointers with new shared objects, each handed a connection
 * manager and, for most, the server address. The work is split in two: buildRestClients makes the
 * bulk of the clients, while buildTelemetryRestClients makes the two that also draw on the
 * telemetry member. The connection managers, the machine id provider, the authentication manager
 * and the telemetry are only read here, so they must be in place before the builders run. The
 * facade's request methods test these pointers and refuse while one is null.
 */
#include "facade/NetworkClientImpl.h"
#include "http/GenericHttpConnectionManager.h"
#include "http/QavraHttpConnectionManager.h"
#include "http/oauth2/AuthenticationManager.h"
#include "rest/AchievementsRestInvoker.h"
#include "rest/ActionsRestInvoker.h"
#include "rest/ActivityFeedServiceRestInvoker.h"
#include "rest/ActivityRecommendationRestInvoker.h"
#include "rest/AssetPatchingRestInvoker.h"
#include "rest/AuthServerRestInvoker.h"
#include "rest/ClubsRestInvoker.h"
#include "rest/CoachServiceRestInvoker.h"
#include "rest/DLockRestInvoker.h"
#include "rest/EventCoreRestInvoker.h"
#include "rest/EventFeedRestInvoker.h"
#include "rest/ExperimentsRestInvoker.h"
#include "rest/FirmwareUpdateRestInvoker.h"
#include "rest/FitnessServiceRestInvoker.h"
#include "rest/GenericAuthenticatedRestInvoker.h"
#include "rest/GenericRestInvoker.h"
#include "rest/HFileRestInvoker.h"
#include "rest/HeadUnitBffRestInvoker.h"
#include "rest/MembershipServiceRestInvoker.h"
#include "rest/PlayerPlaybackRestInvoker.h"
#include "rest/PowerCurveRestInvoker.h"
#include "rest/PrivateEventsRestInvoker.h"
#include "rest/ProfileRestInvoker.h"
#include "rest/QavraWorkoutsRestInvoker.h"
#include "rest/QuestRestInvoker.h"
#include "rest/RaceResultRestInvoker.h"
#include "rest/RestServerRestInvoker.h"
#include "rest/RodozedirudRestInvoker.h"
#include "rest/RouteResultsRestInvoker.h"
#include "rest/RoutesRestInvoker.h"
#include "rest/ScoringRestInvoker.h"
#include "rest/SegmentResultsRestInvoker.h"
#include "rest/UserGameStorageServiceRestInvoker.h"
#include "rest/WebRestInvoker.h"
#include "rest/WorkoutServiceRestInvoker.h"
#include "telemetry/TelemetryService.h"

namespace qavra_network {

// Each client appends its own path to the server address; the order is the one the services depend on (the
// log-in client needs the experiments client).
void NetworkClientImpl::buildRestClients(const std::string& serverUrl) {
    // These bind to the members rather than copy them. Which of the two a client receives is
    // settled on its line below and stays with it from construction, so moving a client to the
    // other manager means changing that argument.
    const auto& sequential = sequentialManager;
    const auto& concurrent = concurrentManager;
    // The log-in client below is handed this pointer as it stands at that moment. Were this line
    // moved under it, a first build would pass null and a repeated build would pass the previous
    // client.
    experimentsClient = std::make_shared<ExperimentsRestInvoker>(sequential, serverUrl);
    activityFeedServiceClient = std::make_shared<ActivityFeedServiceRestInvoker>(concurrent, serverUrl);
    activityRecommendationClient = std::make_shared<ActivityRecommendationRestInvoker>(concurrent, serverUrl);
    achievementsClient = std::make_shared<AchievementsRestInvoker>(concurrent, serverUrl);
    assetPatchingClient = std::make_shared<AssetPatchingRestInvoker>(concurrent, serverUrl);
    authServerClient = std::make_shared<AuthServerRestInvoker>(machineIdProvider, authenticationManager, sequential,
                                                               experimentsClient, serverUrl);
    clubsClient = std::make_shared<ClubsRestInvoker>(sequential, serverUrl);
    coachServiceClient = std::make_shared<CoachServiceRestInvoker>(concurrent, serverUrl);
    dLockClient = std::make_shared<DLockRestInvoker>(concurrent, serverUrl);
    eventCoreClient = std::make_shared<EventCoreRestInvoker>(sequential, serverUrl);
    eventFeedClient = std::make_shared<EventFeedRestInvoker>(concurrent, serverUrl);
    fitnessServiceClient = std::make_shared<FitnessServiceRestInvoker>(concurrent, serverUrl);
    firmwareUpdateClient = std::make_shared<FirmwareUpdateRestInvoker>(sequential, serverUrl);
    // No server address goes in: the URL that callers give to get or getJson is all this client is
    // told about where to go.
    genericClient = std::make_shared<GenericRestInvoker>(absoluteUrlManager);
    // Also built without the server address, as getJsonAuthUrl brings its own URL, but on the
    // concurrent manager.
    genericAuthenticatedClient = std::make_shared<GenericAuthenticatedRestInvoker>(concurrent);
    headUnitBffClient = std::make_shared<HeadUnitBffRestInvoker>(concurrent, serverUrl);
    membershipServiceClient = std::make_shared<MembershipServiceRestInvoker>(concurrent, serverUrl);
    privateEventsClient = std::make_shared<PrivateEventsRestInvoker>(sequential, serverUrl);
    questClient = std::make_shared<QuestRestInvoker>(concurrent, serverUrl);
    raceResultClient = std::make_shared<RaceResultRestInvoker>(concurrent, serverUrl);
    routeResultsClient = std::make_shared<RouteResultsRestInvoker>(sequential, serverUrl);
    routesClient = std::make_shared<RoutesRestInvoker>(sequential, serverUrl);
    playerPlaybackClient = std::make_shared<PlayerPlaybackRestInvoker>(concurrent, serverUrl);
    segmentResultsClient = std::make_shared<SegmentResultsRestInvoker>(concurrent, serverUrl);
    powerCurveClient = std::make_shared<PowerCurveRestInvoker>(concurrent, serverUrl);
    hFileClient = std::make_shared<HFileRestInvoker>(sequential, serverUrl);
    ownWorkoutsClient = std::make_shared<QavraWorkoutsRestInvoker>(sequential, serverUrl);
    userGameStorageClient = std::make_shared<UserGameStorageServiceRestInvoker>(concurrent, serverUrl);
    scoringClient = std::make_shared<ScoringRestInvoker>(concurrent, serverUrl);
    workoutServiceClient = std::make_shared<WorkoutServiceRestInvoker>(concurrent, serverUrl);
    profileClient = std::make_shared<ProfileRestInvoker>(concurrent, serverUrl);
    rodozedirudClient = std::make_shared<RodozedirudRestInvoker>(concurrent, serverUrl);
    // The web pages live on an address of their own, which log-in may change.
    webClient = std::make_shared<WebRestInvoker>(sequential, authenticationManager->getBaseWebUrl());
}

// buildRestClients does not touch these two pointers. Running only that one leaves uploadReceipt,
// listPlayerTypes, getSubscriptionProducts and sendStructuredEvents answering INIT for as long as
// the pointers are null.
void NetworkClientImpl::buildTelemetryRestClients(const std::string& serverUrl, const std::string& clientVersion) {
    // The event sink is made from the telemetry member during this call, so telemetry has to be
    // set up first.
    restServerClient = std::make_shared<RestServerRestInvoker>(analyticsEventSink(telemetry), machineIdProvider,
                                                               sequentialManager, serverUrl, clientVersion);
    // This client gets a URL source taken from telemetry in addition to the server address.
    actionsClient =
        std::make_shared<ActionsRestInvoker>(concurrentManager, serverUrl, structuredEventsUrlSource(telemetry));
}

}  // namespace qavra_network
