#include "server/http/blocking.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vondrik::http {

namespace asio = boost::asio;

namespace {

// A worker that runs out of jobs keeps looking for a moment before it sleeps: requests come in
// bursts, and waking a sleeping thread for every short storage read costs more than the read.
constexpr auto kSpinTime = std::chrono::microseconds(50);
// More than this many looking at once would only take processor time from the I/O threads.
constexpr int kMaxSpinners = 2;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace

struct BlockingPool::Impl {
    using Job = std::move_only_function<void()>;

    explicit Impl(std::size_t count) {
        threads.reserve(count);
        for (std::size_t i = 0; i < count; ++i) threads.emplace_back([this] { work(); });
    }

    void post(Job job) {
        posted.fetch_add(1, std::memory_order_relaxed);
        bool wake = false;
        {
            std::lock_guard lock(mutex);
            jobs.push_back(std::move(job));
            queued.store(jobs.size(), std::memory_order_relaxed);
            // Each spinning worker takes one job without being woken; a job beyond those would
            // wait behind whatever a spinner took, however slow, while others sleep.
            const auto spinners = static_cast<std::size_t>(spinning.load(std::memory_order_seq_cst));
            wake = sleeping > 0 && jobs.size() > spinners;
        }
        if (wake) ready.notify_one();
    }

    void join() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        ready.notify_all();
        for (auto& t : threads) {
            if (t.joinable()) t.join();
        }
    }

    // Waits briefly for a job to be queued; true when one may be there.
    bool spin_for_job() {
        if (spinning.fetch_add(1, std::memory_order_seq_cst) >= kMaxSpinners) {
            spinning.fetch_sub(1, std::memory_order_seq_cst);
            return false;
        }
        const auto until = std::chrono::steady_clock::now() + kSpinTime;
        bool seen = false;
        for (unsigned i = 1; !seen; ++i) {
            seen = queued.load(std::memory_order_relaxed) > 0;
            if (!seen && i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
            cpu_relax();
        }
        spinning.fetch_sub(1, std::memory_order_seq_cst);
        return seen;
    }

    void work() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex);
                if (jobs.empty() && !stopping) {
                    lock.unlock();
                    spin_for_job();
                    lock.lock();
                }
                while (jobs.empty() && !stopping) {
                    ++sleeping;
                    ready.wait(lock);
                    --sleeping;
                }
                if (jobs.empty()) return;  // stopping, and nothing left to run
                job = std::move(jobs.front());
                jobs.pop_front();
                queued.store(jobs.size(), std::memory_order_relaxed);
            }
            job();
            job = nullptr;
            done.fetch_add(1, std::memory_order_release);
        }
    }

    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Job> jobs;
    std::atomic<std::size_t> queued{0};
    std::atomic<int> spinning{0};
    std::atomic<std::uint64_t> posted{0};
    std::atomic<std::uint64_t> done{0};
    int sleeping = 0;
    bool stopping = false;
    std::vector<std::thread> threads;
};

BlockingPool::BlockingPool(std::size_t threads) : impl_(std::make_unique<Impl>(threads == 0 ? 1 : threads)) {}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::join() { impl_->join(); }

std::uint64_t BlockingPool::jobs_posted() const { return impl_->posted.load(std::memory_order_relaxed); }

std::uint64_t BlockingPool::jobs_done() const { return impl_->done.load(std::memory_order_acquire); }

asio::awaitable<void> BlockingPool::run(std::function<void()> work) {
    auto caller = co_await asio::this_coro::executor;
    // Named and capturing only pointers: g++ 12 destroys closure temporaries of a co_await
    // expression twice, which must stay harmless.
    auto* impl = impl_.get();
    auto* work_ptr = &work;
    auto* caller_ptr = &caller;
    auto initiate = [impl, work_ptr, caller_ptr](auto handler) {
        auto ex = asio::get_associated_executor(handler, *caller_ptr);
        impl->post([work_ptr, handler = std::move(handler), ex]() mutable {
            (*work_ptr)();
            asio::post(ex, std::move(handler));
        });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable);
}

}  // namespace vondrik::http
