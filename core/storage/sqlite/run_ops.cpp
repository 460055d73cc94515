// Runs: create or update, list, count, look up, heartbeat, delete (with all their data), project
// owner and project deletion.

#include "core/storage/project_deletion.hpp"
#include "core/storage/run_creation.hpp"
#include "core/storage/sqlite/json_columns.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "core/storage/sqlite/transaction.hpp"

namespace vondrik {

using sqlite::Connection;
using sqlite::Statement;

namespace {

constexpr std::string_view kUpsertRun =
    "INSERT INTO runs (run_id, project, group_name, name, state, config, env, git_commit, sweep_id, created_at, "
    "heartbeat_at, tags, owner_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(run_id) DO UPDATE SET state = excluded.state, heartbeat_at = excluded.heartbeat_at";

constexpr std::string_view kListRuns =
    "SELECT run_id, project, group_name, name, state, config, env, git_commit, sweep_id, created_at, heartbeat_at, "
    "tags, owner_id, stamp FROM runs WHERE (?1 IS NULL OR project = ?1) AND (?2 IS NULL OR state = ?2) "
    "AND (?3 IS NULL OR runs.owner_id = ?3) AND (?4 IS NULL OR sweep_id = ?4) "
    "ORDER BY created_at DESC LIMIT ?5 OFFSET ?6";

constexpr std::string_view kCountRuns =
    "SELECT COUNT(*) FROM runs WHERE (?1 IS NULL OR project = ?1) AND (?2 IS NULL OR state = ?2) "
    "AND (?3 IS NULL OR runs.owner_id = ?3) AND (?4 IS NULL OR sweep_id = ?4)";

constexpr std::string_view kGetRun =
    "SELECT run_id, project, group_name, name, state, config, env, git_commit, sweep_id, created_at, heartbeat_at, "
    "tags, owner_id, stamp FROM runs WHERE run_id = ?";

constexpr std::string_view kRunStamp = "SELECT stamp FROM runs WHERE run_id = ?";

constexpr std::string_view kHeartbeat = "UPDATE runs SET heartbeat_at = ? WHERE run_id = ?";

constexpr std::string_view kProjectOwner =
    "SELECT owner_id FROM runs WHERE project = ? AND owner_id IS NOT NULL ORDER BY created_at LIMIT 1";

constexpr std::string_view kProjectHasRuns = "SELECT EXISTS (SELECT 1 FROM runs WHERE project = ?)";

constexpr std::string_view kProjectRunning = "SELECT COUNT(*) FROM runs WHERE project = ? AND state = 'running'";

constexpr std::string_view kProjectRunIds = "SELECT run_id FROM runs WHERE project = ?";

// Run ids are chosen by clients, so the run's share links and dashboards go with it: a later run
// reusing the id must not open through an old link nor inherit the old run's dashboards.
constexpr std::string_view kDeleteRunData[] = {
    "DELETE FROM metrics WHERE run_id = ?",    "DELETE FROM histograms WHERE run_id = ?",
    "DELETE FROM texts WHERE run_id = ?",      "DELETE FROM figures WHERE run_id = ?",
    "DELETE FROM tables WHERE run_id = ?",     "DELETE FROM media WHERE run_id = ?",
    "DELETE FROM run_summary WHERE run_id = ?", "DELETE FROM shares WHERE resource_type = 'run' AND resource_id = ?",
    "DELETE FROM run_dashboards WHERE run_id = ?", "DELETE FROM runs WHERE run_id = ?",
};

constexpr std::string_view kDeleteProjectReports = "DELETE FROM reports WHERE project = ?";

RunMeta read_run(Statement& s) {
    RunMeta run;
    run.run_id = s.text(0);
    run.project = s.text(1);
    run.group_name = s.optional_text(2);
    run.name = s.optional_text(3);
    run.state = s.text(4);
    run.config = sqlite::json_column_value(s.text(5));
    run.env = sqlite::json_column_value(s.text(6));
    run.git_commit = s.optional_text(7);
    run.sweep_id = s.optional_text(8);
    run.created_at = s.real(9);
    run.heartbeat_at = s.optional_real(10);
    run.tags = sqlite::tags_column_value(s.optional_text(11));
    run.owner_id = s.optional_integer(12);
    run.stamp = s.integer(13);
    return run;
}

// The write of upsert_run, inside the caller's transaction.
StorageResult<void> upsert_run_on(Connection& conn, const RunMeta& run) {
    auto done = sqlite::execute(conn, kUpsertRun, run.run_id, run.project, run.group_name, run.name, run.state,
                                sqlite::json_column_text(run.config), sqlite::json_column_text(run.env),
                                run.git_commit, run.sweep_id, run.created_at, run.heartbeat_at,
                                sqlite::tags_column_text(run.tags), run.owner_id);
    if (!done) return storage_failure(done.error());
    return {};
}

// One transaction per run: its data, shares and dashboards go together or not at all.
StorageResult<void> delete_run_on(Connection& conn, const std::string& run_id) {
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return storage_failure(tx.error());
    for (auto sql : kDeleteRunData) {
        if (auto done = sqlite::execute(conn, sql, run_id); !done) return storage_failure(done.error());
    }
    return tx->commit();
}

}  // namespace

StorageResult<std::optional<std::int64_t>> sqlite::run_stamp(Connection& conn, const std::string& run_id) {
    return sqlite::fetch_first(conn, kRunStamp, [](Statement& s) { return s.integer(0); }, run_id);
}

StorageResult<void> SqliteStorage::upsert_run(const RunMeta& run) const {
    return pool_->run([&](Connection& conn) -> StorageResult<void> {
        auto tx = sqlite::Transaction::begin(conn);
        if (!tx) return storage_failure(tx.error());
        if (auto done = upsert_run_on(conn, run); !done) return done;
        return tx->commit();
    });
}

StorageResult<bool> SqliteStorage::create_run(const RunMeta& run, std::int64_t creator) const {
    return pool_->run([&](Connection& conn) -> StorageResult<bool> {
        // The transaction holds the write lock from its first read, so what the check reads
        // stays true until the run is written.
        auto tx = sqlite::Transaction::begin(conn);
        if (!tx) return storage_failure(tx.error());
        auto owner = sqlite::fetch_first(conn, kProjectOwner, [](Statement& s) { return s.integer(0); }, run.project);
        if (!owner) return storage_failure(owner.error());
        auto has_runs = sqlite::fetch_count(conn, kProjectHasRuns, run.project);
        if (!has_runs) return storage_failure(has_runs.error());
        auto existing = sqlite::fetch_first(conn, kGetRun, read_run, run.run_id);
        if (!existing) return storage_failure(existing.error());
        if (!may_create_run(creator, *owner, *has_runs != 0, *existing)) return false;
        if (auto done = upsert_run_on(conn, run); !done) return storage_failure(done.error());
        if (auto committed = tx->commit(); !committed) return storage_failure(committed.error());
        return true;
    });
}

StorageResult<std::vector<RunMeta>> SqliteStorage::list_runs(const RunFilter& filter) const {
    return pool_->run([&](Connection& conn) {
        return sqlite::fetch_all(conn, kListRuns, read_run, filter.project, filter.state, filter.owner_id,
                                 filter.sweep_id, sqlite::page_limit(filter.limit), sqlite::page_offset(filter.offset));
    });
}

StorageResult<std::int64_t> SqliteStorage::count_runs(const RunFilter& filter) const {
    return pool_->run([&](Connection& conn) {
        return sqlite::fetch_count(conn, kCountRuns, filter.project, filter.state, filter.owner_id, filter.sweep_id);
    });
}

StorageResult<std::optional<RunMeta>> SqliteStorage::get_run(const std::string& run_id) const {
    return pool_->run([&](Connection& conn) { return sqlite::fetch_first(conn, kGetRun, read_run, run_id); });
}

StorageResult<void> SqliteStorage::heartbeat(const std::string& run_id, double ts) const {
    return pool_->run([&](Connection& conn) -> StorageResult<void> {
        auto changed = sqlite::execute(conn, kHeartbeat, ts, run_id);
        if (!changed) return storage_failure(changed.error());
        if (*changed == 0) return storage_failure(StorageError::not_found(run_id));
        return {};
    });
}

StorageResult<void> SqliteStorage::delete_run(const std::string& run_id) const {
    return pool_->run([&](Connection& conn) { return delete_run_on(conn, run_id); });
}

StorageResult<std::optional<std::int64_t>> SqliteStorage::get_project_owner(const std::string& project) const {
    return pool_->run([&](Connection& conn) {
        return sqlite::fetch_first(conn, kProjectOwner, [](Statement& s) { return s.integer(0); }, project);
    });
}

// Every run of the project is checked and deleted, however many there are, in one transaction:
// it holds the write lock from the check on, so no run is resumed or created in between.
StorageResult<std::uint64_t> SqliteStorage::delete_runs_by_project(const std::string& project) const {
    return pool_->run([&](Connection& conn) -> StorageResult<std::uint64_t> {
        auto tx = sqlite::Transaction::begin(conn);
        if (!tx) return storage_failure(tx.error());
        auto running = sqlite::fetch_count(conn, kProjectRunning, project);
        if (!running) return storage_failure(running.error());
        if (auto refused = project_deletion_refusal(*running)) return storage_failure(std::move(*refused));
        auto runs = sqlite::fetch_all(conn, kProjectRunIds, [](Statement& s) { return s.text(0); }, project);
        if (!runs) return storage_failure(runs.error());
        for (const auto& run_id : *runs) {
            if (auto done = delete_run_on(conn, run_id); !done) return storage_failure(done.error());
        }
        if (auto done = sqlite::execute(conn, kDeleteProjectReports, project); !done) {
            return storage_failure(done.error());
        }
        if (auto committed = tx->commit(); !committed) return storage_failure(committed.error());
        return static_cast<std::uint64_t>(runs->size());
    });
}

}  // namespace vondrik
