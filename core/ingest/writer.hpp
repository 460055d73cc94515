#pragma once

// The ingestion writer: the single consumer of the ingest queue. It stores each batch's metric
// and histogram rows (one storage call per kind) and then lets every tap see the batch. A store
// refused for storage's state, not the batch's (another connection holds the database's lock past
// the busy wait, the disk is full or failing, a file turned read-only), is tried again until it
// passes: producers have answered their callers long before. Other failures (the batch's own)
// are logged and never retried.
//
// The writer is synchronous and blocks on the queue. Run it on a thread of its own:
//
//   std::thread([queue, storage, taps = std::move(taps)]() mutable {
//       run_ingestion_writer_with_taps(queue, storage, std::move(taps));
//   }).detach();

#include "core/ingest/envelope.hpp"
#include "core/ingest/ingest_queue.hpp"
#include "core/storage/storage.hpp"
#include "core/taps/batch_tap.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vondrik {

inline constexpr std::string_view kIngestLogTarget = "vondrik_core::ingest";

// Batches already queued when the writer takes one are stored together while the group holds
// fewer values than this, however many batches that takes: a commit and a summary write per
// series are spread over about this many rows, few enough that other writers wait only briefly
// for the write lock. A backend may bound a group by batches too.
inline constexpr std::size_t kMaxGroupValues = 10'000;  // payload entries, about rows

using TapList = std::vector<std::unique_ptr<BatchTap>>;

// A batch that storage has no space for (a full disk, a quota, a file-size limit) is set aside
// unstored, with every later batch of its runs behind it, and the writer goes on with the others:
// a write that a large series cannot make does not hold the small ones of other users. It is
// tried again now and then, and given up (logged as failed) once it has waited this long while
// other batches were stored. While nothing else is stored either, it waits however long it takes.
inline constexpr std::chrono::milliseconds kAsideLimit = std::chrono::seconds(30);

// The writer's per-batch work, without the queue.
class IngestionWriter {
public:
    IngestionWriter(StorageHandle storage, TapList taps);

    // Stores the batch's rows (metrics first, then histograms, each only when there are any),
    // then runs every tap in order. Never fails: each failure is logged and the rest goes on.
    void process(const EnvelopeBatch& batch);

    // Batches taken from the queue together, in queue order: their rows are stored in one group
    // of `session` (made on this thread), then each batch is logged and shown to the taps as
    // process() would. A call that fails inside the group undoes only its own rows or, on a
    // backend where it ends the group (SQLite), the whole group; when the group as a whole fails,
    // every batch is stored again on its own, so the rows kept and the events logged are always
    // those of one transaction per call.
    void process_group(std::span<const EnvelopeBatch> batches, WriteSession& session);

    // Metric rows stored so far.
    std::uint64_t total() const { return total_; }

    // The places in the batches of the last process_group() of those it set aside (ascending):
    // they are not finished.
    const std::vector<std::size_t>& set_aside_now() const { return aside_now_; }
    bool has_aside() const { return !aside_.empty(); }
    // How long until a batch set aside is due to be tried again.
    std::chrono::milliseconds next_aside_try() const;
    // Tries the batches set aside that are due, in the order they were set aside, a batch after
    // one of its runs' still set aside waiting on. `finished(place)` is told of each one finished
    // (stored and shown to the taps, or given up), its place among those set aside before it went.
    void retry_aside(WriteSession& session, const std::function<void(std::size_t)>& finished);
    void set_aside_limit(std::chrono::milliseconds limit) { aside_limit_ = limit; }

    // Tells `queue` of every batch stored (or refused) and shown to the taps, inside a group
    // too: a group stored again batch by batch may take a busy timeout per batch, and whoever
    // waits for the writer must see it working meanwhile. A store waiting for a lock is no
    // progress, and is given up once the queue's receiver is closed (the wait gave up). The queue
    // also hears when storage begins to hold the writer so and when a store passes again.
    void report_progress_to(IngestQueue& queue) { progress_ = &queue; }

private:
    // What the storage calls of one batch answered.
    struct Outcome {
        std::optional<StorageError> metrics;
        std::optional<StorageError> histograms;
        // Runs whose rows storage dropped: deleted or replaced since the batch was checked.
        std::set<std::string, std::less<>> dropped;
        // When the metric rows failed: the positions of those storage did not take.
        std::vector<std::size_t> refused;
        bool aside = false;  // set aside: neither stored nor given up yet
        bool failed() const { return metrics || histograms; }
        bool short_of_space() const {
            return (metrics && metrics->is_no_space()) || (histograms && histograms->is_no_space());
        }
    };

