/*
 * Keeps each kind of stored record in plain vectors guarded by one mutex, so tests can run the
 * service against storage they can inspect, slow down and make fail. Most public methods begin
 * with ENTER: it runs a hook registered with before(), takes mutex_, logs the operation name in
 * calls_, and returns the error armed by fail() if one is due. The rest of the method then reads
 * or edits the vectors under that lock. Helpers ending in _locked, plus run_sizes_of and
 * listed_runs_of, expect the caller to hold mutex_ already. Methods that hand rows to a callback
 * gather them in a nested scope, so the callback runs after the lock is released.
 */
#include "tests/support/memory_storage.hpp"

#include "core/domain/record_json.hpp"
#include "core/domain/summary_merge.hpp"
#include "core/json/json_keys.hpp"
#include "core/json/json_text.hpp"
#include "core/json/json_writer.hpp"
#include "core/storage/project_deletion.hpp"
#include "core/storage/run_creation.hpp"
#include "core/util/clock.hpp"
#include "core/util/hex.hpp"
#include "core/util/random.hpp"


#include <algorithm>
#include <iterator>
#include <map>
#include <set>

namespace vondrik::testing {

namespace {

// Applies offset, then limit, to an owned copy of the rows. A negative or absent offset skips
// nothing. An absent limit caps at 100, and a negative limit means no cap. For example, 5 rows
// with offset 3 and limit 10 give the last 2 rows, and offset 5 or more gives none.
template <typename Row>
std::vector<Row> page(std::vector<Row> rows, std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
    // The offset is clamped to zero before the cast, so a negative offset cannot become a huge
    // size_t.
    const auto skip = static_cast<std::size_t>(std::max<std::int64_t>(0, offset.value_or(0)));
    if (skip >= rows.size()) return {};
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(skip));
    const std::int64_t max = limit.value_or(100);
    if (max >= 0 && rows.size() > static_cast<std::size_t>(max)) rows.resize(static_cast<std::size_t>(max));
    return rows;
}

// Keeps the rows the predicate accepts, in their stored order. Queries use it so their results are
// copies, taken while the lock is held.
template <typename Row, typename Pred>
std::vector<Row> select(const std::vector<Row>& rows, Pred pred) {
    std::vector<Row> out;
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(out), pred);
    return out;
}

// Stable sort, so rows with equal steps keep the order they were inserted in.
template <typename Row>
void sort_by_step(std::vector<Row>& rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.step < b.step; });
}

// An absent wanted value matches anything. A present one must equal the value exactly, so an empty
// string only matches empty values.
bool matches(const std::optional<std::string>& wanted, const std::string& value) {
    return !wanted || *wanted == value;
}

// Each optional field of the query narrows the match. after_step is exclusive, so after_step 5
// keeps steps 6 and up.
bool metric_selected(const MetricQuery& q, const MetricRow& m) {
    return matches(q.run_id, m.run_id) && matches(q.key, m.key) && matches(q.context, m.context) &&
           (!q.after_step || m.step > *q.after_step);
}

// sweep_id and owner_id are compared as optionals. A filter asking for an owner never matches a
// run that has none.
bool run_matches(const RunFilter& f, const RunMeta& r) {
    return matches(f.project, r.project) && matches(f.state, r.state) &&
           (!f.sweep_id || r.sweep_id == f.sweep_id) && (!f.owner_id || r.owner_id == f.owner_id);
}

// Builds the id from the prefix and a hex random 64-bit value, so report, explore and dashboard
// ids are not sequential.
std::string new_id(const char* prefix) { return prefix + to_hex(secure_random_u64()); }

}  // namespace

// Expands to three statements in the calling function, so the lock_guard lives to the end of the
// enclosing scope, and an injected failure returns from that function. It is therefore only usable
// where the return type takes storage_failure(). The hook runs before the lock is taken.
#define ENTER(operation)                                 \
    run_hook(operation);                                 \
    std::lock_guard lock(mutex_);                        \
    if (auto failure = enter(operation)) return storage_failure(std::move(*failure))

// Called with mutex_ held. Every call is logged, even one that goes on to fail. A failure with
// remaining 0 is spent. A positive count is used up one call at a time, and a negative count is
// never decremented, so it fails every call. For example, fail("get_run", e, 2) fails the next two
// get_run calls and lets the third through.
std::optional<StorageError> MemoryStorage::enter(const char* operation) const {
    calls_.emplace_back(operation);
    auto it = failures_.find(operation);
    if (it == failures_.end() || it->second.remaining == 0) return std::nullopt;
    if (it->second.remaining > 0) --it->second.remaining;
    return it->second.error;
}

// The hook is copied out under the lock and called after the lock is released. A hook can
// therefore call back into this storage, or block, without holding mutex_.
void MemoryStorage::run_hook(const char* operation) const {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        auto it = hooks_.find(operation);
        if (it == hooks_.end()) return;
        hook = it->second;
    }
    hook();
}

// Replaces any hook already set for the operation, so each operation name has at most one hook.
void MemoryStorage::before(const std::string& operation, std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hooks_.insert_or_assign(operation, std::move(hook));
}

// Replaces any earlier failure armed for the same operation. The new count starts afresh.
void MemoryStorage::fail(const std::string& operation, StorageError error, int times) {
    std::lock_guard lock(mutex_);
    failures_.insert_or_assign(operation, Failure{std::move(error), times});
}

// Drops every armed failure but keeps hooks and the call log.
void MemoryStorage::clear_failures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
}

std::vector<std::string> MemoryStorage::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// Counts exact matches of the operation name in the log, including calls that failed.
std::size_t MemoryStorage::call_count(const std::string& operation) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), operation));
}

// Getters return copies taken under the lock, so tests can inspect them while other threads keep
// writing.
std::vector<MetricRow> MemoryStorage::metrics() const { std::lock_guard lock(mutex_); return metrics_; }
std::vector<HistogramRow> MemoryStorage::histograms() const { std::lock_guard lock(mutex_); return histograms_; }
std::vector<SummaryRow> MemoryStorage::summaries() const { std::lock_guard lock(mutex_); return summaries_; }
std::vector<RunMeta> MemoryStorage::runs() const { std::lock_guard lock(mutex_); return runs_; }
// Total number of series names passed to get_series_summaries, summed over all its calls.
std::size_t MemoryStorage::series_asked() const {
    std::lock_guard lock(mutex_);
    return series_asked_;
}

// Total number of keys passed to get_run_directions, summed over all its calls.
std::size_t MemoryStorage::direction_keys_asked() const {
    std::lock_guard lock(mutex_);
    return direction_keys_asked_;
}

