/*
 * Declares a Storage test double whose rows sit in mutable containers behind one mutex, so the
 * const overrides can still record calls and change data. An operation is meant to run its hook
 * through run_hook before locking, then take mutex_ and pass its name to enter, which appends it
 * to calls_ and answers any Failure scripted in failures_, and only then touch the rows. The
 * *_locked helpers exist so that work shared between operations can run while mutex_ is already
 * held. Tests set up behaviour with fail, before, batch_series_bound and the two SpaceCheck
 * fields, run the code under test, and then read back calls, counters and row copies.
 */
#pragma once

// An in-memory Storage for unit tests: keeps rows in plain vectors, records the name of every
// operation called, and can be told to fail a named operation.

#include "core/storage/storage.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vondrik::testing {

// Every override in the class is const, as Storage declares them, which is why all state that
// operations change is declared mutable below.
class MemoryStorage : public Storage {
public:
    // Every later call of `operation` fails with `error`, `times` times (negative: always).
    void fail(const std::string& operation, StorageError error, int times = -1);
    void clear_failures();
    // Runs `hook` at the start of every later call of `operation`, outside the storage's own
    // lock, so a test can hold one call there while others go on.
    void before(const std::string& operation, std::function<void()> hook);
    std::vector<std::string> calls() const;
    std::size_t call_count(const std::string& operation) const;

    // Direct views for assertions.
    std::vector<MetricRow> metrics() const;
    std::vector<HistogramRow> histograms() const;
    std::vector<SummaryRow> summaries() const;
    // How many rows each upsert_summary call carried, in call order (calls made to fail aside).
    std::vector<std::size_t> summary_call_sizes() const;
    // The series get_series_summaries and the keys get_run_directions were asked for, in all.
    std::size_t series_asked() const;
    std::size_t direction_keys_asked() const;
    std::vector<RunMeta> runs() const;

    // The bound on the series of one ingest batch, as a backend would give it (0: none).
    std::size_t batch_series_bound = 0;
    // Returns the public field unchanged, so a test can set batch_series_bound to make the storage
    // report a per-batch limit like a real backend; the default 0 reports none.
    std::size_t max_batch_series() const override { return batch_series_bound; }

    // What check_space answers, to a quick look and to a full one (Fits by default); the
    // arguments of the last full one.
    SpaceCheck quick_space;
    SpaceCheck full_space;
    // Counts full checks only; a quick check returns before touching this counter or the two
    // fields below, so they keep describing the last full check even after later quick ones.
    mutable std::size_t full_space_checks = 0;
    mutable std::uint64_t last_backlog = 0;
    mutable std::uint64_t last_growth = 0;  // the bytes of all its series
    // Defined inline, it neither takes mutex_ nor goes through enter, so a space check never
    // appears in calls() and cannot be scripted to fail with fail(); tests steer it only through
    // quick_space and full_space.
    StorageResult<SpaceCheck> check_space(std::span<const SeriesGrowth> series, std::uint64_t backlog,
                                          bool quick) const override {
        // A quick check answers the scripted value at once and records nothing about its
        // arguments.
        if (quick) return quick_space;
        ++full_space_checks;
        last_backlog = backlog;
        // Reset before summing so the total covers only this call's series: series of 100 and 250
        // bytes leave last_growth at 350, and an empty span leaves 0.
        last_growth = 0;
        for (const auto& one : series) last_growth += one.bytes;
        return full_space;
    }

    // The RunChecks pointer defaults to null, so callers that need no run checks may omit it; when
    // given, check_runs_locked applies it to the runs the rows name.
    StorageResult<void> insert_metrics(std::span<const MetricRow> rows, RunChecks* checks = nullptr) const override;
    StorageResult<std::vector<MetricRow>> query_metrics(const MetricQuery& query) const override;
    StorageResult<std::vector<MetricSeriesCount>> list_metric_series(const MetricQuery& query) const override;
    StorageResult<std::optional<std::int64_t>> get_max_step(const std::string& run_id) const override;
    StorageResult<void> delete_metrics_for_run(const std::string& run_id) const override;
    StorageResult<void> insert_histograms(std::span<const HistogramRow> rows,
                                          RunChecks* checks = nullptr) const override;
    StorageResult<HistogramCount> count_histograms(const std::string& run_id, const std::optional<std::string>& key,
                                                   const std::optional<std::string>& context) const override;
    StorageResult<std::vector<HistogramRow>> query_histograms(const std::string& run_id,
                                                              const std::optional<std::string>& key,
                                                              const std::optional<std::string>& context) const override;
    StorageResult<void> delete_histograms_for_run(const std::string& run_id) const override;

