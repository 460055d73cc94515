#pragma once

// At most five connections, each owned by one worker thread and opened when that worker first
// needs it. Operations are queued first-in-first-out; the calling thread waits for its job. A job
// that no worker takes within the acquire limit fails rather than waiting for ever.

#include "core/storage/sqlite/connection.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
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
};

class ConnectionPool {
public:
    // For an in-memory database, opens the connection that keeps it alive; starts the workers.
    static StorageResult<std::unique_ptr<ConnectionPool>> create(ConnectionSettings settings, PoolLimits limits = {});
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // Runs fn(Connection&) on a pooled connection and returns its result. fn returns a
    // StorageResult; a connection that cannot be opened or a job not started in time fails it.
    template <typename F>
    auto run(F&& fn) const -> std::invoke_result_t<F&, Connection&> {
        using Result = std::invoke_result_t<F&, Connection&>;
        std::optional<Result> result;
        auto body = [&](Connection* conn, const StorageError* failure) {
            if (conn != nullptr) {
                try {
                    result.emplace(fn(*conn));
                } catch (const std::exception& e) {
                    // A worker must survive whatever an operation throws (allocation, mostly).
                    result.emplace(std::unexpected<StorageError>(StorageError::database(e.what())));
                }
            } else {
                result.emplace(std::unexpected<StorageError>(*failure));
            }
        };
        Job job{&invoke<decltype(body)>, &body};
        if (auto failure = submit_and_wait(job)) return std::unexpected<StorageError>(std::move(*failure));
        return std::move(*result);
    }

    // Workers not running a job at this moment: how far a read can be split without waiting.
    std::size_t idle_workers() const;

    // Runs part(i, conn) for every i below `parts` at the same time, each on another pooled
    // connection inside its own read transaction. Once all of them have begun, and before any part
    // runs, `agreed()` (called on this thread) says whether they read the snapshot the caller
    // wants; a commit between the first begin and the last would split them. When it answers false,
    // or the workers do not all begin within a short wait, no part runs and the answer is false:
    // the caller then reads on its own. A part that throws fails the call.
    template <typename Part, typename Agreed>
    StorageResult<bool> run_in_read_transactions(std::size_t parts, Part& part, Agreed& agreed) const {
        return run_group(parts, &invoke_part<Part>, &part, &invoke_agreed<Agreed>, &agreed);
    }

private:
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

    StorageResult<bool> run_group(std::size_t parts, PartFn part, void* part_ctx, AgreedFn agreed,
                                  void* agreed_ctx) const;
    static void run_helper(void* ctx, Connection* conn, const StorageError* failure);

    struct Job {
        void (*invoke)(void* ctx, Connection* conn, const StorageError* failure);
        void* ctx;
        enum class State { Queued, Running, Done } state = State::Queued;
        std::condition_variable done;
    };

    template <typename Body>
    static void invoke(void* ctx, Connection* conn, const StorageError* failure) {
        (*static_cast<Body*>(ctx))(conn, failure);
    }

    ConnectionPool(ConnectionSettings settings, PoolLimits limits);
    // Empty when the job ran; the failure when it timed out in the queue.
    std::optional<StorageError> submit_and_wait(Job& job) const;
    void worker_loop();

    ConnectionSettings settings_;
    PoolLimits limits_;
    std::unique_ptr<Connection> keeper_;  // only for in-memory databases
    mutable std::mutex mutex_;
    mutable std::condition_variable work_;
    mutable std::deque<Job*> queue_;
    mutable std::size_t running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace vondrik::sqlite