// One entry per upsert_summary call, holding the size of the batch it was given.
std::vector<std::size_t> MemoryStorage::summary_call_sizes() const {
    std::lock_guard lock(mutex_);
    return summary_call_sizes_;
}

// Metrics and histograms.

template <typename Row>
void MemoryStorage::check_runs_locked(std::span<const Row> rows, RunChecks* checks) const {
    (void)check_runs(rows, checks, [&](const std::string& id) -> StorageResult<std::optional<RunChecks::Current>> {
        // The lookup reads runs_ directly because the caller already holds mutex_. It gives each
        // known run its stamp and owner, and nullopt for an unknown id.
        for (const auto& r : runs_) {
            if (r.run_id == id) return RunChecks::Current{r.stamp, r.owner_id};
        }
        return std::nullopt;
    });
}

// Rows whose run dropped_by reports for these checks are skipped; the others are appended as they
// are. Nothing is deduplicated, so inserting the same row twice stores it twice.
StorageResult<void> MemoryStorage::insert_metrics(std::span<const MetricRow> rows, RunChecks* checks) const {
    ENTER("insert_metrics");
    check_runs_locked(rows, checks);
    std::ranges::copy_if(rows, std::back_inserter(metrics_), [&](const MetricRow& r) { return !dropped_by(checks, r.run_id); });
    return {};
}

// Returns every matching point sorted by step, with no cap on the number returned.
StorageResult<std::vector<MetricRow>> MemoryStorage::query_metrics(const MetricQuery& q) const {
    ENTER("query_metrics");
    auto rows = select(metrics_, [&](const MetricRow& m) { return metric_selected(q, m); });
    sort_by_step(rows);
    return rows;
}

// Counts points per (key, context) pair. The std::map keeps the output sorted by key, then
// context.
StorageResult<std::vector<MetricSeriesCount>> MemoryStorage::list_metric_series(const MetricQuery& q) const {
    ENTER("list_metric_series");
    std::map<std::pair<std::string, std::string>, std::uint64_t> counts;
    for (const auto& m : metrics_) {
        if (metric_selected(q, m)) ++counts[{m.key, m.context}];
    }
    std::vector<MetricSeriesCount> out;
    for (const auto& [series, points] : counts) {
        // When a cap is given and exceeded, the count is reported as cap + 1 instead of the true
        // count. With max_points 3, a series of 10 points reports 4, and a series of 2 reports 2.
        const bool capped = q.max_points && *q.max_points < points;
        out.push_back({series.first, series.second, capped ? *q.max_points + 1 : points});
    }
    return out;
}

// Returns nullopt when the run has no metric points, rather than zero.
StorageResult<std::optional<std::int64_t>> MemoryStorage::get_max_step(const std::string& run_id) const {
    ENTER("get_max_step");
    std::optional<std::int64_t> max;
    for (const auto& m : metrics_) {
        if (m.run_id == run_id && (!max || m.step > *max)) max = m.step;
    }
    return max;
}

// Removes only metric points. An unknown run is not an error.
StorageResult<void> MemoryStorage::delete_metrics_for_run(const std::string& run_id) const {
    ENTER("delete_metrics_for_run");
    std::erase_if(metrics_, [&](const MetricRow& m) { return m.run_id == run_id; });
    return {};
}

// Same run checks and skipping as insert_metrics, applied to histogram rows.
StorageResult<void> MemoryStorage::insert_histograms(std::span<const HistogramRow> rows, RunChecks* checks) const {
    ENTER("insert_histograms");
    check_runs_locked(rows, checks);
    std::ranges::copy_if(rows, std::back_inserter(histograms_),
                         [&](const HistogramRow& r) { return !dropped_by(checks, r.run_id); });
    return {};
}

StorageResult<HistogramCount> MemoryStorage::count_histograms(const std::string& run_id,
                                                              const std::optional<std::string>& key,
                                                              const std::optional<std::string>& context) const {
    // Each matching row is added to the count by HistogramCount::add. Absent key or context match
    // every row of the run.
    ENTER("count_histograms");
    HistogramCount count;
    for (const auto& h : histograms_) {
        if (h.run_id == run_id && matches(key, h.key) && matches(context, h.context)) count.add(h);
    }
    return count;
}

StorageResult<std::vector<HistogramRow>> MemoryStorage::query_histograms(
    const std::string& run_id, const std::optional<std::string>& key, const std::optional<std::string>& context) const {
    // Returns every matching row, stable-sorted by step.
    ENTER("query_histograms");
    auto rows = select(histograms_, [&](const HistogramRow& h) {
        return h.run_id == run_id && matches(key, h.key) && matches(context, h.context);
    });
    sort_by_step(rows);
    return rows;
}

StorageResult<void> MemoryStorage::delete_histograms_for_run(const std::string& run_id) const {
    ENTER("delete_histograms_for_run");
    std::erase_if(histograms_, [&](const HistogramRow& h) { return h.run_id == run_id; });
    return {};
}

// Runs.

StorageResult<void> MemoryStorage::upsert_run(const RunMeta& run) const {
    // Unlike create_run, this makes no ownership check and always reports success.
    ENTER("upsert_run");
    store_run_locked(run);
    return {};
}

// Finds any run with the same id, and whether the project already has runs. may_create_run then
// decides using the creator, the project's current owner and those two facts. A refusal returns
// false rather than an error. When the id already exists, storing only updates its state and
// heartbeat.
StorageResult<bool> MemoryStorage::create_run(const RunMeta& run, std::int64_t creator) const {
    ENTER("create_run");
    const auto of_id = std::find_if(runs_.begin(), runs_.end(), [&](const RunMeta& r) { return r.run_id == run.run_id; });
    const bool has_runs = std::any_of(runs_.begin(), runs_.end(), [&](const RunMeta& r) { return r.project == run.project; });
    const auto existing = of_id == runs_.end() ? std::nullopt : std::optional<RunMeta>(*of_id);
    if (!may_create_run(creator, project_owner_locked(run.project), has_runs, existing)) return false;
    store_run_locked(run);
    return true;
}

// Caller holds mutex_.
void MemoryStorage::store_run_locked(const RunMeta& run) const {
    auto it = std::find_if(runs_.begin(), runs_.end(), [&](const RunMeta& r) { return r.run_id == run.run_id; });
    if (it == runs_.end()) {
        runs_.push_back(run);
        // A new run always gets the next stamp from last_stamp_, so stamps grow with each stored
        // run; any stamp in the argument is discarded. An existing run keeps its stamp.
        runs_.back().stamp = ++last_stamp_;
    } else {
        // Like the default backend: an existing run only takes the new state and heartbeat.
        it->state = run.state;
        // Other fields in the argument, such as config, owner or tags, are ignored for a run that
        // already exists.
        it->heartbeat_at = run.heartbeat_at;
    }
}

