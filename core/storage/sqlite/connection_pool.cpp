#include "core/storage/sqlite/connection_pool.hpp"

#include "core/storage/sqlite/transaction.hpp"

#include <algorithm>
#include <memory>

namespace vondrik::sqlite {

namespace {

// The connection the current thread holds, and of which pool.
struct Held {
    const ConnectionPool* pool = nullptr;
    Connection* conn = nullptr;
};
thread_local Held t_held;

}  // namespace

ThreadConnection::ThreadConnection(const ConnectionPool& pool, std::unique_ptr<Connection> conn)
    : pool_(pool), conn_(std::move(conn)) {
    t_held = Held{&pool_, conn_.get()};
}

ThreadConnection::~ThreadConnection() {
    if (t_held.conn == conn_.get()) t_held = Held{};
}

const ConnectionSettings& ThreadConnection::settings() const { return pool_.settings(); }

StorageResult<std::unique_ptr<ThreadConnection>> ConnectionPool::hold_for_this_thread() const {
    if (t_held.conn != nullptr) return storage_failure(StorageError::database("this thread already holds a connection"));
    auto conn = Connection::open(settings_);
    if (!conn) return storage_failure(conn.error());
    return std::unique_ptr<ThreadConnection>(new ThreadConnection(*this, std::move(*conn)));
}

Connection* ConnectionPool::held_by_this_thread() const { return t_held.pool == this ? t_held.conn : nullptr; }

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
    idle_.clear();
    keeper_.reset();
}

StorageResult<ConnectionPool::Idle> ConnectionPool::borrow(Connection::Use use) const {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + limits_.acquire_timeout;
    if (!returned_.wait_until(lock, deadline, [&] { return can_lend_locked(); }))
        return storage_failure(StorageError::database("pool timed out while waiting for an open connection"));
    return take_locked(lock, use);
}

StorageResult<ConnectionPool::Idle> ConnectionPool::take_locked(std::unique_lock<std::mutex>& lock,
                                                                Connection::Use use) const {
    Idle taken;
    bool other_use = false;
    const auto now = Connection::Clock::now();
    auto same = std::find_if(idle_.rbegin(), idle_.rend(), [&](const Idle& i) { return i.conn->use() == use; });
    if (same != idle_.rend()) {
        taken = std::move(*same);
        idle_.erase(std::next(same).base());
    } else if (open_ < limits_.max_connections) {
        ++open_;
    } else if (use == Connection::Use::Lookups) {
        // Every idle connection keeps a map, which a lookup would drop and map again whenever
        // the file changed since its last read: the longest idle one is closed below and a
        // connection without a map opened in its place, for good.
        taken = std::move(idle_.front());
        idle_.erase(idle_.begin());
        other_use = true;
    } else if (auto stale = std::min_element(idle_.begin(), idle_.end(),
                                             [](const Idle& a, const Idle& b) { return a.served_own < b.served_own; });
               now - stale->served_own >= limits_.ping_after_idle) {
        // Lookups have not needed this one for a while, however often long reads took it: one
        // with a map takes its place.
        taken = std::move(*stale);
        idle_.erase(stale);
        other_use = true;
    } else {
        // A long read takes a connection without a map as it is (see connection_pool.hpp).
        taken = std::move(idle_.back());
        idle_.pop_back();
    }
    const std::size_t open = open_;
    const std::size_t idle = idle_.size();
    lock.unlock();
    observe(open, idle);

    if (other_use) taken.conn.reset();
    if (taken.conn && (now - taken.conn->opened_at() >= limits_.max_lifetime ||
                       (now - taken.last_used >= limits_.ping_after_idle && !taken.conn->ping()))) {
        taken.conn.reset();
    }
    if (!taken.conn) {
        auto opened = Connection::open(settings_, use);
        if (!opened) {
            {
                std::lock_guard relock(mutex_);
                --open_;
            }
            returned_.notify_one();
            work_.notify_one();
            return storage_failure(opened.error());
        }
        taken.conn = std::move(*opened);
        taken.served_own = now;
    }
    return taken;
}

void ConnectionPool::give_back(Idle lent, Connection::Use lent_for) const {
    std::vector<Idle> expired;
    bool wake_worker = false;
    {
        std::lock_guard lock(mutex_);
        const auto now = Connection::Clock::now();
        lent.last_used = now;
        if (lent.conn->use() == lent_for) lent.served_own = now;
        idle_.push_back(std::move(lent));
        expired = expire_idle_locked(now);
        // A worker is needed for a queued split read, or to watch the idle limit when none does;
        // waking one for every returned connection would cost each storage call two context
        // switches.
        wake_worker = !queue_.empty() || idle_watchers_ == 0;
    }
    returned_.notify_one();
    if (wake_worker) work_.notify_one();
    close_expired(expired);
}

void ConnectionPool::close_expired(std::vector<Idle>& expired) const {
    if (expired.empty()) return;
    expired.clear();
    if (!limits_.observer) return;
    std::size_t open = 0;
    std::size_t idle = 0;
    {
        std::lock_guard lock(mutex_);
        open = open_;
        idle = idle_.size();
    }
    observe(open, idle);
}

