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
    auto found = storage_->get_run(run_id);
    if (!found) return storage_failure(std::move(found.error()));
    if (!found->has_value()) return {};
    RunMeta run = std::move(**found);
    if (is_final(run_state_from_stored(run.state))) return {};
    run.state = std::string(run_state_name(target));
    return storage_->upsert_run(run);
}

StorageResult<void> RunManager::heartbeat(const std::string& run_id) const {
    const std::lock_guard lock(lock_for(run_id));
    return storage_->heartbeat(run_id, clock_());
}

StorageResult<std::uint64_t> RunManager::check_timeouts() const {
    RunFilter filter;
    filter.state = std::string(run_state_name(RunState::Running));
    filter.limit = kNoLimit;
    auto listed = storage_->list_runs(filter);
    if (!listed) return storage_failure(std::move(listed.error()));
    const double now = clock_();

    std::uint64_t count = 0;
    for (const RunMeta& candidate : *listed) {
        if (!timed_out(candidate.heartbeat_at, now, timeout_secs_)) continue;

        // The listing may be stale by now: a finish or a heartbeat can have landed since.
        const std::lock_guard lock(lock_for(candidate.run_id));
        auto fresh = storage_->get_run(candidate.run_id);
        if (!fresh) return storage_failure(std::move(fresh.error()));
        if (!fresh->has_value()) continue;
        RunMeta run = std::move(**fresh);
        if (run.state != run_state_name(RunState::Running)) continue;
        if (!timed_out(run.heartbeat_at, now, timeout_secs_)) continue;

        log::warn(kRunManagerLogTarget, "run marked crashed: heartbeat timeout", {{"run_id", run.run_id}});
        run.state = std::string(run_state_name(RunState::Crashed));
        auto stored = storage_->upsert_run(run);
        if (!stored) return storage_failure(std::move(stored.error()));
        ++count;
    }
    return count;
}

}  // namespace vondrik
