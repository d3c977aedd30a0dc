// Tasks per second and wake-up latency through the authenticated queue, with tasks that do no I/O, beside
// a bare mutex-and-condition-variable pool of three threads (the floor any such queue can reach).
//
// The throughput figures run the producer and the pool's threads on one core. Spread over cores, each
// hand-over waited on another core waking from idle, which the machine decides rather than the queue:
// five repeats then spread by 16 % and three runs read 0.68, 0.77 and 1.22. On one core a figure is the
// work each task costs the queue, and repeats agree within a few percent even beside other load; the
// ratio is the median of nine repeats. The two pools' repeats run in one shuffled order: one block after
// the other, a slow patch of the machine fell on the bare pool's block alone (its median 15 % below the
// runs around it, the ratio 0.59 where those read 0.46 to 0.48). The wake-up figures are left free to
// cross cores, as that is what they measure.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "http/CurlHttpConnectionFactory.h"
#include "http/QavraHttpConnectionManager.h"
#include "support/MedianReporter.h"

using namespace qavra_network;

namespace {
using Clock = std::chrono::steady_clock;

// Holds the calling thread, and every thread it starts meanwhile, on the first core it may use.
class OnOneCore {
public:
    OnOneCore() {
        if (sched_getaffinity(0, sizeof previous, &previous) != 0) return;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &previous)) continue;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            pinned = sched_setaffinity(0, sizeof one, &one) == 0;
            return;
        }
    }
    ~OnOneCore() {
        if (pinned) sched_setaffinity(0, sizeof previous, &previous);
    }
    OnOneCore(const OnOneCore&) = delete;
    OnOneCore& operator=(const OnOneCore&) = delete;

private:
    cpu_set_t previous{};
    bool pinned = false;
};

// Always holds a valid token, so every task takes the authenticated path without a request.
class ValidTokenManager : public AuthenticationManager {
public:
    bool isAccessTokenInvalidOrExpired() const override { return false; }
    std::string getAccessTokenHeader() const override { return "Authorization: Bearer bench"; }
    std::string getRefreshToken() const override { return {}; }
    std::string getOauth2CredentialsString() const override { return {}; }
    std::string getSessionStaleFromToken() const override { return "sid"; }
    std::string getSubjectFromToken() const override { return "sub"; }
    std::string getOauthClient() const override { return {}; }
    void setLoggedIn(bool) override {}
    bool isLoggedIn() const override { return true; }
    unsigned long long takeRequestId() override { return ++requestIds; }
    NetworkResponse<void> attendToAccessToken(HttpConnection&) override { return {}; }
    void setRequestId(unsigned long long) override {}
    unsigned long long getRequestId() const override { return 0; }
    void setAccessTokenAsExpired() override {}
    bool expireAccessTokenIfCurrent(const std::string&) override { return false; }
    void confirmAccessToken(const std::string&) override {}
    void resetCredentials() override {}
    std::shared_ptr<const NetworkResponse<void>> setCredentials(const std::string&, const std::string&) override {
        return nullptr;
    }
    void setCredentials(const std::string&, const std::string&, const std::string&) override {}
    void setClientCredentials(const std::string&, const std::string&) override {}
    std::shared_ptr<const NetworkResponse<void>> setCredentials(const std::string&, const std::string&,
                                                                const std::string&, const std::string&) override {
        return nullptr;
    }
    std::string getBaseWebUrl() const override { return {}; }
    bool consumeFeatureGateUpdate(std::unordered_set<std::string>&) override { return false; }
    void registerTokenRefreshListener(std::weak_ptr<TokenRefreshListener>) override {}
    void requestProactiveRefresh() override {}

private:
    std::atomic<unsigned long long> requestIds{0};
};

// The reference: three threads over one deque, a mutex and a condition variable, nothing else.
class BarePool {
public:
    BarePool() {
        for (int i = 0; i < 3; ++i) threads.emplace_back([this] { run(); });
    }
    ~BarePool() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        condition.notify_all();
        for (auto& t : threads) t.join();
    }
    std::future<int> push(std::function<int()> f) {
        auto task = std::make_shared<std::packaged_task<int()>>(std::move(f));
        auto future = task->get_future();
        {
            std::lock_guard lock(mutex);
            tasks.emplace_back([task] { (*task)(); });
        }
        condition.notify_one();
        return future;
    }