// Newest created_at first; runs created at the same time keep their insertion order. Without a
// limit the page holds at most 100 runs.
StorageResult<std::vector<RunMeta>> MemoryStorage::list_runs(const RunFilter& filter) const {
    ENTER("list_runs");
    auto rows = select(runs_, [&](const RunMeta& r) { return run_matches(filter, r); });
    std::stable_sort(rows.begin(), rows.end(),
                     [](const RunMeta& a, const RunMeta& b) { return a.created_at > b.created_at; });
    return page(std::move(rows), filter.limit, filter.offset);
}

StorageResult<std::vector<RunHeartbeat>> MemoryStorage::list_running_heartbeats(const std::optional<std::string>& after,
                                                                               std::size_t limit) const {
    // Pages by run id: only running runs whose id is strictly after `after` are kept, sorted by id
    // and cut to limit. For example, with running runs a, b and c, after "a" and limit 1 give [b],
    // and the caller then passes "b" to continue. A limit of 0 gives an empty list.
    ENTER("list_running_heartbeats");
    std::vector<RunHeartbeat> found;
    for (const RunMeta& run : runs_) {
        if (run.state == "running" && (!after || run.run_id > *after)) found.push_back({run.run_id, run.heartbeat_at});
    }
    std::ranges::sort(found, {}, &RunHeartbeat::run_id);
    if (found.size() > limit) found.resize(limit);
    return found;
}

StorageResult<void> MemoryStorage::each_listed_run(const RunFilter& filter, const std::vector<RunSize>& page,
                                                   const std::function<bool(ListedRun&)>& visit) const {
    // Runs are gathered in the inner block, under the lock, and visited after it closes, so the
    // visitor runs without mutex_ held.
    std::vector<ListedRun> listed;
    {
        // The filter is rebuilt without limit and offset. The runs are then picked by the ids in
        // `page`, in page order, and ids that are not found are skipped.
        ENTER("each_listed_run");
        auto texts = listed_runs_of(RunFilter{.project = filter.project, .state = filter.state,
                                              .sweep_id = filter.sweep_id, .owner_id = filter.owner_id});
        for (const RunSize& sized : page) {
            auto found = std::find_if(texts.begin(), texts.end(),
                                      [&](const ListedRun& run) { return run.run.run_id == sized.run_id; });
            if (found == texts.end()) continue;
            // Each run's summaries are read as its own call, which can be made to fail alone: the
            // run is then listed without them.
            if (!enter("listed_summary")) {
                found->summary = select(summaries_, [&](const SummaryRow& s) { return s.run_id == sized.run_id; });
            }
            listed.push_back(std::move(*found));
        }
    }
    for (auto& run : listed) {
        // A visitor returning false stops the walk; runs after it are not visited.
        if (!visit(run)) break;
    }
    return {};
}

StorageResult<std::vector<RunSize>> MemoryStorage::size_each_run(const RunFilter& filter) const {
    ENTER("size_each_run");
    return run_sizes_of(filter);
}

// Caller holds mutex_. Bytes are summed from the run's text fields, with config and env measured
// as the JSON text listed_runs_of produces. Absent optional fields count as zero.
std::vector<RunSize> MemoryStorage::run_sizes_of(const RunFilter& filter) const {
    std::vector<RunSize> sizes;
    for (const auto& listed : listed_runs_of(filter)) {
        const RunMeta& r = listed.run;
        RunSize size{.run_id = r.run_id, .project = r.project};
        size.bytes = r.run_id.size() + r.project.size() + r.group_name.value_or("").size() + r.name.value_or("").size() +
                     r.state.size() + listed.config.size() + listed.env.size() + r.git_commit.value_or("").size() +
                     r.sweep_id.value_or("").size();
        if (r.tags) {
            // Each tag adds its length plus 3; for example, tags ["ab", "c"] add 5 + 4 = 9 bytes.
            for (const auto& tag : *r.tags) size.bytes += tag.size() + 3;
        }
        // Summary rows are counted and sized by key and context length only; their values are not
        // measured.
        for (const SummaryRow& row : summaries_) {
            if (row.run_id != r.run_id) continue;
            ++size.summary_rows;
            size.summary_bytes += row.key.size() + row.context.size();
        }
        sizes.push_back(std::move(size));
    }
    return sizes;
}

// Caller holds mutex_. Applies the filter, newest-first order and the filter's page, like
// list_runs.
std::vector<ListedRun> MemoryStorage::listed_runs_of(const RunFilter& filter) const {
    auto rows = select(runs_, [&](const RunMeta& r) { return run_matches(filter, r); });
    std::stable_sort(rows.begin(), rows.end(),
                     [](const RunMeta& a, const RunMeta& b) { return a.created_at > b.created_at; });
    // Texts as SQLite stores them.
    std::vector<ListedRun> listed;
    for (auto& r : page(std::move(rows), filter.limit, filter.offset)) {
        // config and env are turned to text once here, and the flags record what
        // json_text_rewrites_as_is says of each text.
        ListedRun one{.config = json_value_text(r.config), .env = json_value_text(r.env)};
        one.config_as_is = json_text_rewrites_as_is(one.config);
        one.env_as_is = json_text_rewrites_as_is(one.env);
        // The parsed config and env are cleared from the run, so a listed run carries them only as
        // text.
        r.config = JsonValue();
        r.env = JsonValue();
        one.run = std::move(r);
        listed.push_back(std::move(one));
    }
    return listed;
}

// Counts every matching run; the filter's limit and offset are not applied.
StorageResult<std::int64_t> MemoryStorage::count_runs(const RunFilter& filter) const {
    ENTER("count_runs");
    return static_cast<std::int64_t>(
        std::count_if(runs_.begin(), runs_.end(), [&](const RunMeta& r) { return run_matches(filter, r); }));
}

// Only runs on the filter's page are counted, since run_sizes_of pages through listed_runs_of.
StorageResult<RecordsSize> MemoryStorage::size_runs(const RunFilter& filter) const {
    ENTER("size_runs");
    RecordsSize size;
    for (const auto& run : run_sizes_of(filter)) {
        ++size.records;
        size.bytes += run.bytes;
    }
    return size;
}

