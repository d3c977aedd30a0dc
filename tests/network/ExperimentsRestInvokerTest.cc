// The experiments client on its own queue: the two operations differ only by their flags.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "http/CurlHttpConnectionFactory.h"
#include "http/HttpStatistics.h"
#include "http/QavraHttpConnectionManager.h"
#include "http/oauth2/QavraAuthenticationManager.h"
#include "peers/BackendServer.h"
#include "rest/ExperimentsRestInvoker.h"
#include "sniffer/HcSniffer.h"
#include "util/SteadyClock.h"

using namespace qavra_network;
using qavra::test::BackendServer;
using qavra::test::ScriptedAnswer;

namespace {

const std::string MACHINE_ID_PATH = "/experimentation/v1/machine-id-variant";
const std::string USER_PATH = "/experimentation/v1/variant";

// A sequential authenticated queue on the loopback backend, as the library builds it, with the displaced
// flag in the test's hand.
class ExperimentsClient : public ::testing::Test {
protected:
    void SetUp() override {
        // The factory is initialised before the manager is built around it, and the sniffer is
        // handed over here, so requests made through the manager already run on a prepared
        // factory.
        factory->initialize("?", "", "2-test", sniffer);
        auto authentication =
            std::make_shared<QavraAuthenticationManager>(std::make_shared<SteadyClock>(), backend.baseUrl());
        // The manager gets the same shared atomic that the test holds, so a later store(true)
        // changes its behaviour without building a new one.
        manager = std::make_shared<QavraHttpConnectionManager>(
            factory, backend.caPath().string(), false, authentication, displaced, 20, 300, HttpConnection::SEQUENTIAL,
            HttpConnectionManager::INITIAL_CONNECTIONS_COUNT, "UTC");
        client = std::make_unique<ExperimentsRestInvoker>(manager, backend.baseUrl());
    }
    void TearDown() override {
        // The sniffer is shut down last, after the factory that was initialised with it.
        factory->shutdown();
        manager->shutdown();
        sniffer->shutdown();
    }

    // Members are destroyed in reverse order: the client goes first, then the manager, and the
    // backend whose address both were given goes last.
    BackendServer backend;
    std::shared_ptr<HcSniffer> sniffer = std::make_shared<HcSniffer>();
    std::shared_ptr<CurlHttpConnectionFactory> factory = std::make_shared<CurlHttpConnectionFactory>();
    std::shared_ptr<std::atomic<bool>> displaced = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<QavraHttpConnectionManager> manager;
    std::unique_ptr<ExperimentsRestInvoker> client;
};

TEST_F(ExperimentsClient, DisplacedSessionRefusesOnlyTheMachineIdVariant) {
    displaced->store(true);
    ExperimentsRestInvoker::FeatureRequest request;
    request.set_userid("2-test");

    auto byMachine = client->getFeatureResponseByMachineId(request);
    // A wait of zero seconds demands that the refusal is in the future when the call returns, so
    // it cannot have gone through the queue. get() may be called once, which is why the response
    // is kept.
    ASSERT_EQ(byMachine.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const auto refused = byMachine.get();
    EXPECT_EQ(refused->get_outcome(), NetworkRequestOutcome::DISCONNECTED_DUE_TO_SIMULTANEOUS_LOGINS);
    EXPECT_EQ(refused->get_error_message(), "Disconnected due to simultaneous log ins");

    // The user variant is queued all the same; without a log-in its token attendance fails before sending.
    const auto byUser = client->getFeatureResponse(request).get();
    // The exact token failure is left open; the two checks rule out the refusal by the flag and a
    // success.
    EXPECT_NE(byUser->get_outcome(), NetworkRequestOutcome::DISCONNECTED_DUE_TO_SIMULTANEOUS_LOGINS);
    EXPECT_NE(byUser->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_TRUE(backend.requestsFor("POST", MACHINE_ID_PATH).empty());
    EXPECT_TRUE(backend.requestsFor("POST", USER_PATH).empty());
}

TEST_F(ExperimentsClient, MachineIdVariantCarriesItsLabelIntoTheStatistics) {
    // Zero bytes are a valid protobuf message with each field at its default, so the empty body
    // decodes to OK with no params.
    backend.script("POST", MACHINE_ID_PATH, {ScriptedAnswer().body("")});
    const auto response = client->getFeatureResponseByMachineId({}).get();
    EXPECT_EQ(response->get_outcome(), NetworkRequestOutcome::OK);
    EXPECT_EQ(response->get_payload().params_size(), 0);
    EXPECT_EQ(backend.requestsFor("POST", MACHINE_ID_PATH).size(), 1u);
    // Reading also resets the statistics, so the sample is taken once, after get() has waited for
    // the answer.
    const auto sample = factory->getHttpStatistics()->getStatisticsAndReset();
    EXPECT_EQ(sample.endpoints.count("Get Feature Response By Machine ID"), 1u);
}

}  // namespace
