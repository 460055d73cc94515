#include "core/run_manager/run_manager.hpp"

#include "core/log/logger.hpp"
#include "core/util/clock.hpp"

#include <functional>
#include <optional>

namespace vondrik {
namespace {

bool timed_out(const std::optional<double>& heartbeat_at, double now, double timeout_secs) {
    return heartbeat_at.has_value() && now - *heartbeat_at > timeout_secs;
}

}  // namespace

RunManager::RunManager(StorageHandle storage, std::chrono::duration<double> timeout)
    : RunManager(std::move(storage), timeout, &now_ts) {}

RunManager::RunManager(StorageHandle storage, std::chrono::duration<double> timeout, Clock clock)
    : storage_(std::move(storage)), timeout_secs_(timeout.count()), clock_(std::move(clock)) {}

std::mutex& RunManager::lock_for(const std::string& run_id) const {
    return run_locks_[std::hash<std::string>{}(run_id) % run_locks_.size()];
}

StorageResult<void> RunManager::transition(const std::string& run_id, RunState target) const {
    const std::lock_guard lock(lock_for(run_id));
    auto moved = storage_->set_run_state(run_id, {.state = std::string(run_state_name(target)), .keep_final = true});
    if (!moved) return storage_failure(std::move(moved.error()));
    return {};
}

StorageResult<void> RunManager::heartbeat(const std::string& run_id) const {
    const std::lock_guard lock(lock_for(run_id));
    return storage_->heartbeat(run_id, clock_());
}

StorageResult<std::uint64_t> RunManager::check_timeouts() const {
    std::uint64_t count = 0;
    std::optional<std::string> after;
    for (;;) {
        // A page of ids and heartbeats at a time, after the last id seen: a run crashed meanwhile
        // leaves the running runs without moving the others past the next page's start.
        auto listed = storage_->list_running_heartbeats(after, kSweepPageRuns);
        if (!listed) return storage_failure(std::move(listed.error()));
        if (listed->empty()) return count;
        const double now = clock_();
        for (const RunHeartbeat& candidate : *listed) {
            if (!timed_out(candidate.heartbeat_at, now, timeout_secs_)) continue;

            // The listing may be stale by now: a finish or a heartbeat can have landed since, or
            // the run gone. The store decides in the one step that writes.
            const std::lock_guard lock(lock_for(candidate.run_id));
            const RunStateChange crash{.state = std::string(run_state_name(RunState::Crashed)),
                                       .stale = RunStateChange::StaleHeartbeat{now, timeout_secs_}};
            auto crashed = storage_->set_run_state(candidate.run_id, crash);
            if (!crashed && crashed.error().kind() == StorageError::Kind::NotFound) continue;
            if (!crashed) return storage_failure(std::move(crashed.error()));
            if (!*crashed) continue;
            log::warn(kRunManagerLogTarget, "run marked crashed: heartbeat timeout", {{"run_id", candidate.run_id}});
            ++count;
        }
        if (listed->size() < kSweepPageRuns) return count;
        after = std::move(listed->back().run_id);
    }
}

}  // namespace vondrik
