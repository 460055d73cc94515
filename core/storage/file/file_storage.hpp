#pragma once

// The Storage backend on a directory of compact JSON files: collections at the root, one
// directory per run below <project>/<run_id>. No cache and no index: every operation reads what
// it needs from disk. Every writing operation holds the directory's writer lock from its first
// read to its last rename, so writers in this and other processes never lose each other's work;
// readers take no lock and see whole files thanks to the rename.

#include "core/storage/access_count.hpp"
#include "core/storage/disk_space.hpp"
#include "core/storage/file/file_io.hpp"
#include "core/storage/file/record_files.hpp"
#include "core/storage/file/root_files.hpp"
#include "core/storage/file/write_group.hpp"
#include "core/storage/file/writer_lock.hpp"
#include "core/storage/file/written_files.hpp"
#include "core/storage/storage.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vondrik {

class FileStorage final : public Storage {
public:
    // Creates the directory and its missing parents (Io on failure); reads nothing.
    static StorageResult<std::shared_ptr<FileStorage>> open(std::filesystem::path root);

    const std::filesystem::path& root() const { return root_; }

    // Groups keep the writes of metrics, histograms and summaries in memory and write each file
    // once when the group commits; each call still answers for itself when it is made.
    StorageResult<std::unique_ptr<WriteSession>> open_write_session() const override;

    std::optional<StorageError> check_series_name(std::string_view key, std::string_view context) const override;
    // Each series is a file the writer rewrites: a batch of more costs the writer seconds.
    std::size_t max_batch_series() const override { return kMaxBatchSeries; }
    static constexpr std::size_t kMaxBatchSeries = 2'000;
    // Each series file is copied whole with the new rows before it replaces the old one: a batch
    // needs the files' sizes free again, beside what it adds (see space_check.cpp).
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
    // While a deletion of the id has its files left (get_run finds no run then): from before
    // this process takes the lock for it, and while its moved directory stands.
    StorageResult<bool> id_reserved(const std::string& run_id) const override;
    StorageResult<std::vector<std::string>> reserved_ids() const override;
    // Removes the moved directory of a deletion of the id, file by file (no lock needed: no scan
    // reads it), stopping between two files once `stop` is requested.
    StorageResult<DeletionEnd> finish_deletion(const std::string& run_id, std::stop_token stop = {}) const override;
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
    std::optional<std::uint64_t> access_generation() const override { return access_.now(); }

private:
    explicit FileStorage(std::filesystem::path root) : root_(std::move(root)) {}

    // The thread's open write group holds the lock already.
    StorageResult<file_store::WriterLock> lock() const {
        if (file_store::WriteGroup::active(this)) return file_store::WriterLock::held_by_thread();
        return file_store::WriterLock::acquire(root_);
    }
    // Into the thread's open write group (see staged_whole).
    template <JsonRecordType Row>
    StorageResult<void> append_list(const std::filesystem::path& file, std::span<const Row> rows,
                                    const std::vector<std::size_t>& group) const {
        return file_store::WriteGroup::active(this)->append(file, rows, group);
    }
    // Runs stage() in the thread's open write group or, without one, in a group of its own
    // (holding `held`) committed at the end: the files of one call are written all or none, so
    // a call refused for the disk's sake and tried again stores no row twice. A call that fails
    // for the disk's sake while staging writes nothing; one that fails otherwise still writes
    // what it staged, as it would file by file.
    template <typename Stage>
    StorageResult<void> staged_whole(file_store::WriterLock held, Stage&& stage) const {
        if (file_store::WriteGroup::active(this)) return stage();
        file_store::WriteGroup group(this, std::move(held), written_);
        auto staged = stage();
        if (!staged && staged.error().passes_later()) return staged;
        if (auto committed = group.commit(); !committed) return committed;
        return staged;
    }

    std::filesystem::path run_dir(const RunMeta& run) const { return root_ / run.project / run.run_id; }
    // The summary rows stored below a run directory: read, or only counted with the bytes of their
    // keys and contexts as their files' names give them.
    StorageResult<std::vector<SummaryRow>> read_run_summary(const std::filesystem::path& dir) const;
    StorageResult<RecordsSize> size_run_summary(const std::filesystem::path& dir) const;

