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
        bool failed() const { return metrics || histograms; }
    };

    // Inside `group`, stops at a call that ended it. Alone, waits out a locked database or a disk that cannot write.
    Outcome store(const ConvertedBatch& batch, const WriteSession* group = nullptr);
    // Runs `call` (a store, or the start of a group) again, after a pause, while it fails for a
    // lock or a storage that cannot write, until it passes, fails otherwise, or the queue's
    // receiver is closed. `checks` are put back as they were before each try.
    template <typename Call>
    auto until_unlocked(Call&& call, RunChecks* checks = nullptr) -> decltype(call());
    // Whether nobody waits for the batches any more; pauses up to `pause` first.
    bool given_up(std::chrono::milliseconds pause) const;
    // process() of a batch converted into the first slot, its taps' writes in `session`'s group.
    void process_alone(WriteSession& session);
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
};

// Takes batches until the queue is closed and drained (or its receiver is closed), processes
// them (together, when several are waiting) and tells the queue of each batch finished, logs "ingestion writer finished" with the total
// and releases taps, storage and queue. The queue hears of every batch stored as progress too.
void run_ingestion_writer_with_taps(std::shared_ptr<IngestQueue> queue, StorageHandle storage, TapList taps);

}  // namespace vondrik
