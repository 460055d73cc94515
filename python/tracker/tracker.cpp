/*
 * Implements the tracker behind NativeTracker. open creates storage, runtime and ingest link, in
 * that order, into Parts owned by the Tracker, and records the opening process. log_batch hands
 * bytes to the ingest link, while the other methods write straight to storage, stamping records
 * with the wall clock. Every method first checks usable(), which refuses a forked child and a
 * drained tracker. Release runs drain (close the queue, drop this side's storage handle, wait up
 * to the drain limit) and then close (wait for the writer, then release ingest and runtime). Two
 * process-wide atomics hold the drain limit and a clock set by hand.
 */
#include "python/tracker/tracker.hpp"

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/taps/summary_tap.hpp"
#include "core/util/clock.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace vondrik::tracker {
namespace {

constexpr std::string_view kDefaultDataDir = "data";

// Read at every drain, so a change affects trackers already open.
std::atomic<std::int64_t> g_drain_limit_ms{kDrainLimit.count()};
// Milliseconds of the clock set by hand; negative: the steady clock.
std::atomic<std::int64_t> g_drain_clock_ms{-1};

std::chrono::steady_clock::time_point drain_clock_now() {
    const std::int64_t reading = g_drain_clock_ms.load();
    if (reading < 0) return std::chrono::steady_clock::now();
    // A reading of 5000 gives the point 5 s after the steady clock's epoch, the same on every call
    // until set again.
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(reading));
}

// What the storage refuses for what it was given (a name too long for the file store) is the
// caller's value at fault.
TrackerError storage_error(const StorageError& e) {
    // Any other storage failure is a runtime error.
    if (e.kind() == StorageError::Kind::InvalidOperation) return TrackerError::value(e.display());
    return TrackerError::runtime(e.display());
}

// Every time a method stamps on a record; a clock before 1970 stores nothing.
TrackerResult<double> stamp() {
    // try_now_ts gives nothing for a clock before the epoch.
    if (auto now = try_now_ts()) return *now;
    return tracker_failure(TrackerError::runtime("system clock is earlier than the Unix epoch"));
}

// One readable JSON value that a stored record can nest, or nothing.
std::optional<JsonValue> stored_json(std::string_view text) {
    auto value = read_json_value(text);
    // Unreadable text and values nested beyond kJsonRecordValueMaxDepth both give nothing.
    if (!value || !json_depth_within(*value, kJsonRecordValueMaxDepth)) return std::nullopt;
    return std::move(*value);
}

JsonValue json_or_empty_object(const std::optional<std::string>& text) {
    if (!text) return JsonValue::object();
    // So run config and env that cannot be stored become an empty object instead of failing the
    // call.
    return stored_json(*text).value_or(JsonValue::object());
}

template <typename T>
TrackerResult<void> done(const StorageResult<T>& result) {
    if (!result) return tracker_failure(storage_error(result.error()));
    return {};
}

}  // namespace

TrackerResult<std::unique_ptr<Tracker>> Tracker::open(const TrackerOptions& options) {
    // Storage first: the runtime serves only the writer, which needs it.
    const bool file_store = options.storage == "file";
    // Only the exact text "file" picks the file store, in data_dir or "data"; anything else,
    // including none, opens SQLite at db_path.
    auto storage = file_store
                       ? new_file_storage(options.data_dir.value_or(std::string(kDefaultDataDir)))
                       : new_sqlite_storage(options.db_path);
    if (!storage) return tracker_failure(storage_error(storage.error()));
    auto parts = std::make_unique<Parts>();
    parts->storage = std::move(*storage);
    try {
        // Starting the runtime's threads can throw std::system_error, returned as a runtime error.
        parts->runtime = std::make_unique<TrackerRuntime>(kRuntimeThreads);
    } catch (const std::system_error& e) {
        return tracker_failure(TrackerError::runtime(e.code().message()));
    }
    // The file store gets the smaller queue bound. With a hand-set clock the writer measures
    // stalls through drain_clock_now, which reads the atomic on each call.
    parts->ingest.emplace(*parts->runtime, parts->storage, file_store ? kFileStoreQueueMaxBytes : kIngestQueueMaxBytes,
                          options.summary_tap_budget_bytes.value_or(SummaryTap::kDefaultBudgetBytes),
                          g_drain_clock_ms.load() < 0 ? IngestQueue::StallClock{} : drain_clock_now);
    return std::unique_ptr<Tracker>(new Tracker(std::move(parts)));
}

// The pid lets usable, drain and close recognise a forked child.
Tracker::Tracker(std::unique_ptr<Parts> parts) : parts_(std::move(parts)), owner_pid_(::getpid()) {}

std::chrono::milliseconds set_drain_limit(std::chrono::milliseconds limit) {
    return std::chrono::milliseconds(g_drain_limit_ms.exchange(limit.count()));
}

std::chrono::milliseconds drain_limit() { return std::chrono::milliseconds(g_drain_limit_ms.load()); }

std::optional<std::chrono::milliseconds> set_drain_clock(std::optional<std::chrono::milliseconds> reading) {
    // A negative reading is stored as 0 so that it cannot mean the steady clock.
    const std::int64_t before = g_drain_clock_ms.exchange(reading ? std::max<std::int64_t>(reading->count(), 0) : -1);
    if (before < 0) return std::nullopt;
    return std::chrono::milliseconds(before);
}

