#pragma once

// The one interface through which the system reads and writes persistent data. Backends are
// synchronous and safe to call from any number of threads at once; the server runs them on its
// blocking pool, the Python module calls them directly.

#include "core/domain/records.hpp"
#include "core/storage/run_checks.hpp"
#include "core/storage/storage_error.hpp"

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vondrik {

// A limit that means "every row". Callers that must see everything (project deletion, the sweep
// listing) pass it instead of relying on a default page size.
inline constexpr std::int64_t kNoLimit = -1;

// The selection of list_runs and count_runs.
struct RunFilter {
    std::optional<std::string> project;
    std::optional<std::string> state;
    std::optional<std::string> sweep_id;
    std::optional<std::string> expr;  // never read by a backend
    std::optional<std::int64_t> limit;  // kNoLimit: every run
    std::optional<std::int64_t> offset;
    std::optional<std::int64_t> owner_id;
};

// The selection of query_metrics.
struct MetricQuery {
    std::optional<std::string> run_id;
    std::optional<std::string> key;
    std::optional<std::string> context;
    std::optional<std::int64_t> after_step;
    std::optional<std::uint64_t> max_points;
};

// One series of list_metric_series. Ordered by key, then context, bytewise.
struct MetricSeriesCount {
    std::string key;
    std::string context;
    // The points the selection holds of it, before any thinning; with the selection's max_points,
    // counted only up to max_points + 1, past which thinning reads no more.
    std::uint64_t points = 0;

    auto operator<=>(const MetricSeriesCount&) const = default;
};

// What query_histograms holds of a selection: its records, their buckets (limits and counts
// together) and the bytes of their texts (run id, key and context).
struct HistogramCount {
    std::uint64_t records = 0;
    std::uint64_t buckets = 0;
    std::uint64_t text_bytes = 0;

    void add(const HistogramRow& row) {
        ++records;
        buckets += row.bucket_limits.size() + row.bucket_counts.size();
        text_bytes += row.run_id.size() + row.key.size() + row.context.size();
    }
    bool operator==(const HistogramCount&) const = default;
};

// A run's texts, figures, tables or media records, as their listings read them.
enum class RunRecords { Texts, Figures, Tables, Media };

// What a listing of RunRecords holds, sized without reading the records: how many there are, or
// more (where storage can tell without reading them; else 0), and the bytes they take as stored
// (their texts, or the files that can hold them), never less than their texts.
struct RecordsSize {
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    bool operator==(const RecordsSize&) const = default;
};

// What a sweep listing reads of a run: its id, its sweep id and its config's member names.
struct RunConfigKeys {
    std::string run_id;
    std::optional<std::string> sweep_id;
    // The config's top-level member names, ascending by their bytes; none when it is no object.
    std::vector<std::string> config_keys;
    bool operator==(const RunConfigKeys&) const = default;
};

// A run of the run listing with its config and environment as stored texts (run.config and
// run.env left null). A text marked as is answers as it is: writing the tree read from it gives
// the same bytes (json_text_rewrites_as_is). Any other is read into a tree, null when it does not
// read, which is the tree list_runs gives.
struct ListedRun {
    RunMeta run;
    std::string config;
    std::string env;
    bool config_as_is = false;
    bool env_as_is = false;
    // Its summary rows, in no set order, read with it; none when they could not be read.
    std::vector<SummaryRow> summary;
};

// A run of list_runs's page sized before it is read: its id and project, the bytes of its stored
// texts as size_runs counts them, and its summary rows: how many, and the bytes of their key and
// context texts (the file store: as their files' names give them), none of them read.
struct RunSize {
    std::string run_id;
    std::string project;
    std::uint64_t bytes = 0;
    std::uint64_t summary_rows = 0;
    std::uint64_t summary_bytes = 0;
    bool operator==(const RunSize&) const = default;
};

// What GET /runs/states reads of a run: its state and owner, nothing else.
struct RunStateRow {
    std::string run_id;
    std::string state;
    std::optional<std::int64_t> owner_id;
    bool operator==(const RunStateRow&) const = default;
};

// What the heartbeat sweep reads of a running run: its id and last heartbeat, nothing else.
struct RunHeartbeat {
    std::string run_id;
    std::optional<double> heartbeat_at;
    bool operator==(const RunHeartbeat&) const = default;
};

// What the summary tap reads of a run: its stamp and, of its config's "metric_directions" member
// as get_run's config holds it, the entries of the keys asked for (an object, maybe empty); null
// when the config has no such member, or it or the member is no object.
struct RunDirections {
    std::int64_t stamp = 0;
    JsonValue metric_directions;
    bool operator==(const RunDirections&) const = default;
};

// One series of a run, as the summary tap asks for its stored summary.
struct SeriesName {
    std::string_view key;
    std::string_view context;
    auto operator<=>(const SeriesName&) const = default;
};

// What get_user_by_api_token answers: the token's user, and until when the token lives (none: for
// good).
struct TokenHolder {
    UserRow user;
    std::optional<double> expires_at;
};

// What get_share answers: the share's target and expiry, without judging the expiry.
struct ShareTarget {
    std::string resource_type;
    std::string resource_id;
    std::optional<double> expires_at;

    bool operator==(const ShareTarget&) const = default;
};

// What set_run_state changes of a run, and on which condition; whatever else the run holds stays.
struct RunStateChange {
    std::string state;
    std::optional<double> heartbeat_at;  // stored too when present
    // A run in a final state ("finished", "crashed", "killed") keeps it.
    bool keep_final = false;
    // Only a run still "running" whose heartbeat is more than timeout_secs older than now (the
    // heartbeat sweep); a run without heartbeat is left alone.
    struct StaleHeartbeat {
        double now = 0;
        double timeout_secs = 0;
        bool operator==(const StaleHeartbeat&) const = default;
    };
    std::optional<StaleHeartbeat> stale;

    bool operator==(const RunStateChange&) const = default;
};

// Taken by insert_artifact, which no backend stores.
struct ArtifactRow {
    std::string run_id;
    std::string name;
    std::string path;
};

// A series that an ingest batch grows, for the check of the disk's space made before the batch
// is acknowledged: its names (the key and context a logged name splits into) and about the bytes
// its new rows take once stored.
struct SeriesGrowth {
    std::string_view run_id;
    std::string_view key;
    std::string_view context;
    bool histogram = false;
    std::uint64_t bytes = 0;
};

// What Storage::check_space found. Short: the write needs `needed` bytes free at its peak, and
// the disk has `available` for it. Unsure: a quick check could not tell without reading storage.
struct SpaceCheck {
    enum class Fit { Fits, Short, Unsure };
    Fit fit = Fit::Fits;
    std::uint64_t needed = 0;
    std::uint64_t available = 0;
};

// The writes of one thread that makes storage calls one after another (the ingestion writer).
// While the session lives, a backend may run that thread's calls on the thread itself, and a
// group lets several calls share one transaction: a call that fails inside a group undoes either
// only its own changes or, where the backend saves the cost of undoing one call alone (SQLite),
// the whole group (see group_intact), and nothing of the group is kept unless the group commits.
// Created, used and destroyed on one thread.
class WriteSession {
public:
    virtual ~WriteSession() = default;

    // Begins a group; false when the backend has none, and every call then stands alone.
    virtual StorageResult<bool> begin_group() { return false; }
    // False once a failure has ended the group by itself (a failed call on SQLite, a full disk,
    // an I/O error): nothing of it will be kept, and later calls would no longer belong to it.
    virtual bool group_intact() const { return false; }
    virtual StorageResult<void> commit_group() { return {}; }
    virtual void rollback_group() {}
    // How many queued batches one group may take; 0: no bound by batches (the ingestion writer
    // bounds every group by its values).
    virtual std::size_t max_group_batches() const { return 0; }
    // Once `given_up` answers true (nobody waits for the writer any more), a call of the session
    // waiting for another connection's lock stops waiting and fails busy at once.
    virtual void stop_lock_waits_when(std::function<bool()> given_up) { (void)given_up; }
};

class Storage {
public:
    virtual ~Storage() = default;

    // For the calling thread; see WriteSession. The session keeps nothing alive: the storage
    // must outlive it.
    virtual StorageResult<std::unique_ptr<WriteSession>> open_write_session() const {
        return std::make_unique<WriteSession>();
    }

    // InvalidOperation when rows of this key and context cannot be stored for their names (the
    // file store: too long for a file name), so that callers refuse them before accepting them.
    virtual std::optional<StorageError> check_series_name(std::string_view key, std::string_view context) const {
        (void)key;
        (void)context;
        return std::nullopt;
    }
    // How many distinct series (a run's key and context, metrics and histograms apart) one ingest
    // batch may write; 0: no bound. A backend whose cost grows with the series a batch touches (the
    // file store rewrites a file per series) bounds it, so that no batch holds the writer long.
    virtual std::size_t max_batch_series() const { return 0; }
    // Whether the disk holding the storage has room now for rows growing these series, after
    // `backlog` bytes that writes acknowledged before will take. A backend that rewrites a file
    // per series (the file store) needs each file's size free again for its copy. `quick`: reads
    // nothing but the disk's free space, and answers Unsure where only a read could tell. A
    // backend that cannot tell answers Fits.
    virtual StorageResult<SpaceCheck> check_space(std::span<const SeriesGrowth> series, std::uint64_t backlog,
                                                  bool quick) const {
        (void)series;
        (void)backlog;
        (void)quick;
        return SpaceCheck{};
    }

    // Metrics and histograms. With `checks`, rows of a run deleted or replaced since the check
    // are dropped (see RunChecks); the call still succeeds.
    virtual StorageResult<void> insert_metrics(std::span<const MetricRow> rows, RunChecks* checks = nullptr) const = 0;
    virtual StorageResult<std::vector<MetricRow>> query_metrics(const MetricQuery& query) const = 0;
    // The series query_metrics would read for the same selection, ordered by key then context,
    // each with its number of points (capped, see MetricSeriesCount): readers size their work
    // before reading, and read a run's series one at a time.
    virtual StorageResult<std::vector<MetricSeriesCount>> list_metric_series(const MetricQuery& query) const = 0;
    virtual StorageResult<std::optional<std::int64_t>> get_max_step(const std::string& run_id) const = 0;
    virtual StorageResult<void> delete_metrics_for_run(const std::string& run_id) const = 0;
    virtual StorageResult<void> insert_histograms(std::span<const HistogramRow> rows,
                                                  RunChecks* checks = nullptr) const = 0;
    // What query_histograms would hold for the same selection, counted without holding it.
    virtual StorageResult<HistogramCount> count_histograms(const std::string& run_id,
                                                           const std::optional<std::string>& key,
                                                           const std::optional<std::string>& context) const = 0;
    virtual StorageResult<std::vector<HistogramRow>> query_histograms(
        const std::string& run_id, const std::optional<std::string>& key,
        const std::optional<std::string>& context) const = 0;
    virtual StorageResult<void> delete_histograms_for_run(const std::string& run_id) const = 0;

    // Runs.
    // The run is created or, when one is stored under its id, its state and heartbeat_at change.
    // While a deletion still holds the id (id_reserved), nothing is written and the failure is
    // StorageError::id_reserved: a run stored then would show the rows not yet removed.
    virtual StorageResult<void> upsert_run(const RunMeta& run) const = 0;
    // Stores a run that `creator` (not an administrator) creates, in one step with the check that
    // the project and the id are theirs to fill (may_create_run): no two creators both pass it.
    // False, and nothing written, when they are not; otherwise the write of upsert_run.
    virtual StorageResult<bool> create_run(const RunMeta& run, std::int64_t creator) const = 0;
    virtual StorageResult<std::vector<RunMeta>> list_runs(const RunFilter& filter) const = 0;
    virtual StorageResult<std::int64_t> count_runs(const RunFilter& filter) const = 0;
    // Each run of list_runs's page for the same filter, in its order, sized without reading it.
    virtual StorageResult<std::vector<RunSize>> size_each_run(const RunFilter& filter) const = 0;
    // The runs of `page` (size_each_run's answer for the same filter), in its order, each handed
    // to `visit` in turn with its config and environment as stored texts and its summary rows, all
    // read for it alone and dropped after its visit; `visit` returns false to stop. A run gone since, or no longer matching the filter, is
    // left out: what is read is never more than what was sized. No text is read into a tree unless
    // it is not as is (the file store: to fail where list_runs fails).
    virtual StorageResult<void> each_listed_run(const RunFilter& filter, const std::vector<RunSize>& page,
                                                const std::function<bool(ListedRun&)>& visit) const = 0;
    // The size of what list_runs reads for the same filter (its page), without reading it: the
    // runs and the bytes of their stored texts (config, env, tags, names; the file store: their
    // record files).
    virtual StorageResult<RecordsSize> size_runs(const RunFilter& filter) const = 0;
    // The runs of list_runs for the same filter, in its order, each handed to `visit` in turn and
    // read only for what RunConfigKeys holds: no config is read into a tree, and no run is held
    // after its visit.
    virtual StorageResult<void> each_run_config_keys(const RunFilter& filter,
                                                     const std::function<void(RunConfigKeys&)>& visit) const = 0;
    // The runs stored as "running" whose ids sort after `after` (bytewise; none: from the first),
    // ascending by id, at most `limit` of them, each read only for its id and heartbeat: no config
    // or environment is held, however large. The heartbeat sweep reads every running run so, a
    // page at a time.
    virtual StorageResult<std::vector<RunHeartbeat>> list_running_heartbeats(const std::optional<std::string>& after,
                                                                             std::size_t limit) const = 0;
    // The projects in which `owner_id` owns runs, each once, ascending by their bytes; and their
    // number and the bytes of their names, without reading them.
    virtual StorageResult<std::vector<std::string>> list_run_projects(std::int64_t owner_id) const = 0;
    virtual StorageResult<RecordsSize> size_run_projects(std::int64_t owner_id) const = 0;
    // The state and owner of each run stored under one of `run_ids`, once per run, in no set
    // order; the ids of no run are left out.
    virtual StorageResult<std::vector<RunStateRow>> get_run_states(std::span<const std::string> run_ids) const = 0;
    virtual StorageResult<std::optional<RunMeta>> get_run(const std::string& run_id) const = 0;
    // get_run's answer for the id read only for RunDirections, with the directions of `keys`: no
    // config or environment, nor the other directions, is built into a tree, however large. Fails
    // where get_run fails; absent where it finds no run.
    virtual StorageResult<std::optional<RunDirections>> get_run_directions(
        const std::string& run_id, std::span<const std::string_view> keys) const = 0;
    virtual StorageResult<void> heartbeat(const std::string& run_id, double ts) const = 0;
    // Changes the state of the run stored under the id in one step with finding it, so a run
    // deleted meanwhile is never written back: NotFound when there is none. Whether the change
    // applied (its condition held); a run kept as it was answers false.
    virtual StorageResult<bool> set_run_state(const std::string& run_id, const RunStateChange& change) const = 0;
    virtual StorageResult<void> delete_run(const std::string& run_id) const = 0;
    // Whether a deletion still holds the id, its rows not all gone: rows stored for it now would
    // be removed by that deletion, or outlive it into the id's next run.
    virtual StorageResult<bool> id_reserved(const std::string& run_id) const {
        (void)run_id;
        return false;
    }
    // The ids whose deletion was cut off (a crash, a failed step): their rows are not all gone.
    virtual StorageResult<std::vector<std::string>> reserved_ids() const { return std::vector<std::string>{}; }
    // Removes what is left of the run deleted under a reserved id, in the short steps of
    // delete_run, and frees the id; returns at once when the id is not reserved. Stops between
    // two steps once `stop` is requested: the id stays reserved. Says which of these it was.
    enum class DeletionEnd { Finished, NotReserved, Stopped };
    virtual StorageResult<DeletionEnd> finish_deletion(const std::string& run_id, std::stop_token stop = {}) const {
        (void)run_id;
        (void)stop;
        return DeletionEnd::NotReserved;
    }
    // Moves once each of this object's writes that may change who a token names or who may write
    // to a run is done: users, API tokens, run deletions (AccessCount). What was read after taking
    // the count holds, as far as this object's writes go, while the count has not moved. None when
    // the backend does not count them; other processes' writes are never counted.
    virtual std::optional<std::uint64_t> access_generation() const { return std::nullopt; }
    // True when the backend was opened without the right to write (a read-only database): every
    // write fails, so callers refuse them up front.
    virtual bool read_only() const { return false; }
    virtual StorageResult<std::optional<std::int64_t>> get_project_owner(const std::string& project) const = 0;

    // Summaries, texts and figures. `checks` as for insert_metrics.
    virtual StorageResult<void> upsert_summary(std::span<const SummaryRow> rows, RunChecks* checks = nullptr) const = 0;
    virtual StorageResult<std::vector<SummaryRow>> get_summary(std::span<const std::string> run_ids) const = 0;
    // The rows get_summary holds for these series of the run, each found by itself (SQLite: by the
    // table's key; the file store: its one file), so the cost follows the series asked, never the
    // run's: each found once, in no set order, series without one left out.
    virtual StorageResult<std::vector<SummaryRow>> get_series_summaries(const std::string& run_id,
                                                                        std::span<const SeriesName> series) const = 0;
    // Whether get_summary holds any row for the run, found without reading them.
    virtual StorageResult<bool> has_summary(const std::string& run_id) const = 0;
    virtual StorageResult<void> insert_texts(std::span<const TextRow> rows) const = 0;
    virtual StorageResult<std::vector<TextRow>> query_texts(const std::string& run_id, const std::string& name,
                                                            std::optional<std::int64_t> after_step) const = 0;
    virtual StorageResult<void> insert_figure(const FigureRow& row) const = 0;
    virtual StorageResult<std::vector<FigureRow>> query_figures(const std::string& run_id,
                                                                const std::optional<std::string>& name) const = 0;

    // The size of what query_texts, query_figures, query_tables or query_media reads for the
    // same selection. `filter` is the name (texts: none or "" for every name) or the media kind;
    // after_step is for texts.
    virtual StorageResult<RecordsSize> size_run_records(RunRecords what, const std::string& run_id,
                                                        const std::optional<std::string>& filter,
                                                        std::optional<std::int64_t> after_step) const = 0;

    // Users and theme.
    virtual StorageResult<std::int64_t> insert_user(const UserRow& user) const = 0;
    virtual StorageResult<std::optional<UserRow>> get_user_by_username(const std::string& username) const = 0;
    virtual StorageResult<std::optional<UserRow>> get_user_by_id(std::int64_t id) const = 0;
    virtual StorageResult<std::vector<UserRow>> list_users(std::optional<std::int64_t> limit,
                                                           std::optional<std::int64_t> offset) const = 0;
    virtual StorageResult<std::int64_t> count_users() const = 0;
    // The size of what list_users reads for the same page: its users and the bytes of their texts.
    virtual StorageResult<RecordsSize> size_users(std::optional<std::int64_t> limit,
                                                  std::optional<std::int64_t> offset) const = 0;
    virtual StorageResult<void> update_user_role(std::int64_t id, const std::string& role) const = 0;
    virtual StorageResult<void> update_user_password(std::int64_t id, const std::string& password) const = 0;
    virtual StorageResult<void> delete_user(std::int64_t id) const = 0;
    virtual StorageResult<std::string> get_user_theme(std::int64_t id) const = 0;
    virtual StorageResult<void> update_user_theme(std::int64_t id, const std::string& theme) const = 0;

    // Reports and project deletion.
    virtual StorageResult<std::string> insert_report(const ReportRow& report) const = 0;
    virtual StorageResult<void> update_report(const std::string& id, const std::string& title,
                                              const std::string& body) const = 0;
    virtual StorageResult<void> delete_report(const std::string& id) const = 0;
    virtual StorageResult<std::vector<ReportRow>> list_reports(const std::optional<std::string>& project,
                                                               std::optional<std::int64_t> owner_id,
                                                               std::optional<std::int64_t> limit,
                                                               std::optional<std::int64_t> offset) const = 0;
    virtual StorageResult<std::int64_t> count_reports(const std::optional<std::string>& project,
                                                      std::optional<std::int64_t> owner_id) const = 0;
    // The size of what list_reports reads for the same arguments: the reports and the bytes of
    // their texts.
    virtual StorageResult<RecordsSize> size_reports(const std::optional<std::string>& project,
                                                    std::optional<std::int64_t> owner_id,
                                                    std::optional<std::int64_t> limit,
                                                    std::optional<std::int64_t> offset) const = 0;
    virtual StorageResult<std::uint64_t> delete_runs_by_project(const std::string& project) const = 0;
    virtual StorageResult<std::optional<ReportRow>> get_report(const std::string& id) const = 0;

    // Explores and run dashboards. An owner_id of 0 means every owner.
    virtual StorageResult<std::string> insert_explore(const ExploreRow& explore) const = 0;
    virtual StorageResult<void> update_explore(const std::string& id, const std::string& title,
                                               const std::string& description, const std::string& run_ids,
                                               const std::string& chart_defs, const std::string& config) const = 0;
    virtual StorageResult<void> delete_explore(const std::string& id) const = 0;
    virtual StorageResult<std::vector<ExploreRow>> list_explores(std::int64_t owner_id,
                                                                 const std::optional<std::string>& project,
                                                                 std::optional<std::int64_t> limit,
                                                                 std::optional<std::int64_t> offset) const = 0;
    virtual StorageResult<std::int64_t> count_explores(std::int64_t owner_id,
                                                       const std::optional<std::string>& project) const = 0;
    // The size of what list_explores reads for the same arguments: the explores and the bytes of
    // their texts.
    virtual StorageResult<RecordsSize> size_explores(std::int64_t owner_id, const std::optional<std::string>& project,
                                                     std::optional<std::int64_t> limit,
                                                     std::optional<std::int64_t> offset) const = 0;
    virtual StorageResult<std::optional<ExploreRow>> get_explore(const std::string& id) const = 0;
    virtual StorageResult<std::string> insert_run_dashboard(const RunDashboardRow& dashboard) const = 0;
    virtual StorageResult<void> update_run_dashboard(const std::string& id, const std::string& title,
                                                     const std::string& layout) const = 0;
    virtual StorageResult<void> delete_run_dashboard(const std::string& id) const = 0;
    virtual StorageResult<std::vector<RunDashboardRow>> list_run_dashboards(const std::string& run_id) const = 0;
    // The size of what list_run_dashboards reads: the dashboards and the bytes of their texts.
    virtual StorageResult<RecordsSize> size_run_dashboards(const std::string& run_id) const = 0;
    virtual StorageResult<std::optional<RunDashboardRow>> get_run_dashboard(const std::string& id) const = 0;

    // Tables, media and artifacts.
    virtual StorageResult<std::int64_t> insert_table(const TableRow& table) const = 0;
    virtual StorageResult<std::vector<TableRow>> query_tables(const std::string& run_id,
                                                              const std::optional<std::string>& name) const = 0;
    virtual StorageResult<std::optional<TableRow>> get_table_by_id(std::int64_t id) const = 0;
    virtual StorageResult<std::int64_t> insert_media(const MediaRow& media) const = 0;
    virtual StorageResult<std::vector<MediaRow>> query_media(const std::string& run_id,
                                                             const std::optional<std::string>& kind) const = 0;
    virtual StorageResult<std::optional<MediaRow>> get_media_by_id(std::int64_t id) const = 0;
    virtual StorageResult<void> insert_artifact(const ArtifactRow& artifact) const = 0;

    // Shares and API tokens.
    virtual StorageResult<void> create_share(const std::string& token, const std::string& resource_type,
                                             const std::string& resource_id,
                                             std::optional<double> expires_at) const = 0;
    virtual StorageResult<std::optional<ShareTarget>> get_share(const std::string& token) const = 0;
    virtual StorageResult<std::vector<ShareInfo>> list_shares(std::optional<std::int64_t> limit,
                                                              std::optional<std::int64_t> offset) const = 0;
    virtual StorageResult<std::int64_t> count_shares() const = 0;
    virtual StorageResult<void> delete_share(const std::string& token) const = 0;
    virtual StorageResult<void> update_share_expiry(const std::string& token,
                                                    std::optional<double> expires_at) const = 0;
    virtual StorageResult<std::uint64_t> delete_expired_shares() const = 0;
    virtual StorageResult<void> create_api_token(const std::string& token, std::int64_t user_id,
                                                 const std::optional<std::string>& name,
                                                 std::optional<double> expires_at) const = 0;
    virtual StorageResult<std::vector<ApiToken>> list_api_tokens(std::int64_t user_id) const = 0;
    // The size of what list_api_tokens reads: the tokens and the bytes of their texts.
    virtual StorageResult<RecordsSize> size_api_tokens(std::int64_t user_id) const = 0;
    virtual StorageResult<void> delete_api_token(const std::string& token) const = 0;
    virtual StorageResult<std::uint64_t> delete_api_tokens_by_name(const std::string& name) const = 0;
    virtual StorageResult<void> update_api_token_expiry(const std::string& token,
                                                        std::optional<double> expires_at) const = 0;
    virtual StorageResult<std::optional<TokenHolder>> get_user_by_api_token(const std::string& token) const = 0;
};

using StorageHandle = std::shared_ptr<const Storage>;

// Opens the SQLite backend at a database URL ("sqlite:path?mode=rwc", a bare path, ":memory:").
StorageResult<StorageHandle> new_sqlite_storage(std::string_view database_url);

// Opens the file store on a data directory, creating it and its missing parents.
StorageResult<StorageHandle> new_file_storage(const std::filesystem::path& data_dir);

}  // namespace vondrik