    // The runs stored below one project directory, their configs and environments left null (the
    // files read one at a time, none into a tree).
    StorageResult<std::vector<RunMeta>> scan_project(const std::string& project) const;
    // Whether the project holds runs, and its owner (get_project_owner's answer): the owner of
    // its oldest run that has one, the run stored first of equally old ones.
    struct ProjectOwner {
        bool has_runs = false;
        std::optional<std::int64_t> owner;
        std::string run_dir;  // of the run that gives the owner, when one does
        double created_at = 0.0;
        bool operator==(const ProjectOwner&) const = default;
    };
    // From the project's owner record while it matches the project directory and the run it
    // names; else, under the lock, from every run file of the project, and the record is
    // written again.
    StorageResult<ProjectOwner> find_project_owner(const std::string& project) const;
    // The same with the lock held.
    StorageResult<ProjectOwner> project_owner_locked(const std::string& project) const;
    // The record's answer while it matches (no run file read), else none.
    StorageResult<std::optional<ProjectOwner>> recorded_project_owner(const std::string& project) const;
    // From every run file of the project, one at a time, of each only its project, time and owner
    // read (no config built into a tree, but every file read through). Of equally old owned runs
    // the one in directory `keep_tie` (the one a stale record named) wins, else the first found.
    // A file that does not read fails it, as it may hold the oldest run.
    StorageResult<ProjectOwner> scan_project_owner(const std::string& project, std::string_view keep_tie) const;
    // Writes the project's owner record for `owner` with the stamps the project directory and the
    // owner's run directory have now; hold the lock. A record that cannot be written goes.
    void save_owner_record(const std::string& project, const ProjectOwner& owner) const;
    // Removes the project's owner record; hold the lock.
    StorageResult<void> drop_owner_record(const std::string& project) const;
    // Keeps the record of the run's project true once the run's directory went, `before` being the
    // owner as recorded before (none when no record matched); hold the lock.
    void record_run_removed(const RunMeta& run, const std::optional<ProjectOwner>& before) const;
    // A run file of a listing's page, as a first pass over every run found it.
    struct ListedRunFile {
        double created_at = 0;
        std::uint64_t bytes = 0;  // of its file
        std::filesystem::path file;
        std::string run_id;
        std::string project;
    };
    // The run files list_runs reads for `filter`, in its order: every run is read and matched
    // one at a time (no config read into a tree), and only its time, size, file, id and project
    // are kept.
    StorageResult<std::vector<ListedRunFile>> run_page_files(const RunFilter& filter) const;
    // The run stored as <project>/<run_id>/run.json in any project; only those files are read.
    StorageResult<std::optional<RunMeta>> find_run(const std::string& run_id) const;
    // Writes the run's record, unless `stored` (its id's record) is in another project, with the
    // stored stamp or, for a new run, a new one, and keeps the project's owner record true, `before`
    // being the owner it recorded (none when no record matched); hold the lock.
    StorageResult<void> write_run(const RunMeta& run, const std::optional<RunMeta>& stored,
                                  const std::optional<ProjectOwner>& before) const;
    // find_run, with NotFound carrying the run id when there is none.
    StorageResult<RunMeta> require_run(const std::string& run_id) const;
    // The series files of query's run that can hold its key and context, each opened in turn
    // (run_id required); a file gone meanwhile is skipped.
    StorageResult<void> for_each_metric_file(
        const MetricQuery& query, const std::function<StorageResult<void>(const file_store::OpenFile&)>& visit) const;
    // The directories <project>/<run_id> that hold a run.json, without reading them.
    StorageResult<std::vector<std::filesystem::path>> run_dirs() const;

    // The next id of the counter shared by users, tables and media, above floor; hold the lock.
    StorageResult<std::int64_t> next_id(std::int64_t floor = 0) const;
    // The stamp of a run stored under an id that holds none (RunMeta::stamp); hold the lock.
    StorageResult<std::int64_t> next_run_stamp() const;
    // The stamp and owner of the run stored under `run_id` (what run checks compare), none when
    // there is none.
    StorageResult<std::optional<RunChecks::Current>> run_now(const std::string& run_id) const;