    StorageResult<void> upsert_run(const RunMeta& run) const override;
    StorageResult<bool> create_run(const RunMeta& run, std::int64_t creator) const override;
    StorageResult<std::vector<RunMeta>> list_runs(const RunFilter& filter) const override;
    StorageResult<std::int64_t> count_runs(const RunFilter& filter) const override;
    StorageResult<RecordsSize> size_runs(const RunFilter& filter) const override;
    StorageResult<void> each_listed_run(const RunFilter& filter, const std::vector<RunSize>& page,
                                        const std::function<bool(ListedRun&)>& visit) const override;
    StorageResult<std::vector<RunSize>> size_each_run(const RunFilter& filter) const override;
    // The page's runs with their texts as SQLite stores them, and their sizes; hold the lock.
    std::vector<ListedRun> listed_runs_of(const RunFilter& filter) const;
    std::vector<RunSize> run_sizes_of(const RunFilter& filter) const;
    StorageResult<void> each_run_config_keys(const RunFilter& filter,
                                             const std::function<void(RunConfigKeys&)>& visit) const override;
    StorageResult<std::vector<RunHeartbeat>> list_running_heartbeats(const std::optional<std::string>& after,
                                                                     std::size_t limit) const override;
    StorageResult<std::vector<std::string>> list_run_projects(std::int64_t owner_id) const override;
    StorageResult<RecordsSize> size_run_projects(std::int64_t owner_id) const override;
    StorageResult<std::vector<RunStateRow>> get_run_states(std::span<const std::string> run_ids) const override;
    StorageResult<std::optional<RunMeta>> get_run(const std::string& run_id) const override;
    StorageResult<std::optional<RunDirections>> get_run_directions(const std::string& run_id,
                                                                   std::span<const std::string_view> keys) const override;
    StorageResult<void> heartbeat(const std::string& run_id, double ts) const override;
    StorageResult<bool> set_run_state(const std::string& run_id, const RunStateChange& change) const override;
    StorageResult<void> delete_run(const std::string& run_id) const override;
    StorageResult<std::optional<std::int64_t>> get_project_owner(const std::string& project) const override;

    StorageResult<void> upsert_summary(std::span<const SummaryRow> rows, RunChecks* checks = nullptr) const override;
    StorageResult<std::vector<SummaryRow>> get_summary(std::span<const std::string> run_ids) const override;
    StorageResult<std::vector<SummaryRow>> get_series_summaries(const std::string& run_id,
                                                                std::span<const SeriesName> series) const override;
    StorageResult<bool> has_summary(const std::string& run_id) const override;
    StorageResult<void> insert_texts(std::span<const TextRow> rows) const override;
    StorageResult<RecordsSize> size_run_records(RunRecords what, const std::string& run_id,
                                                const std::optional<std::string>& filter,
                                                std::optional<std::int64_t> after_step) const override;
    StorageResult<std::vector<TextRow>> query_texts(const std::string& run_id, const std::string& name,
                                                    std::optional<std::int64_t> after_step) const override;
    StorageResult<void> insert_figure(const FigureRow& row) const override;
    StorageResult<std::vector<FigureRow>> query_figures(const std::string& run_id,
                                                        const std::optional<std::string>& name) const override;

