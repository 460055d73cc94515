/*
 * Declares the SQLite implementation of the Storage interface, along with the tuning for deleting
 * runs. The constructor is private, so open is the only way to get an object. It hands the pool,
 * the scan and deletion tuning and two flags read from the first connection to that constructor.
 * Every override is const, so the tuning, read_only_ and runs_stamped_ keep their values for the
 * object's whole life. Besides the pool, the object keeps an access counter behind
 * access_generation and a disk free-space reader behind check_space.
 */
#pragma once

// The Storage backend on one SQLite database file, shared by every thread of the process and by
// other processes opening the same file. All state lives in the database; the object only holds
// the connection pool.

#include "core/storage/access_count.hpp"
#include "core/storage/disk_space.hpp"
#include "core/storage/sqlite/connection_pool.hpp"
#include "core/storage/sqlite/operation_support.hpp"
#include "core/storage/sqlite/split_thinning.hpp"
#include "core/storage/storage.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace vondrik {

namespace sqlite {

// How runs are deleted. A run's record goes in one short transaction that reserves its id; its
// rows go in later ones of at most `rows_per_step` rows each, the last of which frees the id. So
// no deletion holds the write lock for long, however large the run.
struct DeletionTuning {
    // With the default, the rows of a run holding 50,000 rows go in three steps of 20,000, 20,000
    // and 10,000.
    std::int64_t rows_per_step = 20'000;
    // For tests, called on the deleting thread: right before a deletion asks for the write lock
    // to decide what goes, and after each step that removed rows, with their number.
    std::function<void()> before_deciding;
    // Both hooks stay empty unless set. open moves the whole struct into the storage, so the hooks
    // live as long as the object.
    std::function<void(std::int64_t rows)> after_step;
};

}  // namespace sqlite

// Marked final, so these overrides are the last in the chain.
class SqliteStorage final : public Storage {
public:
    // Parses the URL, opens one connection to prove the database usable, brings the schema up to
    // date (not on a read-only connection: runs of a file from before stamps then read with
    // stamp 0). Every failure is a Database error.
    static StorageResult<std::shared_ptr<SqliteStorage>> open(std::string_view database_url,
                                                              sqlite::PoolLimits limits = {},
                                                              sqlite::ScanTuning scan = {},
                                                              sqlite::DeletionTuning deletion = {});

    // A batch's rows go to the write-ahead log and then into the file with their index entries:
    // about three times their bytes, against the free space of the database file's disk. A quick
    // look leaves a margin, for the reading it takes may be a moment old.
    StorageResult<SpaceCheck> check_space(std::span<const SeriesGrowth> series, std::uint64_t backlog,
                                          bool quick) const override;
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
    StorageResult<bool> id_reserved(const std::string& run_id) const override;
    StorageResult<std::vector<std::string>> reserved_ids() const override;
    // A default std::stop_token can never have a stop requested, so a caller passing none gets no
    // stop signal.
    StorageResult<DeletionEnd> finish_deletion(const std::string& run_id, std::stop_token stop = {}) const override;
    // Answered from the flag set at open, with no trip to the database.
    bool read_only() const override { return read_only_; }
    // Forwards to the access counter the object holds; the value is read without any database
    // work.
    std::optional<std::uint64_t> access_generation() const override { return access_.now(); }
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
    StorageResult<std::vector<ExploreRow>> list_explores(std::int64_t owner_id,
                                                         const std::optional<std::string>& project,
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

    // The thread holds a connection of its own; groups are transactions on it (none for an
    // in-memory database, whose readers would wait on a long write lock).
    StorageResult<std::unique_ptr<WriteSession>> open_write_session() const override;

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
    // Reached only from open, which has already proved the pool usable and learned both flags from
    // its first connection.
    SqliteStorage(std::unique_ptr<sqlite::ConnectionPool> pool, sqlite::ScanTuning scan,
                  sqlite::DeletionTuning deletion, bool runs_stamped, bool read_only)
        : pool_(std::move(pool)), scan_(scan), deletion_(std::move(deletion)), runs_stamped_(runs_stamped),
          read_only_(read_only) {}

    // Runs one statement with its values bound; the changed-row count is dropped.
    template <typename... Args>
    StorageResult<void> execute(std::string_view sql, const Args&... args) const;

    // The storage owns the pool: destroying the last shared_ptr from open destroys the pool with
    // it.
    std::unique_ptr<sqlite::ConnectionPool> pool_;
    // Copied from open's argument; the const methods cannot change it afterwards.
    sqlite::ScanTuning scan_;
    // Moved in from open, together with any test hooks it carries.
    sqlite::DeletionTuning deletion_;
    // False on a read-only file from before stamps: its runs are read with stamp 0.
    bool runs_stamped_;
    // The connections cannot write (mode=ro, a file without write permission): the schema is
    // read as it stands, and may lack tables.
    bool read_only_;
    // Default-constructed; access_generation reports its now().
    AccessCount access_;
    // Default-constructed; check_space asks it for a recent reading on a quick check and a current
    // one otherwise.
    DiskFreeSpace disk_;
};

// The lambda captures sql and args by reference. pool_->run returns the job's own result, so the
// job has finished before execute returns.
template <typename... Args>
StorageResult<void> SqliteStorage::execute(std::string_view sql, const Args&... args) const {
    return pool_->run([&](sqlite::Connection& conn) -> StorageResult<void> {
        auto changed = sqlite::execute(conn, sql, args...);
        // The connection-level error is rewrapped as this backend's result type, keeping its
        // marks.
        if (!changed) return storage_failure(changed.error());
        return {};
    });
}

}  // namespace vondrik
