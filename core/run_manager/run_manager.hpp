#pragma once

// Run state transitions, heartbeats and the heartbeat time-out rule over a Storage.

#include "core/run_manager/run_state.hpp"
#include "core/storage/storage.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace vondrik {

inline constexpr std::string_view kRunManagerLogTarget = "vondrik_core::run_manager";

// The server's time-out: a running run whose last heartbeat is more than this old crashed.
inline constexpr std::chrono::seconds kDefaultRunTimeout{60};

// How many running runs the heartbeat sweep reads at a time: each only for its id and heartbeat.
inline constexpr std::size_t kSweepPageRuns = 500;

class RunManager {
public:
    // Seconds since the Unix epoch; now_ts outside tests.
    using Clock = std::function<double()>;

    RunManager(StorageHandle storage, std::chrono::duration<double> timeout);
    RunManager(StorageHandle storage, std::chrono::duration<double> timeout, Clock clock);

    RunManager(const RunManager&) = delete;
    RunManager& operator=(const RunManager&) = delete;

    // Moves a run to `target` unless it is in a final state, in one step with finding it:
    // NotFound for an unknown run (one deleted meanwhile too), and nothing is stored.
    StorageResult<void> transition(const std::string& run_id, RunState target) const;

    // Records a heartbeat at the current time; NotFound for an unknown run.
    StorageResult<void> heartbeat(const std::string& run_id) const;

    // Marks every run stored as "running" whose heartbeat is more than the time-out old as
    // crashed and answers how many were marked. Runs that never sent a heartbeat are left
    // alone. Only ids and heartbeats are read, a page at a time, so its cost does not grow with
    // what runs hold. The first failure ends the sweep; the remaining runs wait for the next one.
    StorageResult<std::uint64_t> check_timeouts() const;

    const StorageHandle& storage() const { return storage_; }
    std::chrono::duration<double> timeout() const { return std::chrono::duration<double>(timeout_secs_); }

private:
    // A read followed by a write of a run (a transition, a heartbeat, the sweep's re-check and
    // crash) holds the lock of that run, so a finish and a sweep cannot interleave and turn a
    // just-finished or just-heartbeated run into a crashed one.
    std::mutex& lock_for(const std::string& run_id) const;

    StorageHandle storage_;
    double timeout_secs_;
    Clock clock_;
    mutable std::array<std::mutex, 64> run_locks_;
};

}  // namespace vondrik