    StorageResult<std::int64_t> insert_user(const UserRow& user) const override;
    StorageResult<std::optional<UserRow>> get_user_by_username(const std::string& username) const override;
    StorageResult<std::optional<UserRow>> get_user_by_id(std::int64_t id) const override;
    StorageResult<std::vector<UserRow>> list_users(std::optional<std::int64_t> limit,
                                                   std::optional<std::int64_t> offset) const override;
    StorageResult<std::int64_t> count_users() const override;
    StorageResult<RecordsSize> size_users(std::optional<std::int64_t> limit,
                                          std::optional<std::int64_t> offset) const override;
    StorageResult<void> update_user_role(std::int64_t id, const std::string& role) const override;
    StorageResult<void> update_user_password(std::int64_t id, const std::string& password) const override;
    StorageResult<void> delete_user(std::int64_t id) const override;
    StorageResult<std::string> get_user_theme(std::int64_t id) const override;
    StorageResult<void> update_user_theme(std::int64_t id, const std::string& theme) const override;

    StorageResult<std::string> insert_report(const ReportRow& report) const override;
    StorageResult<void> update_report(const std::string& id, const std::string& title,
                                      const std::string& body) const override;
    StorageResult<void> delete_report(const std::string& id) const override;
    StorageResult<std::vector<ReportRow>> list_reports(const std::optional<std::string>& project,
                                                       std::optional<std::int64_t> owner_id,
                                                       std::optional<std::int64_t> limit,
                                                       std::optional<std::int64_t> offset) const override;
    StorageResult<std::int64_t> count_reports(const std::optional<std::string>& project,
                                              std::optional<std::int64_t> owner_id) const override;
    StorageResult<RecordsSize> size_reports(const std::optional<std::string>& project,
                                            std::optional<std::int64_t> owner_id, std::optional<std::int64_t> limit,
                                            std::optional<std::int64_t> offset) const override;
    StorageResult<std::uint64_t> delete_runs_by_project(const std::string& project) const override;
    StorageResult<std::optional<ReportRow>> get_report(const std::string& id) const override;

    StorageResult<std::string> insert_explore(const ExploreRow& explore) const override;
    StorageResult<void> update_explore(const std::string& id, const std::string& title,
                                       const std::string& description, const std::string& run_ids,
                                       const std::string& chart_defs, const std::string& config) const override;
    StorageResult<void> delete_explore(const std::string& id) const override;
    StorageResult<std::vector<ExploreRow>> list_explores(std::int64_t owner_id, const std::optional<std::string>& project,
                                                         std::optional<std::int64_t> limit,
                                                         std::optional<std::int64_t> offset) const override;
    StorageResult<std::int64_t> count_explores(std::int64_t owner_id,
                                               const std::optional<std::string>& project) const override;
    StorageResult<RecordsSize> size_explores(std::int64_t owner_id, const std::optional<std::string>& project,
                                             std::optional<std::int64_t> limit,
                                             std::optional<std::int64_t> offset) const override;
    StorageResult<std::optional<ExploreRow>> get_explore(const std::string& id) const override;
    StorageResult<std::string> insert_run_dashboard(const RunDashboardRow& dashboard) const override;
    StorageResult<void> update_run_dashboard(const std::string& id, const std::string& title,
                                             const std::string& layout) const override;
    StorageResult<void> delete_run_dashboard(const std::string& id) const override;
    StorageResult<std::vector<RunDashboardRow>> list_run_dashboards(const std::string& run_id) const override;
    StorageResult<RecordsSize> size_run_dashboards(const std::string& run_id) const override;
    StorageResult<std::optional<RunDashboardRow>> get_run_dashboard(const std::string& id) const override;

    StorageResult<std::int64_t> insert_table(const TableRow& table) const override;
    StorageResult<std::vector<TableRow>> query_tables(const std::string& run_id,
                                                      const std::optional<std::string>& name) const override;
    StorageResult<std::optional<TableRow>> get_table_by_id(std::int64_t id) const override;
    StorageResult<std::int64_t> insert_media(const MediaRow& media) const override;
    StorageResult<std::vector<MediaRow>> query_media(const std::string& run_id,
                                                     const std::optional<std::string>& kind) const override;
    StorageResult<std::optional<MediaRow>> get_media_by_id(std::int64_t id) const override;
    StorageResult<void> insert_artifact(const ArtifactRow& artifact) const override;

