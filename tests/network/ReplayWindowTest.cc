// The filter that drops replayed relay datagrams, fed with the frame counters of datagrams that authenticated.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "udp/ReplayWindow.h"

using qavra_network::ReplayWindow;

namespace {

constexpr uint32_t SIZE = ReplayWindow::SIZE;

struct Offer {
    uint32_t counter;
    bool taken;
};

TEST(ReplayWindow, TakesEachCounterOnceAndNothingAtOrBelowItsLeftEdge) {
    struct Case {
        const char* name;
        std::vector<Offer> offers;  // to one new window, in this order
    };
    const std::vector<Case> cases{
        {"the first counter, whatever it is", {{5000, true}, {5001, true}}},
        {"the first counter 0", {{0, true}, {0, false}, {1, true}}},
        {"an exact repeat, newest or not", {{1, true}, {2, true}, {2, false}, {1, false}}},
        {"late ones never seen, inside the window, taken once", {{10, true}, {8, true}, {9, true}, {8, false}}},
        {"the oldest counter inside, and its left edge",
         {{2000, true}, {2000 - (SIZE - 1), true}, {2000 - SIZE, false}}},
        {"never seen but below the left edge", {{1, true}, {2, true}, {3 + SIZE, true}, {3, false}, {4, true}}},
        {"a jump past the whole window",
         {{1, true}, {5001, true}, {1, false}, {5001 - (SIZE - 1), true}, {5001 - SIZE, false}}},
        // Slots are reused by counters SIZE ahead: a mark must not outlive the counter it was made for.
        {"slots the window moves over are free again",
         {{0, true}, {2, true}, {SIZE + 1, true}, {SIZE, true}, {2, false}, {1, false}, {SIZE + 2, true}, {2, false}}},
        {"a slot goes from a late counter to the one SIZE ahead",
         {{100, true}, {98, true}, {97 + SIZE, true}, {98, false}, {98 + SIZE, true}, {98, false}, {99, true}}},
        {"a counter that would wrap repeats an IV",
         {{UINT32_MAX - 1, true}, {UINT32_MAX, true}, {UINT32_MAX, false}, {UINT32_MAX - 1, false}, {0, false}}},
    };
    for (const auto& c : cases) {
        ReplayWindow window;
        for (std::size_t i = 0; i < c.offers.size(); ++i) {
            // Asking first marks nothing: the answer is the same, and so is the one to the offer.
            EXPECT_EQ(window.isNew(c.offers[i].counter), c.offers[i].taken)
                << c.name << ": asked " << i << " (" << c.offers[i].counter << ")";
            EXPECT_EQ(window.accept(c.offers[i].counter), c.offers[i].taken)
                << c.name << ": offer " << i << " (" << c.offers[i].counter << ")";
        }
    }
}

TEST(ReplayWindow, RestartForgetsTheConnectionBefore) {
    ReplayWindow window;
    for (uint32_t counter = 0; counter < 3000; ++counter) ASSERT_TRUE(window.accept(counter));
    window.restart();
    // A new connection numbers from 0 again; within it repeats are refused as before.
    for (const Offer& offer : std::vector<Offer>{{0, true}, {2999, true}, {0, false}, {1, false}, {2999, false}}) {
        EXPECT_EQ(window.accept(offer.counter), offer.taken) << offer.counter;
    }
}

}  // namespace
