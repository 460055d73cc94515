#pragma once

// A stall clock for IngestQueue that moves only when the test moves it, so that how long a wait
// for the writer lasts is the test's to say, not the machine's.

#include "core/ingest/ingest_queue.hpp"

#include <atomic>
#include <chrono>
#include <memory>

namespace vondrik::testing {

class ManualClock {
public:
    // For IngestQueue::set_stall_clock; it reads this clock even after the clock is gone.
    IngestQueue::StallClock reader() const {
        return [now = now_] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now->load())); };
    }
    void advance(std::chrono::nanoseconds by) { now_->fetch_add(by.count()); }

private:
    std::shared_ptr<std::atomic<std::int64_t>> now_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

// Asks `queue` about each of its first `waits` waits for settled batches (numbered from 1 in the
// order they began), as each wait's own check would once its time is over: right after the test
// moved the clock, rather than whenever the machine comes to it.
inline void check_stalls(IngestQueue& queue, std::uint64_t waits) {
    for (std::uint64_t id = 1; id <= waits; ++id) queue.check_stall(id);
}

}  // namespace vondrik::testing
