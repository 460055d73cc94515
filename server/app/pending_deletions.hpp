#pragma once

// Deletions whose rows are not all gone: cut off by a crash (the ids left reserved at start-up)
// or by a failed step. A thread of their own finishes them in the storage's short steps, one id
// after another, so that no request does that work and other writers get the lock between steps.
// Until an id is done, ingest for it and a run created under it are refused with a retry.

#include "core/storage/storage.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace vondrik {

class PendingDeletions {
public:
    // For tests: called on the deleting thread after each try of an id, with its outcome (a failed
    // one is queued again).
    using Hook = std::function<void(const std::string& run_id, const StorageResult<Storage::DeletionEnd>& outcome)>;

    // A failed try of an id is made again after `retry_after`.
    explicit PendingDeletions(StorageHandle storage, Hook finished = {},
                              std::chrono::milliseconds retry_after = std::chrono::seconds(5));
    // Stops between two steps and waits for the thread: what is left stays reserved for the
    // next start.
    ~PendingDeletions();

    PendingDeletions(const PendingDeletions&) = delete;
    PendingDeletions& operator=(const PendingDeletions&) = delete;

    // Queues the id unless it is queued already. One being finished is queued again: it may
    // have been deleted once more since its try began.
    void add(const std::string& run_id);
    // Every id the storage holds reserved; the storage failure of the listing, if any.
    StorageResult<std::size_t> add_reserved();

private:
    void run(std::stop_token stop);

    StorageHandle storage_;
    Hook finished_;
    std::chrono::milliseconds retry_after_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::string> queue_;
    std::set<std::string, std::less<>> queued_;
    std::jthread thread_;  // last: it uses the members above
};

}  // namespace vondrik