StorageResult<void> MemoryStorage::each_run_config_keys(const RunFilter& filter,
                                                        const std::function<void(RunConfigKeys&)>& visit) const {
    // Rows are gathered under the lock, and visit is called after the inner block has released it.
    std::vector<RunConfigKeys> listed;
    {
        ENTER("each_run_config_keys");
        auto rows = select(runs_, [&](const RunMeta& r) { return run_matches(filter, r); });
        std::stable_sort(rows.begin(), rows.end(),
                         [](const RunMeta& a, const RunMeta& b) { return a.created_at > b.created_at; });
        // Names read from the config's text, as SQLite reads them.
        for (const auto& r : page(std::move(rows), filter.limit, filter.offset)) {
            // Key names come from parsing the config's text, not from walking the JsonValue.
            listed.push_back({r.run_id, r.sweep_id, json_object_keys(json_value_text(r.config))});
        }
    }
    for (auto& run : listed) visit(run);
    return {};
}

// Runs without an owner never match. The names are sorted and duplicates removed, so each project
// appears once, in byte order.
StorageResult<std::vector<std::string>> MemoryStorage::list_run_projects(std::int64_t owner_id) const {
    ENTER("list_run_projects");
    std::vector<std::string> names;
    for (const auto& r : runs_) {
        if (r.owner_id == owner_id) names.push_back(r.project);
    }
    std::ranges::sort(names);
    const auto [end, last] = std::ranges::unique(names);
    names.erase(end, last);
    return names;
}

// Only the scan of runs_ holds the lock; sorting the local copy runs without it.
StorageResult<RecordsSize> MemoryStorage::size_run_projects(std::int64_t owner_id) const {
    std::vector<std::string> names;
    {
        ENTER("size_run_projects");
        for (const auto& r : runs_) {
            if (r.owner_id == owner_id) names.push_back(r.project);
        }
    }
    std::ranges::sort(names);
    // unique moves the distinct names to the front and leaves a tail that is not erased, so both
    // the count and the byte sum stop at `end`. ["a", "bb", "a"] gives 2 records and 3 bytes.
    const auto [end, last] = std::ranges::unique(names);
    RecordsSize size{.records = static_cast<std::uint64_t>(end - names.begin())};
    for (auto it = names.begin(); it != end; ++it) size.bytes += it->size();
    return size;
}

StorageResult<std::vector<RunStateRow>> MemoryStorage::get_run_states(std::span<const std::string> run_ids) const {
    // Output follows the order of run_ids. Unknown ids are left out, and an id asked for twice
    // appears twice.
    ENTER("get_run_states");
    std::vector<RunStateRow> states;
    for (const auto& id : run_ids) {
        for (const auto& r : runs_) {
            if (r.run_id == id) states.push_back({r.run_id, r.state, r.owner_id});
        }
    }
    return states;
}

StorageResult<std::optional<RunMeta>> MemoryStorage::get_run(const std::string& run_id) const {
    ENTER("get_run");
    for (const auto& r : runs_) {
        if (r.run_id == run_id) return std::optional<RunMeta>(r);
    }
    return std::optional<RunMeta>();
}

StorageResult<std::optional<RunDirections>> MemoryStorage::get_run_directions(
    const std::string& run_id, std::span<const std::string_view> keys) const {
    // The requested keys are counted for tests even when the run is unknown or the call returns
    // early.
    ENTER("get_run_directions");
    direction_keys_asked_ += keys.size();
    for (const auto& r : runs_) {
        if (r.run_id != run_id) continue;
        RunDirections directions{.stamp = r.stamp, .metric_directions = {}};
        // A run whose config is not an object still yields its stamp, with metric_directions left
        // at its default.
        if (!r.config.is_object()) return std::optional<RunDirections>(std::move(directions));
        // metric_directions becomes an object only when the config holds one. It then gets just
        // the requested keys that are present, so asking for ["loss"] when only "acc" is stored
        // gives an empty object.
        if (auto it = r.config.find("metric_directions"); it != r.config.end() && it->is_object()) {
            directions.metric_directions = JsonValue::object();
            for (std::string_view key : keys) {
                if (auto entry = it->find(key); entry != it->end())
                    directions.metric_directions[std::string(key)] = *entry;
            }
        }
        return std::optional<RunDirections>(std::move(directions));
    }
    return std::optional<RunDirections>();
}

StorageResult<void> MemoryStorage::heartbeat(const std::string& run_id, double ts) const {
    // Sets the heartbeat of the first run with the id. An unknown run is a not_found error, not a
    // no-op.
    ENTER("heartbeat");
    for (auto& r : runs_) {
        if (r.run_id == run_id) {
            r.heartbeat_at = ts;
            return {};
        }
    }
    return storage_failure(StorageError::not_found(run_id));
}

StorageResult<bool> MemoryStorage::set_run_state(const std::string& run_id, const RunStateChange& change) const {
    // An unknown run is a not_found error, while a refused change returns false. With keep_final
    // set, a run already finished, crashed or killed keeps its state.
    ENTER("set_run_state");
    for (auto& r : runs_) {
        if (r.run_id != run_id) continue;
        if (change.keep_final && (r.state == "finished" || r.state == "crashed" || r.state == "killed")) return false;
        // A stale change is allowed only on a running run whose heartbeat is more than
        // timeout_secs old. With now 100 and timeout 60, a heartbeat at 40 gives 60, which is not
        // greater than 60, so it is refused; a heartbeat at 39 is accepted.
        if (change.stale &&
            !(r.state == "running" && r.heartbeat_at && change.stale->now - *r.heartbeat_at > change.stale->timeout_secs)) {
            return false;
        }
        r.state = change.state;
        // The heartbeat changes only when the change carries one; otherwise the stored value
        // stays.
        if (change.heartbeat_at) r.heartbeat_at = change.heartbeat_at;
        return true;
    }
    return storage_failure(StorageError::not_found(run_id));
}

StorageResult<void> MemoryStorage::delete_run(const std::string& run_id) const {
    // Fails with not_found when no run has the id, and then nothing else is removed. Otherwise
    // every per-run record and run share goes with it. Reports are not per run and stay.
    ENTER("delete_run");
    auto of_run = [&](const auto& row) { return row.run_id == run_id; };
    if (std::erase_if(runs_, of_run) == 0) return storage_failure(StorageError::not_found(run_id));
    std::erase_if(metrics_, of_run);
    std::erase_if(histograms_, of_run);
    std::erase_if(summaries_, of_run);
    std::erase_if(texts_, of_run);
    std::erase_if(figures_, of_run);
    std::erase_if(tables_, of_run);
    std::erase_if(media_, of_run);
    std::erase_if(shares_, [&](const ShareInfo& s) { return s.resource_type == "run" && s.resource_id == run_id; });
    std::erase_if(dashboards_, of_run);
    return {};
}

