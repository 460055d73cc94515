/*
 * A background thread takes run ids off a deduplicated queue and asks storage to finish each
 * deletion, logging every outcome. The thread drops an id from the set as it takes it, so an id
 * added during its own try is queued again. A failed try goes to the back of the queue, and the
 * thread pauses for retry_after before the next id.
 */
#include "server/app/pending_deletions.hpp"

#include "core/log/logger.hpp"
#include "server/log_targets.hpp"

namespace vondrik {

// thread_ is initialised last, so run() starts only after every other member exists.
PendingDeletions::PendingDeletions(StorageHandle storage, Hook finished, std::chrono::milliseconds retry_after)
    : storage_(std::move(storage)), finished_(std::move(finished)), retry_after_(retry_after),
      thread_([this](std::stop_token stop) { run(stop); }) {}

PendingDeletions::~PendingDeletions() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

void PendingDeletions::add(const std::string& run_id) {
    {
        std::lock_guard lock(mutex_);
        // Already queued: nothing is added and no wake-up is needed.
        if (!queued_.insert(run_id).second) return;
        queue_.push_back(run_id);
    }
    wake_.notify_one();
}

StorageResult<std::size_t> PendingDeletions::add_reserved() {
    auto ids = storage_->reserved_ids();
    if (!ids) return storage_failure(std::move(ids.error()));
    for (const auto& id : *ids) add(id);
    if (!ids->empty()) {
        log::info(kServerLog, "finishing run deletions cut off before",
                  {{"count", static_cast<std::uint64_t>(ids->size())}});
    }
    return ids->size();
}

void PendingDeletions::run(std::stop_token stop) {
    for (;;) {
        std::string id;
        {
            std::unique_lock lock(mutex_);
            // Returns false only when a stop is requested while the queue is empty; with ids left,
            // the stop reaches finish_deletion instead.
            if (!wake_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
            id = queue_.front();
            queue_.pop_front();
            // From here an add() queues the id anew, so none is lost while this try runs.
            queued_.erase(id);
        }
        auto outcome = storage_->finish_deletion(id, stop);
        // A stop returns without calling the hook; the id stays reserved for the next start.
        if (stop.stop_requested() || (outcome && *outcome == Storage::DeletionEnd::Stopped)) return;
        if (!outcome) {
            log::warn(kServerLog, "run deletion step failed, trying again later",
                      {{"run_id", log::display(id)}, {"e", log::display(outcome.error().diagnostic())}});
        } else if (*outcome == Storage::DeletionEnd::Finished) {
            log::info(kServerLog, "run deletion finished", {{"run_id", log::display(id)}});
        } else {
            log::info(kServerLog, "run deletion had nothing left to finish", {{"run_id", log::display(id)}});
        }
        if (!outcome) {
            // Behind whatever else waits, after a pause that a stop cuts short.
            add(id);
            std::unique_lock lock(mutex_);
            // The predicate is never true, so only the pause running out or a stop ends this wait;
            // an add() does not.
            wake_.wait_for(lock, stop, retry_after_, [] { return false; });
            if (stop.stop_requested()) return;
        }
        // Reached for a failed try too, once it is queued again and the pause has passed.
        if (finished_) finished_(id, outcome);
    }
}

}  // namespace vondrik
