#pragma once

// At most five connections, opened when first needed. An operation runs on the calling thread
// with a connection borrowed from the pool: handing it to another thread and waiting for the
// answer would buy no concurrency. A caller that finds every connection busy waits for one, and
// fails rather than waiting beyond the acquire limit. The worker threads only serve reads that
// are split over several connections at once. A thread that makes one call after another (the
// ingestion writer) can keep a connection of its own instead.
//
// Connections are opened for one use (Connection::Use) and never change it: long reads
// (run_long_read and the parts of split reads) are lent one that keeps a file map, everything
// else one without. A borrower takes an idle connection of its use, else opens one while there is
// room. With none of either, a lookup closes the longest idle mapped connection and opens one
// without a map in its place, while a long read takes a connection without a map as it is (closing
// one per request for a fresh map measured slower than reading without one), unless lookups have
// not needed one for longer than the ping limit: that one makes way for a mapped one. So lookups
// under load take connections back for good, and connections they opened in a burst do not keep
// long reads from their maps after it.

#include "core/storage/sqlite/connection.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vondrik::sqlite {

struct PoolLimits {
    std::size_t max_connections = 5;
    std::chrono::milliseconds acquire_timeout{30'000};
    std::chrono::milliseconds idle_timeout{600'000};
    std::chrono::milliseconds max_lifetime{1'800'000};
    // A connection idle for longer than this is pinged before it takes a job.
    std::chrono::milliseconds ping_after_idle{1'000};
    // How long a split read waits for its helpers to open their snapshots before it reads alone;
    // long enough for an idle worker to open its connection.
    std::chrono::milliseconds helper_start_wait{50};
    // For tests that must wait for the pool rather than guess: called, without the pool's lock,
    // with the number of open connections (lent and idle) and of idle ones right after a
    // connection is lent and right after idle ones were closed.
    std::function<void(std::size_t open, std::size_t idle)> observer;
};

class ConnectionPool;

// A connection held by one thread for as long as this object lives: every job the pool is given
// on that thread runs right there on it. Created and destroyed on that thread.
class ThreadConnection {
public:
    ~ThreadConnection();
    ThreadConnection(const ThreadConnection&) = delete;
    ThreadConnection& operator=(const ThreadConnection&) = delete;

    Connection& connection() { return *conn_; }
    const ConnectionSettings& settings() const;

private:
    friend class ConnectionPool;
    ThreadConnection(const ConnectionPool& pool, std::unique_ptr<Connection> conn);

    const ConnectionPool& pool_;
    std::unique_ptr<Connection> conn_;
};

class ConnectionPool {
public:
    // For an in-memory database, opens the connection that keeps it alive; starts the workers.
    static StorageResult<std::unique_ptr<ConnectionPool>> create(ConnectionSettings settings, PoolLimits limits = {});
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // Runs fn(Connection&) on this thread with a pooled connection and returns its result. fn
    // returns a StorageResult; a connection that cannot be opened, or none free within the
    // acquire limit, fails it.
    template <typename F>
    auto run(F&& fn) const -> std::invoke_result_t<F&, Connection&> {
        return run_as(Connection::Use::Lookups, std::forward<F>(fn));
    }

    // As run, on a connection that keeps a file map when one is idle or can be opened: for reads
    // that walk many pages (series reads).
    template <typename F>
    auto run_long_read(F&& fn) const -> std::invoke_result_t<F&, Connection&> {
        return run_as(Connection::Use::LongReads, std::forward<F>(fn));
    }

    template <typename F>
    auto run_as(Connection::Use use, F&& fn) const -> std::invoke_result_t<F&, Connection&> {
        if (Connection* own = held_by_this_thread()) {
            try {
                return fn(*own);
            } catch (const std::exception& e) {
                return std::unexpected<StorageError>(StorageError::database(e.what()));
            }
        }
        auto borrowed = borrow(use);
        if (!borrowed) return std::unexpected<StorageError>(std::move(borrowed.error()));
        Lease lease(*this, std::move(*borrowed), use);
        try {
            return fn(lease.conn());
        } catch (const std::exception& e) {
            // The connection goes back; whatever failed was inside the operation.
            return std::unexpected<StorageError>(StorageError::database(e.what()));
        }
    }

    // Opens a connection for the calling thread alone (see ThreadConnection); one per thread.
    StorageResult<std::unique_ptr<ThreadConnection>> hold_for_this_thread() const;

    const ConnectionSettings& settings() const { return settings_; }

    // Connections that workers could take at once: how many parts a read can have besides its
    // caller's own without waiting.
    std::size_t idle_workers() const;

    // Runs part(i, conn) for every i below `parts` at the same time, each inside its own read
    // transaction: part 0 on this thread with `own`, the caller's connection, which keeps its file
    // map and spares the pool one, every other part on another pooled connection. Once all of them
    // have begun, and before any part runs, `agreed()` (called on this thread, inside own's
    // transaction) says whether they read the snapshot the caller wants; a commit between the first
    // begin and the last would split them. When it answers false, or the workers do not all begin
    // within a short wait, no part runs and the answer is false: the caller then reads on its own.
    // A part that throws fails the call.
    template <typename Part, typename Agreed>
    StorageResult<bool> run_in_read_transactions(Connection& own, std::size_t parts, Part& part, Agreed& agreed) const {
        return run_group(own, parts, &invoke_part<Part>, &part, &invoke_agreed<Agreed>, &agreed);
    }

private:
    friend class ThreadConnection;
    Connection* held_by_this_thread() const;

    struct Group;
    struct Helper;
    using PartFn = void (*)(void* ctx, std::size_t part, Connection& conn);
    using AgreedFn = bool (*)(void* ctx);

    template <typename Part>
    static void invoke_part(void* ctx, std::size_t i, Connection& conn) {
        (*static_cast<Part*>(ctx))(i, conn);
    }

    template <typename Agreed>
    static bool invoke_agreed(void* ctx) {
        return (*static_cast<Agreed*>(ctx))();
    }

    StorageResult<bool> run_group(Connection& own, std::size_t parts, PartFn part, void* part_ctx, AgreedFn agreed,
                                  void* agreed_ctx) const;
    static void run_helper(void* ctx, Connection* conn, const StorageError* failure);
    static void run_part(Group& group, std::size_t part, Connection& conn);

    // Work for a worker thread: one part of a split read.
    struct Job {
        void (*invoke)(void* ctx, Connection* conn, const StorageError* failure);
        void* ctx;
        enum class State { Queued, Running, Done } state = State::Queued;
        std::condition_variable done;
    };

    struct Idle {
        std::unique_ptr<Connection> conn;
        Connection::Clock::time_point last_used;
        // When it last served a job of its own use; lent to the other use, it keeps this.
        Connection::Clock::time_point served_own;
    };

    // A borrowed connection, given back when the lease ends.
    struct Lease {
        Lease(const ConnectionPool& pool, Idle l, Connection::Use u) : pool(pool), lent(std::move(l)), use(u) {}
        ~Lease() { pool.give_back(std::move(lent), use); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Connection& conn() { return *lent.conn; }
        const ConnectionPool& pool;
        Idle lent;
        Connection::Use use;
    };

    ConnectionPool(ConnectionSettings settings, PoolLimits limits);
    // Waits up to the acquire limit for an idle connection or room to open one.
    StorageResult<Idle> borrow(Connection::Use use) const;
    // With the lock held: an idle connection or room for a new one.
    bool can_lend_locked() const { return !idle_.empty() || open_ < limits_.max_connections; }
    // Called with the lock held, returns with it released: the connection to use, an idle one of
    // that use still fit for use or a freshly opened one.
    StorageResult<Idle> take_locked(std::unique_lock<std::mutex>& lock, Connection::Use use) const;
    void give_back(Idle lent, Connection::Use lent_for) const;
    // Takes the connections idle for longer than the limit out of the pool, to be closed once
    // the lock is released.
    std::vector<Idle> expire_idle_locked(Connection::Clock::time_point now) const;
    // Closes what expire_idle_locked took out; called without the lock.
    void close_expired(std::vector<Idle>& expired) const;
    void observe(std::size_t open, std::size_t idle) const {
        if (limits_.observer) limits_.observer(open, idle);
    }
    void worker_loop();

    ConnectionSettings settings_;
    PoolLimits limits_;
    std::unique_ptr<Connection> keeper_;  // only for in-memory databases
    mutable std::mutex mutex_;
    mutable std::condition_variable work_;      // workers: a job and a connection for it
    mutable std::condition_variable returned_;  // borrowers: a connection came back
    mutable std::deque<Job*> queue_;
    mutable std::vector<Idle> idle_;  // most recently used last
    mutable std::size_t open_ = 0;    // idle and lent connections together
    mutable std::size_t busy_workers_ = 0;
    mutable std::size_t idle_watchers_ = 0;  // workers waiting for the idle limit
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace vondrik::sqlite