    // Inside `group`, stops at a call that ended it. Alone, waits out a locked database or a disk
    // that cannot write, but with `space_ends` not a lack of space: that ends the store (see
    // set_aside). Without the metrics when `metrics_stored`.
    Outcome store(const ConvertedBatch& batch, const WriteSession* group = nullptr, bool metrics_stored = false,
                  bool space_ends = true);
    // Runs `call` (a store, or the start of a group) again, after a pause, while it fails for a
    // lock or a storage that cannot write, until it passes, fails otherwise, or the queue's
    // receiver is closed; with `space_ends`, a failure for want of space ends it too. `checks`
    // are put back as they were before each try.
    template <typename Call>
    auto until_unlocked(Call&& call, RunChecks* checks = nullptr, bool space_ends = false) -> decltype(call());
    // A batch set aside, unstored or stored but for its histograms.
    struct Aside {
        EnvelopeBatch batch;
        bool metrics_stored = false;
        std::chrono::steady_clock::time_point since;
        std::chrono::steady_clock::time_point next_try;
        std::chrono::milliseconds pause{};
        std::uint64_t stored_before = 0;  // batches stored when it was set aside
    };
    // Stores the batch at `place` of the group alone (converted into `converted`), or sets it
    // aside, untried behind a batch of its runs set aside before, or when storage has no space.
    Outcome store_alone(std::size_t place, const EnvelopeBatch& batch, ConvertedBatch& converted);
    bool behind_aside(const EnvelopeBatch& batch) const;
    // `tried`: how long the failed try took.
    void set_aside(std::size_t place, const EnvelopeBatch& batch, bool metrics_stored,
                   std::chrono::steady_clock::duration tried);
    void forget_aside(std::size_t place);
    // Whether nobody waits for the batches any more; pauses up to `pause` first.
    bool given_up(std::chrono::milliseconds pause) const;
    // process() of the batch at `place` converted into the first slot, its taps' writes in
    // `session`'s group.
    void process_alone(std::size_t place, const EnvelopeBatch& batch, WriteSession& session);
    // Logs the outcome, counts the rows stored, leaves out the dropped ones and runs the taps,
    // unless the writer gave the batch up unstored. True when a tap's write was refused for
    // storage's state: it is written again (write_taps_again), not logged.
    bool finish(ConvertedBatch& batch, const Outcome& outcome);
    // Has the taps write again what storage could not take, in a group of `session` when it has
    // them, until storage takes it or nobody waits any more. Whether it was stored.
    bool write_taps_again(WriteSession& session);
    // finish() for the first count converted batches, their taps' writes in one group.
    void finish_group(std::size_t count, WriteSession& session);
    ConvertedBatch& converted_slot(std::size_t index);
    void progressed() const {
        if (progress_) progress_->batch_progressed();
    }

    StorageHandle storage_;
    IngestQueue* progress_ = nullptr;
    TapList taps_;
    std::uint64_t total_ = 0;
    // The failure of the last try, while the writer waits for a lock or a disk that cannot write.
    std::optional<StorageError> locked_;
    // Kept from group to group so that rows reuse their memory.
    std::vector<std::unique_ptr<ConvertedBatch>> converted_;
    std::vector<Outcome> outcomes_;
    std::deque<Aside> aside_;
    std::map<std::string, std::size_t, std::less<>> aside_runs_;  // run id: batches set aside naming it
    std::vector<std::size_t> aside_now_;
    std::uint64_t stored_batches_ = 0;
    std::chrono::milliseconds aside_limit_ = kAsideLimit;
};

// Takes batches until the queue is closed and drained (or its receiver is closed), processes
// them (together, when several are waiting) and tells the queue of each batch finished, logs "ingestion writer finished" with the total
// and releases taps, storage and queue. The queue hears of every batch stored as progress too.
// Batches set aside for want of space are given up after `aside_limit` (see kAsideLimit).
void run_ingestion_writer_with_taps(std::shared_ptr<IngestQueue> queue, StorageHandle storage, TapList taps,
                                    std::chrono::milliseconds aside_limit = kAsideLimit);

}  // namespace vondrik