StorageResult<std::optional<std::int64_t>> MemoryStorage::get_project_owner(const std::string& project) const {
    ENTER("get_project_owner");
    return project_owner_locked(project);
}

// Caller holds mutex_. The owner is taken from the earliest-created run that has one. The
// comparison is strict, so on equal times the first run in runs_ wins. Runs without an owner are
// skipped, and a project with no owned runs gives nullopt.
std::optional<std::int64_t> MemoryStorage::project_owner_locked(const std::string& project) const {
    const RunMeta* earliest = nullptr;
    for (const auto& r : runs_) {
        if (r.project == project && r.owner_id && (!earliest || r.created_at < earliest->created_at)) earliest = &r;
    }
    return earliest ? earliest->owner_id : std::nullopt;
}

// Summaries, texts and figures.

StorageResult<void> MemoryStorage::upsert_summary(std::span<const SummaryRow> rows, RunChecks* checks) const {
    ENTER("upsert_summary");
    // The batch size is logged before any row is checked, so a batch whose rows are all dropped is
    // still recorded.
    summary_call_sizes_.push_back(rows.size());
    check_runs_locked(rows, checks);
    for (const auto& row : rows) {
        if (dropped_by(checks, row.run_id)) continue;
        // Rows are keyed by run, key and context. A second row with the same key in one batch is
        // merged into the first one just stored.
        auto it = std::find_if(summaries_.begin(), summaries_.end(), [&](const SummaryRow& s) {
            return s.run_id == row.run_id && s.key == row.key && s.context == row.context;
        });
        if (it == summaries_.end()) {
            summaries_.push_back(row);
            continue;
        }
        // As the backends merge: an absent member keeps the stored value, and a row with a
        // direction never moves the stored one back.
        merge_summary(*it, row);
    }
    return {};
}

StorageResult<std::vector<SummaryRow>> MemoryStorage::get_summary(std::span<const std::string> run_ids) const {
    // Results keep the order of summaries_, not of run_ids. The set also makes repeated ids
    // harmless.
    ENTER("get_summary");
    const std::set<std::string> wanted(run_ids.begin(), run_ids.end());
    return select(summaries_, [&](const SummaryRow& s) { return wanted.contains(s.run_id); });
}

StorageResult<std::vector<SummaryRow>> MemoryStorage::get_series_summaries(const std::string& run_id,
                                                                          std::span<const SeriesName> series) const {
    ENTER("get_series_summaries");
    // Counts the series as given, so duplicates in the request are counted too.
    series_asked_ += series.size();
    const std::set<SeriesName> wanted(series.begin(), series.end());
    return select(summaries_, [&](const SummaryRow& s) {
        return s.run_id == run_id && wanted.contains(SeriesName{s.key, s.context});
    });
}

StorageResult<bool> MemoryStorage::has_summary(const std::string& run_id) const {
    ENTER("has_summary");
    return std::ranges::any_of(summaries_, [&](const SummaryRow& s) { return s.run_id == run_id; });
}

StorageResult<void> MemoryStorage::insert_texts(std::span<const TextRow> rows) const {
    // Appended as given, with no run checks and no deduplication.
    ENTER("insert_texts");
    texts_.insert(texts_.end(), rows.begin(), rows.end());
    return {};
}

StorageResult<RecordsSize> MemoryStorage::size_run_records(RunRecords what, const std::string& run_id,
                                                           const std::optional<std::string>& filter,
                                                           std::optional<std::int64_t> after_step) const {
    // Each matching row is written out with write_json, and the length of that text is its size.
    ENTER("size_run_records");
    // Sized by the records' text, as the other stores size them by their texts or files.
    RecordsSize size;
    const auto count = [&](const auto& rows, auto keep) {
        for (const auto& row : rows) {
            if (row.run_id != run_id || !keep(row)) continue;
            std::string text;
            write_json(text, row);
            ++size.records;
            size.bytes += text.size();
        }
    };
    switch (what) {
        case RunRecords::Texts:
            // For texts, an absent or empty filter both match every name. The other kinds match
            // every row only when the filter is absent, so an empty filter there matches only
            // empty names or kinds.
            count(texts_, [&](const TextRow& t) {
                return (!filter || filter->empty() || t.name == *filter) && (!after_step || t.step > *after_step);
            });
            break;
        case RunRecords::Figures: count(figures_, [&](const FigureRow& f) { return matches(filter, f.name); }); break;
        case RunRecords::Tables: count(tables_, [&](const TableRow& t) { return matches(filter, t.name); }); break;
        case RunRecords::Media: count(media_, [&](const MediaRow& m) { return matches(filter, m.kind); }); break;
    }
    return size;
}

StorageResult<std::vector<TextRow>> MemoryStorage::query_texts(const std::string& run_id, const std::string& name,
                                                               std::optional<std::int64_t> after_step) const {
    // An empty name means every text of the run; after_step keeps only later steps.
    ENTER("query_texts");
    auto rows = select(texts_, [&](const TextRow& t) {
        return t.run_id == run_id && (name.empty() || t.name == name) && (!after_step || t.step > *after_step);
    });
    sort_by_step(rows);
    return rows;
}

StorageResult<void> MemoryStorage::insert_figure(const FigureRow& row) const {
    // Stored as given, with no run checks.
    ENTER("insert_figure");
    figures_.push_back(row);
    return {};
}

StorageResult<std::vector<FigureRow>> MemoryStorage::query_figures(const std::string& run_id,
                                                                   const std::optional<std::string>& name) const {
    ENTER("query_figures");
    auto rows = select(figures_, [&](const FigureRow& f) { return f.run_id == run_id && matches(name, f.name); });
    sort_by_step(rows);
    return rows;
}

// Users and theme.

StorageResult<std::int64_t> MemoryStorage::insert_user(const UserRow& user) const {
    // A taken username is an invalid_operation error and nothing is stored.
    ENTER("insert_user");
    for (const auto& u : users_) {
        if (u.username == user.username) return storage_failure(StorageError::invalid_operation("username already exists"));
    }
    UserRow stored = user;
    // next_id_ is shared with tables and media, so a user, a table and a user inserted in turn get
    // ids n, n+1 and n+2. Ids are unique across the three kinds but not consecutive within one.
    stored.id = next_id_++;
    users_.push_back(stored);
    return *stored.id;
}

StorageResult<std::optional<UserRow>> MemoryStorage::get_user_by_username(const std::string& username) const {
    ENTER("get_user_by_username");
    for (const auto& u : users_) {
        if (u.username == username) return std::optional<UserRow>(u);
    }
    return std::optional<UserRow>();
}

