#include "core/storage/sqlite/connection_pool.hpp"

#include "core/storage/sqlite/transaction.hpp"

#include <algorithm>
#include <memory>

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
        ++running_;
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
        --running_;
        job->state = Job::State::Done;
        job->done.notify_one();
    }
}

std::size_t ConnectionPool::idle_workers() const {
    std::lock_guard lock(mutex_);
    return workers_.size() - running_;
}

namespace {

// Long enough for an idle worker to open its connection.
constexpr std::chrono::milliseconds kHelperStartWait{50};

// Any read of the file begins the transaction's snapshot; BEGIN alone does not.
constexpr std::string_view kTakeSnapshot = "SELECT 1 FROM sqlite_schema LIMIT 1";

}  // namespace

struct ConnectionPool::Group {
    enum class Gate { Closed, Go, Abort };

    PartFn part;
    void* ctx;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t ready = 0;
    bool failed = false;
    bool threw = false;
    std::string thrown;
    Gate gate = Gate::Closed;
};

struct ConnectionPool::Helper {
    Group* group;
    std::size_t part;
};

// Begins a read transaction, reports in, and runs its part once the caller opens the gate.
void ConnectionPool::run_helper(void* ctx, Connection* conn, const StorageError*) {
    const auto& helper = *static_cast<Helper*>(ctx);
    auto& group = *helper.group;
    std::optional<Transaction> snapshot;
    if (conn != nullptr) {
        if (auto tx = Transaction::begin_read(*conn)) {
            auto first = conn->prepare(kTakeSnapshot);
            if (first && first->step().has_value()) snapshot.emplace(std::move(*tx));
        }
    }
    {
        std::unique_lock lock(group.mutex);
        if (snapshot) {
            ++group.ready;
        } else {
            group.failed = true;
        }
        group.changed.notify_all();
        if (!snapshot) return;
        group.changed.wait(lock, [&] { return group.gate != Group::Gate::Closed; });
        if (group.gate == Group::Gate::Abort) return;
    }
    try {
        group.part(group.ctx, helper.part, *conn);
    } catch (const std::exception& e) {
        std::lock_guard lock(group.mutex);
        if (!group.threw) group.thrown = e.what();
        group.threw = true;
    }
}

StorageResult<bool> ConnectionPool::run_group(std::size_t parts, PartFn part, void* part_ctx, AgreedFn agreed,
                                              void* agreed_ctx) const {
    Group group{.part = part, .ctx = part_ctx};
    std::vector<Helper> helpers(parts);
    auto jobs = std::make_unique<Job[]>(parts);
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < parts; ++i) {
            helpers[i] = Helper{&group, i};
            jobs[i].invoke = &run_helper;
            jobs[i].ctx = &helpers[i];
            // Ahead of queued work: the sooner they all begin, the less can commit in between.
            queue_.push_front(&jobs[i]);
        }
    }
    work_.notify_all();

    bool all_ready = false;
    {
        std::unique_lock lock(group.mutex);
        group.changed.wait_for(lock, kHelperStartWait, [&] { return group.ready == parts || group.failed; });
        all_ready = group.ready == parts;
    }
    if (!all_ready) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < parts; ++i) {
            if (jobs[i].state != Job::State::Queued) continue;
            queue_.erase(std::find(queue_.begin(), queue_.end(), &jobs[i]));
            jobs[i].state = Job::State::Done;
        }
    }
    bool go = false;
    try {
        go = all_ready && agreed(agreed_ctx);
    } catch (const std::exception&) {
        // Helpers wait at the gate: they are turned back, and the caller reads on its own.
    }
    {
        std::lock_guard lock(group.mutex);
        group.gate = go ? Group::Gate::Go : Group::Gate::Abort;
    }
    group.changed.notify_all();
    {
        std::unique_lock lock(mutex_);
        for (std::size_t i = 0; i < parts; ++i) {
            jobs[i].done.wait(lock, [&] { return jobs[i].state == Job::State::Done; });
        }
    }
    if (group.threw) return storage_failure(StorageError::database(group.thrown));
    return go;
}

}  // namespace vondrik::sqlite