std::size_t Tracker::drain() {
    // Runs once; a forked child, an already drained tracker or one without parts reports nothing
    // dropped.
    if (!parts_ || drained_ || ::getpid() != owner_pid_) return 0;
    drained_ = true;
    parts_->ingest->close();
    // The writer keeps its own storage handle, captured when it was spawned.
    parts_->storage.reset();
    return parts_->ingest->drain(drain_limit());
}

void Tracker::close() {
    if (!parts_) return;
    if (::getpid() != owner_pid_) {
        (void)parts_.release();
        return;
    }
    (void)drain();
    // The writer must have ended before the ingest link and the runtime it runs on are released,
    // in that order.
    parts_->ingest->wait_stopped();
    parts_->ingest.reset();
    parts_->runtime.reset();
    parts_.reset();
}

Tracker::~Tracker() { (void)close(); }

TrackerResult<void> Tracker::usable() const {
    if (::getpid() != owner_pid_) {
        return tracker_failure(TrackerError::runtime("a tracker cannot be used in a forked child process"));
    }
    // After drain the tracker refuses calls even though its parts still exist.
    if (!parts_ || drained_) return tracker_failure(TrackerError::runtime("tracker closed"));
    return {};
}

TrackerResult<void> Tracker::log_batch(std::span<const std::uint8_t> bytes) const {
    if (auto ok = usable(); !ok) return ok;
    return parts_->ingest->send(bytes, *parts_->storage);
}

TrackerResult<void> Tracker::heartbeat(const std::string& run_id) const {
    if (auto ok = usable(); !ok) return ok;
    const auto now = stamp();
    if (!now) return tracker_failure(now.error());
    return done(parts_->storage->heartbeat(run_id, *now));
}

TrackerResult<void> Tracker::finish_run(const std::string& run_id) const {
    if (auto ok = usable(); !ok) return ok;
    // Found and changed in one step: a run deleted meanwhile is not written back. A failed lookup
    // must not look like a finished run.
    auto finished = parts_->storage->set_run_state(run_id, {.state = "finished"});
    // A run that no longer exists leaves nothing to finish, so this is not an error.
    if (!finished && finished.error().kind() == StorageError::Kind::NotFound) return {};
    if (!finished) return tracker_failure(storage_error(finished.error()));
    return {};
}

TrackerResult<void> Tracker::create_run(const NewRun& run) const {
    if (auto ok = usable(); !ok) return ok;
    const auto now = stamp();
    if (!now) return tracker_failure(now.error());
    RunMeta meta;
    meta.run_id = run.run_id;
    meta.project = run.project;
    meta.name = run.name;
    meta.state = "running";
    // Bad or missing config and env JSON become {}, unlike save_table, which refuses bad data.
    meta.config = json_or_empty_object(run.config_json);
    meta.env = json_or_empty_object(run.env_json);
    meta.sweep_id = run.sweep_id;
    meta.created_at = *now;
    meta.heartbeat_at = *now;
    meta.owner_id = run.owner_id;
    auto stored = parts_->storage->upsert_run(meta);
    // A deletion cut off under the id is finished here, where no server may be running to do it.
    if (!stored && stored.error().is_id_reserved()) {
        if (auto finished = parts_->storage->finish_deletion(meta.run_id); !finished) {
            return tracker_failure(storage_error(finished.error()));
        }
        stored = parts_->storage->upsert_run(meta);
    }
    return done(stored);
}

TrackerResult<void> Tracker::save_text(const TextRow& row) const {
    if (auto ok = usable(); !ok) return ok;
    // A span over the single row.
    return done(parts_->storage->insert_texts(std::span(&row, 1)));
}

TrackerResult<void> Tracker::save_figure(const FigureRow& row) const {
    if (auto ok = usable(); !ok) return ok;
    return done(parts_->storage->insert_figure(row));
}

TrackerResult<void> Tracker::save_table(NewTable table) const {
    if (auto ok = usable(); !ok) return ok;
    auto data = read_json_value(table.data_json);
    if (!data) return tracker_failure(TrackerError::value(data.error().message));
    // The stored row nests the data one level deeper; it must read back.
    if (!json_depth_within(*data, kJsonRecordValueMaxDepth)) {
        return tracker_failure(TrackerError::value("data_json: nested too deeply"));
    }
    const auto now = stamp();
    if (!now) return tracker_failure(now.error());
    TableRow row;
    row.run_id = std::move(table.run_id);
    row.step = table.step;
    row.name = std::move(table.name);
    row.columns = std::move(table.columns);
    row.data = std::move(*data);
    row.row_count = table.row_count;
    row.created_at = *now;
    return done(parts_->storage->insert_table(row));
}

TrackerResult<void> Tracker::save_media(NewMedia media) const {
    if (auto ok = usable(); !ok) return ok;
    const auto now = stamp();
    if (!now) return tracker_failure(now.error());
    MediaRow row;
    row.run_id = std::move(media.run_id);
    row.step = media.step;
    row.name = std::move(media.name);
    row.kind = std::move(media.kind);
    row.ext = std::move(media.ext);
    row.file_path = std::move(media.file_path);
    row.size = media.size;
    row.created_at = *now;
    return done(parts_->storage->insert_media(row));
}

}  // namespace vondrik::tracker
