#include "core/storage/sqlite/connection_pool.hpp"

#include <algorithm>

namespace vondrik::sqlite {

StorageResult<std::unique_ptr<ConnectionPool>> ConnectionPool::create(ConnectionSettings settings, PoolLimits limits) {
    std::unique_ptr<ConnectionPool> pool(new ConnectionPool(std::move(settings), limits));
    if (pool->settings_.in_memory) {
        // An in-memory database vanishes with its last connection; this one lives as long as the pool.
        auto keeper = Connection::open(pool->settings_);
        if (!keeper) return storage_failure(keeper.error());
        pool->keeper_ = std::move(*keeper);
    }
    for (std::size_t i = 0; i < pool->limits_.max_connections; ++i) {
        pool->workers_.emplace_back([p = pool.get()] { p->worker_loop(); });
    }
    return pool;
}

ConnectionPool::ConnectionPool(ConnectionSettings settings, PoolLimits limits)
    : settings_(std::move(settings)), limits_(limits) {}

ConnectionPool::~ConnectionPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    for (auto& t : workers_) t.join();
    keeper_.reset();
}

std::optional<StorageError> ConnectionPool::submit_and_wait(Job& job) const {
    std::unique_lock lock(mutex_);
    queue_.push_back(&job);
    work_.notify_one();
    const auto deadline = std::chrono::steady_clock::now() + limits_.acquire_timeout;
    while (job.state == Job::State::Queued) {
        if (job.done.wait_until(lock, deadline) == std::cv_status::timeout && job.state == Job::State::Queued) {
            queue_.erase(std::find(queue_.begin(), queue_.end(), &job));
            return StorageError::database("pool timed out while waiting for an open connection");
        }
    }
    job.done.wait(lock, [&] { return job.state == Job::State::Done; });
    return std::nullopt;
}

void ConnectionPool::worker_loop() {
    using Clock = Connection::Clock;
    std::unique_ptr<Connection> conn;
    auto last_used = Clock::now();

    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty() && !stopping_) {
            if (conn) {
                const auto idle_deadline = last_used + limits_.idle_timeout;
                if (!work_.wait_until(lock, idle_deadline, [&] { return !queue_.empty() || stopping_; })) {
                    conn.reset();  // closed after the idle limit
                    continue;
                }
            } else {
                work_.wait(lock, [&] { return !queue_.empty() || stopping_; });
            }
        }
        if (queue_.empty()) {
            if (stopping_) return;
            continue;
        }
        Job* job = queue_.front();
        queue_.pop_front();
        job->state = Job::State::Running;
        lock.unlock();

        const auto now = Clock::now();
        if (conn && (now - conn->opened_at() >= limits_.max_lifetime ||
                     (now - last_used >= limits_.ping_after_idle && !conn->ping()))) {
            conn.reset();
        }
        std::optional<StorageError> failure;
        if (!conn) {
            auto opened = Connection::open(settings_);
            if (opened) {
                conn = std::move(*opened);
            } else {
                failure = opened.error();
            }
        }
        job->invoke(job->ctx, conn.get(), failure ? &*failure : nullptr);
        last_used = Clock::now();

        lock.lock();
        job->state = Job::State::Done;
        job->done.notify_one();
    }
}

}  // namespace vondrik::sqlite