StorageResult<std::optional<UserRow>> MemoryStorage::get_user_by_id(std::int64_t id) const {
    ENTER("get_user_by_id");
    for (const auto& u : users_) {
        if (u.id == id) return std::optional<UserRow>(u);
    }
    return std::optional<UserRow>();
}

StorageResult<std::vector<UserRow>> MemoryStorage::list_users(std::optional<std::int64_t> limit,
                                                              std::optional<std::int64_t> offset) const {
    // Users come in insertion order; without a limit, at most 100 are returned.
    ENTER("list_users");
    return page(users_, limit, offset);
}

StorageResult<std::int64_t> MemoryStorage::count_users() const {
    ENTER("count_users");
    return static_cast<std::int64_t>(users_.size());
}

StorageResult<RecordsSize> MemoryStorage::size_users(std::optional<std::int64_t> limit,
                                                     std::optional<std::int64_t> offset) const {
    // Sizes only the page picked by limit and offset, summing the four text fields of each user.
    ENTER("size_users");
    RecordsSize size;
    for (const auto& u : page(users_, limit, offset)) {
        ++size.records;
        size.bytes += u.username.size() + u.password.size() + u.role.size() + u.theme.size();
    }
    return size;
}

StorageResult<void> MemoryStorage::update_user_role(std::int64_t id, const std::string& role) const {
    // An unknown id changes nothing and is not an error.
    ENTER("update_user_role");
    for (auto& u : users_) {
        if (u.id == id) u.role = role;
    }
    return {};
}

StorageResult<void> MemoryStorage::update_user_password(std::int64_t id, const std::string& password) const {
    ENTER("update_user_password");
    for (auto& u : users_) {
        if (u.id == id) u.password = password;
    }
    return {};
}

StorageResult<void> MemoryStorage::delete_user(std::int64_t id) const {
    ENTER("delete_user");
    std::erase_if(users_, [&](const UserRow& u) { return u.id == id; });
    return {};
}

// An unknown user gets default_theme_json() rather than an error or empty text.
StorageResult<std::string> MemoryStorage::get_user_theme(std::int64_t id) const {
    ENTER("get_user_theme");
    for (const auto& u : users_) {
        if (u.id == id) return u.theme;
    }
    return default_theme_json();
}

StorageResult<void> MemoryStorage::update_user_theme(std::int64_t id, const std::string& theme) const {
    ENTER("update_user_theme");
    for (auto& u : users_) {
        if (u.id == id) u.theme = theme;
    }
    return {};
}

// Reports and project deletion.

StorageResult<std::string> MemoryStorage::insert_report(const ReportRow& report) const {
    // Any id in the argument is replaced by a new random one, and that new id is returned.
    ENTER("insert_report");
    ReportRow stored = report;
    stored.id = new_id("report_");
    reports_.push_back(stored);
    return *stored.id;
}

// Updates every report with the id; an unknown id is silently ignored.
StorageResult<void> MemoryStorage::update_report(const std::string& id, const std::string& title,
                                                 const std::string& body) const {
    ENTER("update_report");
    for (auto& r : reports_) {
        if (r.id == id) {
            r.title = title;
            r.body = body;
        }
    }
    return {};
}

StorageResult<void> MemoryStorage::delete_report(const std::string& id) const {
    ENTER("delete_report");
    std::erase_if(reports_, [&](const ReportRow& r) { return r.id == id; });
    return {};
}

StorageResult<std::vector<ReportRow>> MemoryStorage::list_reports(const std::optional<std::string>& project,
                                                                  std::optional<std::int64_t> owner_id,
                                                                  std::optional<std::int64_t> limit,
                                                                  std::optional<std::int64_t> offset) const {
    // Filters by project and owner, with absent values matching all, and then pages.
    ENTER("list_reports");
    return page(select(reports_, [&](const ReportRow& r) {
                    return matches(project, r.project) && (!owner_id || r.owner_id == owner_id);
                }),
                limit, offset);
}

StorageResult<std::int64_t> MemoryStorage::count_reports(const std::optional<std::string>& project,
                                                         std::optional<std::int64_t> owner_id) const {
    // Same filter as list_reports, with no paging.
    ENTER("count_reports");
    return static_cast<std::int64_t>(std::count_if(reports_.begin(), reports_.end(), [&](const ReportRow& r) {
        return matches(project, r.project) && (!owner_id || r.owner_id == owner_id);
    }));
}

StorageResult<RecordsSize> MemoryStorage::size_reports(const std::optional<std::string>& project,
                                                       std::optional<std::int64_t> owner_id,
                                                       std::optional<std::int64_t> limit,
                                                       std::optional<std::int64_t> offset) const {
    // Sizes only the paged reports; a report without an id counts zero for it.
    ENTER("size_reports");
    RecordsSize size;
    for (const auto& r : page(select(reports_, [&](const ReportRow& r) {
                                  return matches(project, r.project) && (!owner_id || r.owner_id == owner_id);
                              }),
                              limit, offset)) {
        ++size.records;
        size.bytes += r.id.value_or("").size() + r.project.size() + r.title.size() + r.body.size();
    }
    return size;
}

StorageResult<std::uint64_t> MemoryStorage::delete_runs_by_project(const std::string& project) const {
    // project_deletion_refusal is given the number of running runs in the project. If it refuses,
    // nothing is removed.
    ENTER("delete_runs_by_project");
    const auto running = std::count_if(runs_.begin(), runs_.end(), [&](const RunMeta& r) {
        return r.project == project && r.state == "running";
    });
    if (auto refused = project_deletion_refusal(running)) return storage_failure(std::move(*refused));
    // Run ids are collected before runs_ is erased, since the other tables are matched by run id,
    // not by project.
    std::set<std::string> ids;
    for (const auto& r : runs_) {
        if (r.project == project) ids.insert(r.run_id);
    }
    auto of_project = [&](const auto& row) { return ids.contains(row.run_id); };
    std::erase_if(runs_, of_project);
    std::erase_if(metrics_, of_project);
    std::erase_if(histograms_, of_project);
    std::erase_if(summaries_, of_project);
    std::erase_if(texts_, of_project);
    std::erase_if(figures_, of_project);
    std::erase_if(tables_, of_project);
    std::erase_if(media_, of_project);
    std::erase_if(shares_, [&](const ShareInfo& s) { return s.resource_type == "run" && ids.contains(s.resource_id); });
    std::erase_if(dashboards_, of_project);
    // Reports go by project name, so they are removed even when the project has no runs.
    std::erase_if(reports_, [&](const ReportRow& r) { return r.project == project; });
    // Returns the number of runs removed, not the number of records.
    return static_cast<std::uint64_t>(ids.size());
}

