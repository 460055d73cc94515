#pragma once

// The in-process tracker behind the Python class NativeTracker, in plain C++: it opens the
// storage, owns the ingest queue and the writer on a small runtime of its own, and stores runs,
// heartbeats, texts, figures, tables and media records directly.

#include "core/domain/records.hpp"
#include "core/ingest/ingest_queue.hpp"
#include "core/storage/storage.hpp"
#include "python/tracker/ingest_link.hpp"
#include "python/tracker/tracker_error.hpp"
#include "python/tracker/tracker_runtime.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vondrik::tracker {

// Worker threads of one tracker: the writer and one to spare, whatever the number of cores.
inline constexpr std::size_t kRuntimeThreads = 2;
// How long releasing a tracker waits for its writer to store what is queued while no batch is
// stored; as long as batches are stored, it waits.
inline constexpr std::chrono::milliseconds kDrainLimit = kIngestStallLimit;

// The wait of every later release, process-wide; returns the one before. Lets tests reach the
// limit without waiting for it.
std::chrono::milliseconds set_drain_limit(std::chrono::milliseconds limit);
std::chrono::milliseconds drain_limit();
// The clock the drain limit is measured on, process-wide: the steady clock, or with `reading`
// one that stands at that reading until set again, for trackers opened from then on. Lets tests
// say how much time passes while the writer stores. Returns the reading before, if any.
std::optional<std::chrono::milliseconds> set_drain_clock(std::optional<std::chrono::milliseconds> reading);

struct TrackerOptions {
    std::string db_path;
    std::optional<std::string> storage;  // exactly "file" selects the file store
    std::optional<std::string> data_dir;  // the file store's root; "data" when absent
    // What the summary tap may hold of the series it keeps, in bytes; its default when absent.
    std::optional<std::size_t> summary_tap_budget_bytes;
};

struct NewRun {
    std::string run_id;
    std::string project;
    std::string name;
    std::optional<std::string> sweep_id;
    std::optional<std::string> config_json;
    std::optional<std::int64_t> owner_id;
    std::optional<std::string> env_json;
};

struct NewTable {
    std::string name;
    std::vector<std::string> columns;
    std::string data_json;
    std::int64_t step = 0;
    std::int64_t row_count = 0;
    std::string run_id;
};

struct NewMedia {
    std::string name;
    std::string kind;
    std::string ext;
    std::string file_path;
    std::int64_t size = 0;
    std::int64_t step = 0;
    std::string run_id;
};

class Tracker {
public:
    // Opens the storage, starts the runtime, then the writer on it. Runtime error: the storage
    // cannot be opened (its display text) or a thread cannot be started (the system's text).
    static TrackerResult<std::unique_ptr<Tracker>> open(const TrackerOptions& options);

    // Closes the queue, releases the storage and lets the writer store what is queued, until the
    // drain limit (kDrainLimit unless set otherwise) passes without a batch stored; then drops
    // what the writer has not stored, queued or in hand. Returns the number of batches dropped.
    // Only the first call does anything; the
    // tracker takes no more calls afterwards. In a forked child it does nothing.
    std::size_t drain();
    // drain() unless done before, then waits for the batch in hand and stops the runtime. In a
    // forked child it releases nothing: the parent's threads do not exist there and nobody could
    // wait for them.
    void close();
    // close() unless done before.
    ~Tracker();

    Tracker(const Tracker&) = delete;
    Tracker& operator=(const Tracker&) = delete;

    TrackerResult<void> log_batch(std::span<const std::uint8_t> bytes) const;
    TrackerResult<void> heartbeat(const std::string& run_id) const;
    // No run: nothing happens. Any stored state becomes "finished".
    TrackerResult<void> finish_run(const std::string& run_id) const;
    // A config or env text that is not one readable JSON value is stored as {}.
    TrackerResult<void> create_run(const NewRun& run) const;
    TrackerResult<void> save_text(const TextRow& row) const;
    TrackerResult<void> save_figure(const FigureRow& row) const;
    TrackerResult<void> save_table(NewTable table) const;
    TrackerResult<void> save_media(NewMedia media) const;

private:
    struct Parts {
        std::unique_ptr<TrackerRuntime> runtime;
        StorageHandle storage;
        std::optional<IngestLink> ingest;
    };

    explicit Tracker(std::unique_ptr<Parts> parts);
    TrackerResult<void> usable() const;

    std::unique_ptr<Parts> parts_;  // null once closed
    pid_t owner_pid_;
    bool drained_ = false;
};

}  // namespace vondrik::tracker