    StorageResult<void> create_share(const std::string& token, const std::string& resource_type,
                                     const std::string& resource_id, std::optional<double> expires_at) const override;
    StorageResult<std::optional<ShareTarget>> get_share(const std::string& token) const override;
    StorageResult<std::vector<ShareInfo>> list_shares(std::optional<std::int64_t> limit,
                                                      std::optional<std::int64_t> offset) const override;
    StorageResult<std::int64_t> count_shares() const override;
    StorageResult<void> delete_share(const std::string& token) const override;
    StorageResult<void> update_share_expiry(const std::string& token, std::optional<double> expires_at) const override;
    StorageResult<std::uint64_t> delete_expired_shares() const override;
    StorageResult<void> create_api_token(const std::string& token, std::int64_t user_id,
                                         const std::optional<std::string>& name,
                                         std::optional<double> expires_at) const override;
    StorageResult<std::vector<ApiToken>> list_api_tokens(std::int64_t user_id) const override;
    StorageResult<RecordsSize> size_api_tokens(std::int64_t user_id) const override;
    StorageResult<void> delete_api_token(const std::string& token) const override;
    StorageResult<std::uint64_t> delete_api_tokens_by_name(const std::string& name) const override;
    StorageResult<void> update_api_token_expiry(const std::string& token,
                                                std::optional<double> expires_at) const override;
    StorageResult<std::optional<TokenHolder>> get_user_by_api_token(const std::string& token) const override;

private:
    // One scripted failure: the error to return and how many more calls still get it; a negative
    // remaining comes from fail with a negative times and, as fail documents, means the failure
    // never runs out.
    struct Failure {
        StorageError error;
        int remaining;
    };

    // Records the call and answers the scripted failure, if any. Caller holds mutex_.
    std::optional<StorageError> enter(const char* operation) const;
    // Calls the hook that before stored for operation; it has to run before mutex_ is taken, as
    // the before comment requires, so a hook that blocks holds only its own call and not every
    // other operation.
    void run_hook(const char* operation) const;
    // upsert_run's write and get_project_owner's answer; caller holds mutex_.
    void store_run_locked(const RunMeta& run) const;
    // Runs `checks` on the runs `rows` name; caller holds mutex_.
    template <typename Row>
    void check_runs_locked(std::span<const Row> rows, RunChecks* checks) const;
    // get_project_owner's lookup for code that already holds mutex_; std::mutex is not recursive,
    // so a locked operation cannot call the public get_project_owner without deadlocking.
    std::optional<std::int64_t> project_owner_locked(const std::string& project) const;

    // The lock that enter and the *_locked helpers expect their caller to hold; it is mutable so
    // const overrides can lock it. The space-check fields above sit outside it.
    mutable std::mutex mutex_;
    mutable std::vector<std::string> calls_;
    // A std::map keyed by operation name, so each operation has at most one scripted failure at a
    // time.
    mutable std::map<std::string, Failure> failures_;
    // Not mutable: only before, a non-const setup call, can change it, while const operations can
    // only read it.
    std::map<std::string, std::function<void()>> hooks_;

    mutable std::vector<MetricRow> metrics_;
    mutable std::vector<HistogramRow> histograms_;
    mutable std::vector<RunMeta> runs_;
    mutable std::vector<SummaryRow> summaries_;
    mutable std::vector<std::size_t> summary_call_sizes_;
    // Running totals across all calls: two get_series_summaries calls asking for 3 and 2 series
    // leave series_asked_ at 5.
    mutable std::size_t series_asked_ = 0;
    mutable std::size_t direction_keys_asked_ = 0;
    mutable std::vector<TextRow> texts_;
    mutable std::vector<FigureRow> figures_;
    mutable std::vector<UserRow> users_;
    mutable std::vector<ReportRow> reports_;
    mutable std::vector<ExploreRow> explores_;
    mutable std::vector<RunDashboardRow> dashboards_;
    mutable std::vector<TableRow> tables_;
    mutable std::vector<MediaRow> media_;
    mutable std::vector<ShareInfo> shares_;
    mutable std::vector<ApiToken> tokens_;
    mutable std::int64_t next_id_ = 1;
    mutable std::int64_t last_stamp_ = 0;
};

}  // namespace vondrik::testing