StorageResult<std::optional<ReportRow>> MemoryStorage::get_report(const std::string& id) const {
    ENTER("get_report");
    for (const auto& r : reports_) {
        if (r.id == id) return std::optional<ReportRow>(r);
    }
    return std::optional<ReportRow>();
}

// Explores and run dashboards.

StorageResult<std::string> MemoryStorage::insert_explore(const ExploreRow& explore) const {
    ENTER("insert_explore");
    ExploreRow stored = explore;
    // Any id in the argument is replaced by a new random one, and that new id is returned.
    stored.id = new_id("explore_");
    explores_.push_back(stored);
    return *stored.id;
}

StorageResult<void> MemoryStorage::update_explore(const std::string& id, const std::string& title,
                                                  const std::string& description, const std::string& run_ids,
                                                  const std::string& chart_defs, const std::string& config) const {
    // Every field is replaced and updated_at is set to the current time. An unknown id changes
    // nothing.
    ENTER("update_explore");
    for (auto& e : explores_) {
        if (e.id == id) {
            e.title = title;
            e.description = description;
            e.run_ids = run_ids;
            e.chart_defs = chart_defs;
            e.config = config;
            e.updated_at = now_ts();
        }
    }
    return {};
}

StorageResult<void> MemoryStorage::delete_explore(const std::string& id) const {
    ENTER("delete_explore");
    std::erase_if(explores_, [&](const ExploreRow& e) { return e.id == id; });
    return {};
}

StorageResult<std::vector<ExploreRow>> MemoryStorage::list_explores(std::int64_t owner_id,
                                                                    const std::optional<std::string>& project,
                                                                    std::optional<std::int64_t> limit,
                                                                    std::optional<std::int64_t> offset) const {
    // An owner_id of 0 matches explores of every owner.
    ENTER("list_explores");
    return page(select(explores_, [&](const ExploreRow& e) {
                    return (owner_id == 0 || e.owner_id == owner_id) && matches(project, e.project);
                }),
                limit, offset);
}

StorageResult<std::int64_t> MemoryStorage::count_explores(std::int64_t owner_id,
                                                          const std::optional<std::string>& project) const {
    ENTER("count_explores");
    return static_cast<std::int64_t>(std::count_if(explores_.begin(), explores_.end(), [&](const ExploreRow& e) {
        return (owner_id == 0 || e.owner_id == owner_id) && matches(project, e.project);
    }));
}

StorageResult<RecordsSize> MemoryStorage::size_explores(std::int64_t owner_id, const std::optional<std::string>& project,
                                                        std::optional<std::int64_t> limit,
                                                        std::optional<std::int64_t> offset) const {
    // Sizes only the paged explores, summing their text fields.
    ENTER("size_explores");
    RecordsSize size;
    for (const auto& e : page(select(explores_, [&](const ExploreRow& e) {
                                  return (owner_id == 0 || e.owner_id == owner_id) && matches(project, e.project);
                              }),
                              limit, offset)) {
        ++size.records;
        size.bytes += e.id.value_or("").size() + e.project.size() + e.title.size() + e.description.size() +
                      e.run_ids.size() + e.chart_defs.size() + e.config.size();
    }
    return size;
}

StorageResult<std::optional<ExploreRow>> MemoryStorage::get_explore(const std::string& id) const {
    ENTER("get_explore");
    for (const auto& e : explores_) {
        if (e.id == id) return std::optional<ExploreRow>(e);
    }
    return std::optional<ExploreRow>();
}

StorageResult<std::string> MemoryStorage::insert_run_dashboard(const RunDashboardRow& dashboard) const {
    // Any id in the argument is replaced by a new random one, and that new id is returned.
    ENTER("insert_run_dashboard");
    RunDashboardRow stored = dashboard;
    stored.id = new_id("dash_");
    dashboards_.push_back(stored);
    return *stored.id;
}

StorageResult<void> MemoryStorage::update_run_dashboard(const std::string& id, const std::string& title,
                                                        const std::string& layout) const {
    // Title, layout and updated_at change; the dashboard keeps its run.
    ENTER("update_run_dashboard");
    for (auto& d : dashboards_) {
        if (d.id == id) {
            d.title = title;
            d.layout = layout;
            d.updated_at = now_ts();
        }
    }
    return {};
}

StorageResult<void> MemoryStorage::delete_run_dashboard(const std::string& id) const {
    ENTER("delete_run_dashboard");
    std::erase_if(dashboards_, [&](const RunDashboardRow& d) { return d.id == id; });
    return {};
}

StorageResult<std::vector<RunDashboardRow>> MemoryStorage::list_run_dashboards(const std::string& run_id) const {
    // Ordered by created_at, then id, so dashboards created at the same time still come in a fixed
    // order.
    ENTER("list_run_dashboards");
    auto rows = select(dashboards_, [&](const RunDashboardRow& d) { return d.run_id == run_id; });
    std::sort(rows.begin(), rows.end(), [](const RunDashboardRow& a, const RunDashboardRow& b) {
        return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
    });
    return rows;
}

StorageResult<RecordsSize> MemoryStorage::size_run_dashboards(const std::string& run_id) const {
    // Counts every dashboard of the run, with no paging.
    ENTER("size_run_dashboards");
    RecordsSize size;
    for (const auto& d : dashboards_) {
        if (d.run_id != run_id) continue;
        ++size.records;
        size.bytes += d.id.value_or("").size() + d.run_id.size() + d.title.size() + d.layout.size();
    }
    return size;
}

StorageResult<std::optional<RunDashboardRow>> MemoryStorage::get_run_dashboard(const std::string& id) const {
    ENTER("get_run_dashboard");
    for (const auto& d : dashboards_) {
        if (d.id == id) return std::optional<RunDashboardRow>(d);
    }
    return std::optional<RunDashboardRow>();
}

// Tables, media and artifacts.

StorageResult<std::int64_t> MemoryStorage::insert_table(const TableRow& table) const {
    // The id comes from next_id_, the counter shared with users and media.
    ENTER("insert_table");
    TableRow stored = table;
    stored.id = next_id_++;
    tables_.push_back(stored);
    return *stored.id;
}

StorageResult<std::vector<TableRow>> MemoryStorage::query_tables(const std::string& run_id,
                                                                 const std::optional<std::string>& name) const {
    ENTER("query_tables");
    // Every table of the run, or only those with the given name, stable-sorted by step.
    auto rows = select(tables_, [&](const TableRow& t) { return t.run_id == run_id && matches(name, t.name); });
    sort_by_step(rows);
    return rows;
}

