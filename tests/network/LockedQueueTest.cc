/*
 * Two tests drive the queue, first from one thread and then from many at once. The second tags
 * each item with its producer and index, lets consumers drain into separate lists, and checks
 * those lists after all threads have joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "util/LockedQueue.h"

using qavra_network::LockedQueue;

namespace {

TEST(LockedQueue, FirstInFirstOutAndEmptyAfterwards) {
    LockedQueue<const std::string> queue;  // the facade keeps const elements
    std::string out = "untouched";
    EXPECT_FALSE(queue.try_dequeue(out));
    EXPECT_EQ(out, "untouched");
    for (const char* text : {"a", "b", "c"}) EXPECT_TRUE(queue.enqueue(text));
    EXPECT_EQ(queue.size_approx(), 3u);
    std::string seen;
    while (queue.try_dequeue(out)) seen += out;
    EXPECT_EQ(seen, "abc");
    EXPECT_EQ(queue.size_approx(), 0u);
}

// Listener additions and device messages come from any thread; every item arrives once, and each
// producer's items keep their order. Run under ThreadSanitizer this also shows the hand-over is ordered.
TEST(LockedQueue, ManyProducersAndConsumersLoseNothing) {
    constexpr int producers = 4, consumers = 3, perProducer = 5000;
    LockedQueue<std::vector<int>> queue;  // a heap payload, so a torn hand-over would show
    // Sized up front and never resized while the threads run; each consumer appends only to its
    // own list, so no lock is needed.
    std::vector<std::vector<std::vector<int>>> received(consumers);
    std::atomic<int> producing{producers};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i) queue.enqueue({p, i});
            // Follows the last enqueue, so a count of zero means every item is already in the
            // queue.
            --producing;
        });
    for (int c = 0; c < consumers; ++c)
        threads.emplace_back([&, c] {
            std::vector<int> item;
            while (true) {
                // Read before the dequeue attempt. Read after a failed one, it could turn zero
                // just after a last item went in, and the consumer would leave that item behind.
                const bool done = producing == 0;
                if (queue.try_dequeue(item)) {
                    received[c].push_back(item);
                } else if (done) {
                    return;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    for (auto& t : threads) t.join();

    std::vector<std::vector<bool>> seen(producers, std::vector<bool>(perProducer, false));
    for (const auto& mine : received) {
        // Order is checked within one consumer's list, as separate lists do not show how they
        // interleaved. Starting at -1 lets index 0 pass.
        std::vector<int> last(producers, -1);
        for (const auto& item : mine) {
            ASSERT_EQ(item.size(), 2u);
            const int p = item[0], i = item[1];
            ASSERT_TRUE(p >= 0 && p < producers && i >= 0 && i < perProducer);
            EXPECT_FALSE(seen[p][i]) << "delivered twice: " << p << "/" << i;
            seen[p][i] = true;
            EXPECT_GT(i, last[p]) << "out of order for producer " << p;
            last[p] = i;
        }
    }
    for (int p = 0; p < producers; ++p)
        for (int i = 0; i < perProducer; ++i) ASSERT_TRUE(seen[p][i]) << "lost: " << p << "/" << i;
}

}  // namespace