private:
    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            condition.wait(lock, [&] { return stopping || !tasks.empty(); });
            if (stopping) return;
            auto task = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }
    std::mutex mutex;
    std::condition_variable condition;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    std::vector<std::thread> threads;
};

struct Queue {
    Queue() {
        CurlHttpConnectionFactory::globalInitialize();
        factory->initialize("?", "bench", "bench", nullptr);
    }
    std::shared_ptr<CurlHttpConnectionFactory> factory = std::make_shared<CurlHttpConnectionFactory>();
    std::shared_ptr<QavraHttpConnectionManager> queue = std::make_shared<QavraHttpConnectionManager>(
        factory, "", false, std::make_shared<ValidTokenManager>(), std::make_shared<std::atomic<bool>>(false), 20, 300,
        HttpConnection::SEQUENTIAL, HttpConnectionManager::INITIAL_CONNECTIONS_COUNT, "UTC");
};

const std::function<std::shared_ptr<const NetworkResponse<int>>(HttpConnection&)> NO_IO = [](HttpConnection&) {
    return std::make_shared<const NetworkResponse<int>>(std::make_shared<int>(1));
};

constexpr int BATCH = 1000;

void AuthenticatedQueueThroughput(benchmark::State& state) {
    OnOneCore core;
    Queue q;
    std::vector<std::future<std::shared_ptr<const NetworkResponse<int>>>> futures(BATCH);
    for (auto _ : state) {
        for (auto& f : futures) f = q.queue->pushRequestTask<int>(NO_IO, true, false, false);
        for (auto& f : futures) benchmark::DoNotOptimize(f.get());
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
}

void BarePoolThroughput(benchmark::State& state) {
    OnOneCore core;
    BarePool pool;
    std::vector<std::future<int>> futures(BATCH);
    for (auto _ : state) {
        for (auto& f : futures) f = pool.push([] { return 1; });
        for (auto& f : futures) benchmark::DoNotOptimize(f.get());
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
}

// Time from queueing one task on an idle queue until a worker starts it.
void AuthenticatedQueueWakeUp(benchmark::State& state) {
    Queue q;
    for (auto _ : state) {
        const auto queued = Clock::now();
        auto started = std::make_shared<Clock::time_point>();
        q.queue
            ->pushRequestTask<int>(
                [started](HttpConnection&) {
                    *started = Clock::now();
                    return std::make_shared<const NetworkResponse<int>>(std::make_shared<int>(1));
                },
                true, false, false)
            .get();
        state.SetIterationTime(std::chrono::duration<double>(*started - queued).count());
    }
}

void BarePoolWakeUp(benchmark::State& state) {
    BarePool pool;
    for (auto _ : state) {
        const auto queued = Clock::now();
        Clock::time_point started;
        pool.push([&] {
                started = Clock::now();
                return 1;
            })
            .get();
        state.SetIterationTime(std::chrono::duration<double>(started - queued).count());
    }
}
}  // namespace

BENCHMARK(AuthenticatedQueueThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(9);
BENCHMARK(BarePoolThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(9);
BENCHMARK(AuthenticatedQueueWakeUp)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BarePoolWakeUp)->Unit(benchmark::kMicrosecond)->UseManualTime();

int main(int argc, char** argv) {
    qavra::bench::InitializeInterleaved(argc, argv);
    qavra::bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto throughput = [&](const char* name) {
        const auto* run = reporter.median(name);
        if (!run) return 0.0;
        auto items = run->counters.find("items_per_second");
        return items == run->counters.end() ? 0.0 : static_cast<double>(items->second);
    };
    const double queue = throughput("AuthenticatedQueueThroughput"), bare = throughput("BarePoolThroughput");
    if (queue > 0 && bare > 0)
        std::printf("queue: authenticated queue / bare pool throughput on one core (median of 9) = %.2f\n",
                    queue / bare);
    return 0;
}