StorageResult<std::optional<TableRow>> MemoryStorage::get_table_by_id(std::int64_t id) const {
    ENTER("get_table_by_id");
    for (const auto& t : tables_) {
        if (t.id == id) return std::optional<TableRow>(t);
    }
    return std::optional<TableRow>();
}

StorageResult<std::int64_t> MemoryStorage::insert_media(const MediaRow& media) const {
    // The id comes from next_id_, the counter shared with users and tables.
    ENTER("insert_media");
    MediaRow stored = media;
    stored.id = next_id_++;
    media_.push_back(stored);
    return *stored.id;
}

StorageResult<std::vector<MediaRow>> MemoryStorage::query_media(const std::string& run_id,
                                                                const std::optional<std::string>& kind) const {
    ENTER("query_media");
    // An absent kind returns all media of the run, sorted by step.
    auto rows = select(media_, [&](const MediaRow& m) { return m.run_id == run_id && matches(kind, m.kind); });
    sort_by_step(rows);
    return rows;
}

StorageResult<std::optional<MediaRow>> MemoryStorage::get_media_by_id(std::int64_t id) const {
    ENTER("get_media_by_id");
    for (const auto& m : media_) {
        if (m.id == id) return std::optional<MediaRow>(m);
    }
    return std::optional<MediaRow>();
}

StorageResult<void> MemoryStorage::insert_artifact(const ArtifactRow&) const {
    ENTER("insert_artifact");
    return {};
}

// Shares and API tokens.

StorageResult<void> MemoryStorage::create_share(const std::string& token, const std::string& resource_type,
                                                const std::string& resource_id,
                                                std::optional<double> expires_at) const {
    // A token already in use is an invalid_operation error. The share is stamped with the current
    // time as its creation time.
    ENTER("create_share");
    for (const auto& s : shares_) {
        if (s.token == token) return storage_failure(StorageError::invalid_operation("share token already exists"));
    }
    shares_.push_back(ShareInfo{token, resource_type, resource_id, now_ts(), expires_at});
    return {};
}

StorageResult<std::optional<ShareTarget>> MemoryStorage::get_share(const std::string& token) const {
    // Returns the target and expiry without checking whether the share has expired.
    ENTER("get_share");
    for (const auto& s : shares_) {
        if (s.token == token) return std::optional<ShareTarget>(ShareTarget{s.resource_type, s.resource_id, s.expires_at});
    }
    return std::optional<ShareTarget>();
}

StorageResult<std::vector<ShareInfo>> MemoryStorage::list_shares(std::optional<std::int64_t> limit,
                                                                 std::optional<std::int64_t> offset) const {
    // Shares in insertion order; without a limit, at most 100 are returned.
    ENTER("list_shares");
    return page(shares_, limit, offset);
}

StorageResult<std::int64_t> MemoryStorage::count_shares() const {
    ENTER("count_shares");
    return static_cast<std::int64_t>(shares_.size());
}

StorageResult<void> MemoryStorage::delete_share(const std::string& token) const {
    ENTER("delete_share");
    std::erase_if(shares_, [&](const ShareInfo& s) { return s.token == token; });
    return {};
}

StorageResult<void> MemoryStorage::update_share_expiry(const std::string& token,
                                                       std::optional<double> expires_at) const {
    // Passing nullopt removes the expiry. An unknown token is ignored.
    ENTER("update_share_expiry");
    for (auto& s : shares_) {
        if (s.token == token) s.expires_at = expires_at;
    }
    return {};
}

StorageResult<std::uint64_t> MemoryStorage::delete_expired_shares() const {
    // A share is removed only when its expiry is strictly before now; shares with no expiry stay.
    // Returns how many were removed.
    ENTER("delete_expired_shares");
    const double now = now_ts();
    return static_cast<std::uint64_t>(
        std::erase_if(shares_, [&](const ShareInfo& s) { return s.expires_at && *s.expires_at < now; }));
}

StorageResult<void> MemoryStorage::create_api_token(const std::string& token, std::int64_t user_id,
                                                    const std::optional<std::string>& name,
                                                    std::optional<double> expires_at) const {
    // A token already in use is an invalid_operation error. The creation time is the current time.
    ENTER("create_api_token");
    for (const auto& t : tokens_) {
        if (t.token == token) return storage_failure(StorageError::invalid_operation("api token already exists"));
    }
    tokens_.push_back(ApiToken{token, user_id, name, now_ts(), expires_at});
    return {};
}

StorageResult<std::vector<ApiToken>> MemoryStorage::list_api_tokens(std::int64_t user_id) const {
    ENTER("list_api_tokens");
    // Tokens of the user in the order they were created, including expired ones.
    return select(tokens_, [&](const ApiToken& t) { return t.user_id == user_id; });
}

StorageResult<RecordsSize> MemoryStorage::size_api_tokens(std::int64_t user_id) const {
    ENTER("size_api_tokens");
    RecordsSize size;
    for (const auto& t : tokens_) {
        if (t.user_id != user_id) continue;
        ++size.records;
        // A token without a name counts only its token text.
        size.bytes += t.token.size() + t.name.value_or("").size();
    }
    return size;
}

StorageResult<void> MemoryStorage::delete_api_token(const std::string& token) const {
    ENTER("delete_api_token");
    std::erase_if(tokens_, [&](const ApiToken& t) { return t.token == token; });
    return {};
}

StorageResult<std::uint64_t> MemoryStorage::delete_api_tokens_by_name(const std::string& name) const {
    // Tokens with no name never match, since the name is compared as an optional. Returns how many
    // were removed.
    ENTER("delete_api_tokens_by_name");
    return static_cast<std::uint64_t>(std::erase_if(tokens_, [&](const ApiToken& t) { return t.name == name; }));
}

StorageResult<void> MemoryStorage::update_api_token_expiry(const std::string& token,
                                                           std::optional<double> expires_at) const {
    ENTER("update_api_token_expiry");
    for (auto& t : tokens_) {
        if (t.token == token) t.expires_at = expires_at;
    }
    return {};
}

StorageResult<std::optional<TokenHolder>> MemoryStorage::get_user_by_api_token(const std::string& token) const {
    // Unlike delete_expired_shares, an expiry equal to now already counts as expired here. A token
    // whose user no longer exists gives nullopt, just like an unknown token.
    ENTER("get_user_by_api_token");
    const double now = now_ts();
    for (const auto& t : tokens_) {
        if (t.token != token || (t.expires_at && !(*t.expires_at > now))) continue;
        for (const auto& u : users_) {
            if (u.id == t.user_id) return std::optional<TokenHolder>(TokenHolder{u, t.expires_at});
        }
    }
    return std::optional<TokenHolder>();
}

}  // namespace vondrik::testing