std::vector<ConnectionPool::Idle> ConnectionPool::expire_idle_locked(Connection::Clock::time_point now) const {
    std::vector<Idle> expired;
    while (!idle_.empty() && now - idle_.front().last_used >= limits_.idle_timeout) {
        expired.push_back(std::move(idle_.front()));
        idle_.erase(idle_.begin());
        --open_;
    }
    return expired;
}

void ConnectionPool::worker_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!queue_.empty() && can_lend_locked()) {
            Job* job = queue_.front();
            queue_.pop_front();
            job->state = Job::State::Running;
            ++busy_workers_;
            // Parts of a split read are long reads.
            auto lent = take_locked(lock, Connection::Use::LongReads);
            if (lent) {
                job->invoke(job->ctx, lent->conn.get(), nullptr);
                give_back(std::move(*lent), Connection::Use::LongReads);
            } else {
                job->invoke(job->ctx, nullptr, &lent.error());
            }
            lock.lock();
            --busy_workers_;
            job->state = Job::State::Done;
            job->done.notify_one();
            continue;
        }
        if (stopping_) return;
        if (idle_.empty()) {
            work_.wait(lock);
        } else {
            // Wake when the longest idle connection reaches the idle limit, to close it.
            ++idle_watchers_;
            work_.wait_until(lock, idle_.front().last_used + limits_.idle_timeout);
            --idle_watchers_;
            auto expired = expire_idle_locked(Connection::Clock::now());
            if (!expired.empty()) {
                lock.unlock();
                close_expired(expired);
                lock.lock();
            }
        }
    }
}

std::size_t ConnectionPool::idle_workers() const {
    std::lock_guard lock(mutex_);
    const std::size_t free_connections = idle_.size() + (limits_.max_connections - std::min(open_, limits_.max_connections));
    return std::min(workers_.size() - busy_workers_, free_connections);
}

namespace {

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

namespace {

// A read transaction on `conn` whose snapshot has begun, or none when either failed.
std::optional<Transaction> begin_snapshot(Connection& conn) {
    auto tx = Transaction::begin_read(conn);
    if (!tx) return std::nullopt;
    auto first = conn.prepare(kTakeSnapshot);
    if (!first || !first->step().has_value()) return std::nullopt;
    return std::move(*tx);
}

}  // namespace

// Runs one part, recording what it throws: the others must still be waited for.
void ConnectionPool::run_part(Group& group, std::size_t part, Connection& conn) {
    try {
        group.part(group.ctx, part, conn);
    } catch (const std::exception& e) {
        std::lock_guard lock(group.mutex);
        if (!group.threw) group.thrown = e.what();
        group.threw = true;
    }
}

// Begins a read transaction, reports in, and runs its part once the caller opens the gate.
void ConnectionPool::run_helper(void* ctx, Connection* conn, const StorageError*) {
    const auto& helper = *static_cast<Helper*>(ctx);
    auto& group = *helper.group;
    std::optional<Transaction> snapshot = conn != nullptr ? begin_snapshot(*conn) : std::optional<Transaction>{};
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
    run_part(group, helper.part, *conn);
}

StorageResult<bool> ConnectionPool::run_group(Connection& own, std::size_t parts, PartFn part, void* part_ctx,
                                              AgreedFn agreed, void* agreed_ctx) const {
    if (parts == 0) return false;
    Group group{.part = part, .ctx = part_ctx};
    // Part 0 is the caller's; the others go to workers.
    const std::size_t helped = parts - 1;
    std::vector<Helper> helpers(helped);
    auto jobs = std::make_unique<Job[]>(helped);
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < helped; ++i) {
            helpers[i] = Helper{&group, i + 1};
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
        group.changed.wait_for(lock, limits_.helper_start_wait, [&] { return group.ready == helped || group.failed; });
        all_ready = group.ready == helped;
    }
    if (!all_ready) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < helped; ++i) {
            if (jobs[i].state != Job::State::Queued) continue;
            queue_.erase(std::find(queue_.begin(), queue_.end(), &jobs[i]));
            jobs[i].state = Job::State::Done;
        }
    }
    // The caller's snapshot begins last, so a check made in it that nothing was committed since
    // the snapshot the caller wants covers every helper's begin too.
    std::optional<Transaction> own_snapshot = all_ready ? begin_snapshot(own) : std::optional<Transaction>{};
    bool go = false;
    try {
        go = own_snapshot && agreed(agreed_ctx);
    } catch (const std::exception&) {
        // Helpers wait at the gate: they are turned back, and the caller reads on its own.
    }
    {
        std::lock_guard lock(group.mutex);
        group.gate = go ? Group::Gate::Go : Group::Gate::Abort;
    }
    group.changed.notify_all();
    if (go) run_part(group, 0, own);
    {
        std::unique_lock lock(mutex_);
        for (std::size_t i = 0; i < helped; ++i) {
            jobs[i].done.wait(lock, [&] { return jobs[i].state == Job::State::Done; });
        }
    }
    own_snapshot.reset();
    if (group.threw) return storage_failure(StorageError::database(group.thrown));
    return go;
}

}  // namespace vondrik::sqlite
