// The experimentation client's calls forwarded to the network library.
#include "experimentation/ExperimentationNetwork.h"

namespace QavraLauncherExperimentation {

namespace {

// Passes each virtual call straight to a free function of the network library and gives back the
// library's own value or future, so the class holds no state. Nothing here waits: a returned
// future is handed over as it is, and the caller decides when to block on it. LibraryNetwork()
// supplies the one shared object behind the interface, and a test can put its own implementation
// in its place.
class Library final : public ExperimentationNetwork {
public:
    void initialize(const std::string& serverUrl, const std::string& caBundlePath,
                    const qavra_network::NetworkClientOptions& options) override {
        // The client's own version is unknown to the launcher; the library logs nowhere.
        (void)qavra_network::initialize_qavra_network(serverUrl, caBundlePath, {}, "?", "", options);
    }
    void initializeTelemetry() override { qavra_network::initialize_telemetry(); }
    qavra_network::NetworkResponseFuture<FeatureResponse> featureResponse(const FeatureRequest& request) override {
        return qavra_network::get_feature_response(request);
    }
    qavra_network::NetworkResponseFuture<FeatureResponse> featureResponseByMachineId(
        const FeatureRequest& request) override {
        return qavra_network::get_feature_response_by_machine_id(request);
    }
    void sendAnalyticsEvent(const std::string& name, const std::vector<std::string>& properties) override {
        qavra_network::send_analytics_event(name, properties);
    }
    std::string version() override { return qavra_network::get_version(); }
    std::string machineId() override { return qavra_network::machine_id(); }
    qavra_network::NetworkResponseFuture<std::string> logInWithAccessTokenJson(const std::string& tokenJson) override {
        return qavra_network::log_in_with_access_token_json(tokenJson, {}, qavra_network::LoginOptions{},
                                                            "Game_Launcher");
    }
    qavra_network::NetworkResponseFuture<qavra::protobuf::PlayerProfile> myProfile() override {
        return qavra_network::my_profile();
    }
    // The answer is not awaited: a log-out needs no confirmation here.
    void logOut() override { (void)qavra_network::log_out(); }
};

}  // namespace

ExperimentationNetwork& LibraryNetwork() {
    // A function-local static is built on the first call, and the language makes that construction
    // thread-safe. The reference stays good until static destruction at exit, so a client may keep
    // a plain pointer to it.
    static Library library;
    return library;
}

}  // namespace QavraLauncherExperimentation
