/*
 * Checks how copies of traffic reach a controller through the sniffer's queue, and the ordering
 * and stopping rules of the event loop itself. Sniffers live in inner blocks, so that a probe is
 * read after its sniffer has gone. The blocking tests use promises to hold a handler at a known
 * point, so that a detach, a shutdown or a release meets the queue in a chosen state and not by
 * chance.
 */
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "LogCapture.h"
#include "SnifferProbe.h"
#include "service/EventLoop.h"
#include "sniffer/HcSniffer.h"

namespace qavra_network {
namespace {

std::shared_ptr<GameToPhoneSniffedData> copyOf(const std::string& url) {
    auto copy = std::make_shared<GameToPhoneSniffedData>();
    copy->mutable_http_request()->set_url(url);
    return copy;
}

std::vector<std::string> urls(const std::vector<std::shared_ptr<GameToPhoneSniffedData>>& copies) {
    std::vector<std::string> result;
    for (const auto& copy : copies) result.push_back(copy->http_request().url());
    return result;
}

// Each sniffer's destruction runs every delivery already queued, so what arrived is known afterwards.
TEST(HcSniffer, DeliversOnlyWhileAttachedAndWanted) {
    auto probe = std::make_shared<SnifferProbe>(false);
    {
        HcSniffer sniffer;
        EXPECT_FALSE(sniffer.shouldSendSniffedData());
        sniffer.send(copyOf("/no-controller"));
    }
    {
        HcSniffer sniffer;
        sniffer.setAuxiliaryController(probe);
        EXPECT_FALSE(sniffer.shouldSendSniffedData());
        sniffer.send(copyOf("/not-wanted"));
    }
    EXPECT_TRUE(probe->taken().empty());

    // From here on the probe wants data; the block above showed that being attached is not enough.
    probe->setWanted(true);
    {
        HcSniffer sniffer;
        sniffer.setAuxiliaryController(probe);
        EXPECT_TRUE(sniffer.shouldSendSniffedData());
        for (int i = 0; i < 50; ++i) sniffer.send(copyOf("/" + std::to_string(i)));
    }
    const auto delivered = urls(probe->taken());
    ASSERT_EQ(delivered.size(), 50u) << "queued deliveries run before the loop ends";
    for (int i = 0; i < 50; ++i) EXPECT_EQ(delivered[i], "/" + std::to_string(i));

    HcSniffer sniffer;
    sniffer.setAuxiliaryController(probe);
    sniffer.shutdown();
    // Repeating the call must do no harm, and a stopped sniffer wants no data although its probe
    // is attached and still wants some.
    sniffer.shutdown();
    EXPECT_FALSE(sniffer.shouldSendSniffedData());
}

TEST(HcSniffer, ACopyQueuedBeforeDetachingIsDropped) {
    // Hold the loop in a delivery, queue a copy behind it, then detach before it runs.
    struct Blocking : SnifferProbe {
        std::shared_future<void> wait;
        std::promise<void> entered;
        void send_sniffed_data(const std::shared_ptr<GameToPhoneSniffedData>& data) override {
            SnifferProbe::send_sniffed_data(data);
            // A promise can be set just once. If a second copy were delivered, it would already be
            // recorded above before this line threw, so the check at the end would still see it.
            entered.set_value();
            wait.wait();
        }
    };
    std::promise<void> release;
    auto blocking = std::make_shared<Blocking>();
    blocking->wait = release.get_future().share();
    auto entered = blocking->entered.get_future();
    {
        HcSniffer sniffer;
        sniffer.setAuxiliaryController(blocking);
        sniffer.send(copyOf("/first"));
        // Without this wait the detach could overtake the first copy as well, and nothing would
        // arrive.
        entered.wait();
        sniffer.send(copyOf("/second"));
        sniffer.clearAuxiliaryController();
        // Comes after the detach but before the block ends, since the sniffer's destruction has to
        // get past the delivery held here.
        release.set_value();
    }
    EXPECT_EQ(urls(blocking->taken()), (std::vector<std::string>{"/first"}));
}

TEST(EventLoop, RunsInOrderAndSurvivesThrowingHandlers) {
    LogCapture log;
    EventLoop loop;
    std::vector<int> seen;
    loop.post([&] { seen.push_back(1); });
    loop.post([] { throw std::runtime_error("handler broke"); });
    loop.post([&] { seen.push_back(2); });
    // Lets the handlers posted so far finish before it returns, unlike shutdown() in the next
    // test, so seen can be read at once.
    loop.enqueueShutdown();
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_TRUE(log.contains("handler broke"));
    loop.post([&] { seen.push_back(3); });
    loop.shutdown();
    EXPECT_EQ(seen.size(), 2u) << "nothing runs after the loop stopped";
}

TEST(EventLoop, ShutdownStopsQueuedHandlers) {
    EventLoop loop;
    std::promise<void> entered;
    bool later = false;
    // The running handler completes only once shutdown has stopped the context; the one behind it never runs.
    loop.post([&] {
        entered.set_value();
        while (!loop.getIoService().stopped()) std::this_thread::yield();
    });
    loop.post([&] { later = true; });
    // A shutdown before the first handler has started could drop both, and the test would no
    // longer show a running one being left to finish.
    entered.get_future().wait();
    loop.shutdown();
    EXPECT_FALSE(later);
    loop.shutdown();
}

// A loop released or stopped by one of its own handlers must neither self-join nor crash.
TEST(EventLoop, StoppedAndReleasedFromItsOwnThread) {
    auto loop = std::make_shared<EventLoop>();
    std::promise<void> done;
    // The handler owns a reference of its own, so the loop outlives loop.reset() on the test's
    // thread. Whichever of the two resets comes last destroys it, which may be on the loop's own
    // thread.
    loop->post([&, held = loop]() mutable {
        held->shutdown();
        held.reset();
        done.set_value();
    });
    loop.reset();
    done.get_future().wait();

    auto self = std::make_shared<EventLoop>();
    // Ownership moves into the handler before post() is called, so the test needs a plain pointer
    // to reach the loop.
    EventLoop* raw = self.get();
    std::promise<void> posted;
    std::promise<void> released;
    auto handler = [&released, wait = posted.get_future().share(), owner = std::move(self)]() mutable {
        wait.wait();    // until post() has returned on the test's thread
        owner.reset();  // the last reference: the loop is destroyed on its own thread
        released.set_value();
    };
    raw->post(std::move(handler));
    posted.set_value();
    released.get_future().wait();
}

}  // namespace
}  // namespace qavra_network
