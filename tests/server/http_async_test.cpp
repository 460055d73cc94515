#include "server/http/async_mutex.hpp"
#include "server/http/blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vondrik::http {
namespace {

namespace asio = boost::asio;

TEST(AsyncMutex, HoldersNeverOverlapAcrossSuspensions) {
    asio::io_context io(4);
    BlockingPool pool(4);
    Mutexed<int> counter(0);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    auto worker = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 50; ++i) {
            auto guard = co_await counter.lock();
            if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
            // Hold the lock across a hop to the blocking pool and back.
            co_await run_blocking(pool, [&] { std::this_thread::yield(); });
            ++*guard;
            inside.fetch_sub(1);
        }
    };
    for (int i = 0; i < 8; ++i) asio::co_spawn(asio::make_strand(io), worker(), asio::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter.unsynchronized(), 400);
}

TEST(RunBlocking, GivesResultsRethrowsAndResumesOnTheCallersExecutor) {
    asio::io_context io;
    BlockingPool pool(2);
    auto guard = asio::make_work_guard(io);
    const auto io_thread = std::this_thread::get_id();
    int value = 0;
    bool rethrown = false;
    bool same_thread = false;
    auto task = [&]() -> asio::awaitable<void> {
        value = co_await run_blocking(pool, [&] { return 41 + 1; });
        try {
            co_await run_blocking(pool, [&]() -> int { throw std::runtime_error("disk on fire"); });
        } catch (const std::runtime_error& e) {
            rethrown = std::string(e.what()) == "disk on fire";
        }
        same_thread = std::this_thread::get_id() == io_thread;
        guard.reset();
    };
    asio::co_spawn(io, task(), asio::detached);
    io.run();
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(rethrown);
    EXPECT_TRUE(same_thread);
}

// Bursts with pauses between them, so that workers alternate between looking for work and
// sleeping: every hop must come back, whichever state the workers are in when it is posted.
TEST(RunBlocking, EveryHopReturnsWhetherWorkersSpinOrSleep) {
    asio::io_context io(4);
    BlockingPool pool(3);
    std::atomic<int> ran{0};
    std::atomic<int> resumed{0};
    auto worker = [&](int seed) -> asio::awaitable<void> {
        for (int i = 0; i < 200; ++i) {
            co_await run_blocking(pool, [&] { ran.fetch_add(1); });
            resumed.fetch_add(1);
            if ((i + seed) % 25 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    for (int i = 0; i < 16; ++i) asio::co_spawn(asio::make_strand(io), worker(i), asio::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ran.load(), 16 * 200);
    EXPECT_EQ(resumed.load(), 16 * 200);
}

// A burst posted right after a lone job: the worker that ran it is still looking for work and
// takes the burst's first job, which holds it; the short ones must go to the sleeping workers
// instead of queueing behind it. The held job waits (bounded) for every short one.
TEST(BlockingPool, ShortJobsNeverWaitBehindAHeldOneWhileWorkersAreFree) {
    constexpr int kShort = 3;
    BlockingPool pool(kShort + 1);
    asio::io_context io;
    for (int round = 0; round < 1000; ++round) {
        std::atomic<int> left{kShort};
        std::promise<void> shorts_done;
        auto shorts_future = shorts_done.get_future();
        bool shorts_first = false;
        // The lone job, so that one worker is spinning when the burst comes.
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await run_blocking(pool, [] {}); }, asio::detached);
        io.run();
        io.restart();
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            co_await run_blocking(pool, [&] {
                shorts_first = shorts_future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
            });
        }, asio::detached);
        for (int i = 0; i < kShort; ++i) {
            asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                co_await run_blocking(pool, [&] {
                    if (left.fetch_sub(1) == 1) shorts_done.set_value();
                });
            }, asio::detached);
        }
        io.run();
        io.restart();
        ASSERT_TRUE(shorts_first) << "round " << round;
    }
}

TEST(BlockingPool, JoinFinishesQueuedWorkFirst) {
    asio::io_context io;
    std::atomic<int> ran{0};
    {
        BlockingPool pool(1);
        for (int i = 0; i < 20; ++i) {
            asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                co_await run_blocking(pool, [&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    ran.fetch_add(1);
                });
            }, asio::detached);
        }
        io.poll();  // every job is queued now
        pool.join();
        EXPECT_EQ(ran.load(), 20);
    }
    io.run();  // the resumptions the pool posted
}

}  // namespace
}  // namespace vondrik::http