    // Moves the run's directory to its deletion directory, durably, so that the run is gone
    // before its data and a crash cannot bring it back; hold the lock. Where that cannot be done
    // (another file system) its files are removed in place, run.json last.
    StorageResult<void> hide_run_dir(const RunMeta& run) const;
    // Whether a deletion's moved directory stands for the id.
    StorageResult<bool> deletion_left(const std::string& run_id) const;
    // Drops the shares that open one of these runs, so that a later run reusing an id is not
    // opened by an old link; hold the lock.
    StorageResult<void> drop_run_shares(const std::vector<std::string>& run_ids) const;
    // Drops the dashboards of these runs, so that a later run reusing an id starts without them;
    // hold the lock.
    StorageResult<void> drop_run_dashboards(const std::vector<std::string>& run_ids) const;

    template <JsonRecordType R>
    StorageResult<std::vector<R>> load(std::string_view collection) const {
        return file_store::read_list_file<R>(root_ / collection);
    }
    // Load, change in memory, save; change(list) returns the operation's value or a failure,
    // which leaves the file untouched. rewrite_collection expects the lock to be held.
    template <JsonRecordType R, typename Change>
    auto rewrite_collection(std::string_view collection, Change&& change) const
        -> decltype(change(std::declval<std::vector<R>&>()));
    template <JsonRecordType R, typename Change>
    auto change_collection(std::string_view collection, Change&& change) const
        -> decltype(change(std::declval<std::vector<R>&>())) {
        auto held = lock();
        if (!held) return storage_failure(held.error());
        return rewrite_collection<R>(collection, std::forward<Change>(change));
    }

    // Appends metric or histogram rows to their series files below dir of each run, but those of
    // runs that `checks` finds replaced.
    template <JsonRecordType Row>
    StorageResult<void> append_series(std::span<const Row> rows, std::string_view dir, RunChecks* checks) const;

    // A record kept one per file in a directory of each run (tables, media): inserted under a
    // fresh id, queried per run, found by id across runs.
    template <JsonRecordType R>
    StorageResult<std::int64_t> insert_numbered(const R& row, std::string_view dir) const;
    template <JsonRecordType R, typename Keep>
    StorageResult<std::vector<R>> query_numbered(const std::string& run_id, std::string_view dir, Keep&& keep) const;
    template <JsonRecordType R>
    StorageResult<std::optional<R>> find_numbered(std::int64_t id, std::string_view dir) const;

    // The ids whose files a deletion of this process is removing; shared by the copies of
    // nothing, so guarded by its own mutex.
    struct Deleting {
        std::mutex mutex;
        std::multiset<std::string, std::less<>> ids;
    };
    // Marks ids as being deleted for as long as it lives.
    class DeletingIds {
    public:
        DeletingIds(Deleting& deleting, std::vector<std::string> ids);
        ~DeletingIds();
        DeletingIds(const DeletingIds&) = delete;
        DeletingIds& operator=(const DeletingIds&) = delete;

    private:
        Deleting& deleting_;
        std::vector<std::string> ids_;
    };

    std::filesystem::path root_;
    mutable Deleting deleting_;
    // List files as this store last wrote them, so appends need not read them back whole.
    mutable file_store::WrittenFiles written_;
    DiskFreeSpace disk_;
    AccessCount access_;
};

// Users, API tokens and shares hold secrets: their files are readable by the owner alone.
inline file_store::FileMode collection_mode(std::string_view collection) {
    using namespace file_store;
    const bool secret = collection == kUsersFile || collection == kApiTokensFile || collection == kSharesFile;
    return secret ? FileMode::Secret : FileMode::Shared;
}

template <JsonRecordType R, typename Change>
auto FileStorage::rewrite_collection(std::string_view collection, Change&& change) const
    -> decltype(change(std::declval<std::vector<R>&>())) {
    auto records = load<R>(collection);
    if (!records) return storage_failure(records.error());
    auto result = change(*records);
    if (!result) return result;
    auto saved = file_store::write_list_file(root_ / collection, *records, collection_mode(collection));
    if (!saved) return storage_failure(saved.error());
    return result;
}

}  // namespace vondrik
