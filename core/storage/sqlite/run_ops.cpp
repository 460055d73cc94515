// Runs: create or update, list, count, look up, heartbeat, delete (with all their data), project
// owner and project deletion.

#include "core/json/json_keys.hpp"
#include "core/json/json_text.hpp"
#include "core/storage/project_deletion.hpp"
#include "core/storage/run_creation.hpp"
#include "core/storage/sqlite/json_columns.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "core/storage/sqlite/summary_fold.hpp"
#include "core/storage/sqlite/transaction.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <thread>
#include <tuple>

namespace vondrik {

using sqlite::Connection;
using sqlite::Statement;

namespace {

constexpr std::string_view kUpsertRun =
    "INSERT INTO runs (run_id, project, group_name, name, state, config, env, git_commit, sweep_id, created_at, "
    "heartbeat_at, tags, owner_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(run_id) DO UPDATE SET state = excluded.state, heartbeat_at = excluded.heartbeat_at";

// The filters of the listings. With a project the clause is plain equality, so that the project
// index serves it (an optional clause leaves the planner none) and gives the page in its order,
// with no sort of the project's runs; without one, every run is read anyway.
#define VONDRIK_OTHER_FILTERS \
    "AND (?2 IS NULL OR state = ?2) AND (?3 IS NULL OR runs.owner_id = ?3) AND (?4 IS NULL OR sweep_id = ?4)"
#define VONDRIK_ANY_PROJECT "WHERE (?1 IS NULL OR project = ?1) " VONDRIK_OTHER_FILTERS
#define VONDRIK_ONE_PROJECT "WHERE project = ?1 " VONDRIK_OTHER_FILTERS

// Which of the listings' statements serves `filter`: [1] when it names a project.
std::size_t by_project(const RunFilter& filter) { return filter.project ? 1 : 0; }

// Runs are read with their stamp, or with 0 where a read-only file from before stamps has none:
// indexed by by_project, then by whether the runs have stamps. Every listing and page orders
// equally old runs as stored, as the scan of the whole table does: the project index alone would
// order them by owner, backwards.
#define VONDRIK_LIST_RUNS(stamp, where)                                                                            \
    "SELECT run_id, project, group_name, name, state, config, env, git_commit, sweep_id, created_at, heartbeat_at, " \
    "tags, owner_id, " stamp " FROM runs " where " ORDER BY created_at DESC, rowid LIMIT ?5 OFFSET ?6"
constexpr std::string_view kListRuns[2][2] = {
    {VONDRIK_LIST_RUNS("0", VONDRIK_ANY_PROJECT), VONDRIK_LIST_RUNS("stamp", VONDRIK_ANY_PROJECT)},
    {VONDRIK_LIST_RUNS("0", VONDRIK_ONE_PROJECT), VONDRIK_LIST_RUNS("stamp", VONDRIK_ONE_PROJECT)},
};
#undef VONDRIK_LIST_RUNS

constexpr std::string_view kCountRuns[] = {
    "SELECT COUNT(*) FROM runs " VONDRIK_ANY_PROJECT,
    "SELECT COUNT(*) FROM runs " VONDRIK_ONE_PROJECT,
};

// One run of a page sized before, read again only if it still matches the filter.
constexpr std::string_view kListedRun[] = {
    "SELECT run_id, project, group_name, name, state, config, env, git_commit, sweep_id, created_at, heartbeat_at, "
    "tags, owner_id, 0 FROM runs WHERE run_id = ?5 AND (?1 IS NULL OR project = ?1) AND (?2 IS NULL OR state = ?2) "
    "AND (?3 IS NULL OR runs.owner_id = ?3) AND (?4 IS NULL OR sweep_id = ?4)",
    "SELECT run_id, project, group_name, name, state, config, env, git_commit, sweep_id, created_at, heartbeat_at, "
    "tags, owner_id, stamp FROM runs WHERE run_id = ?5 AND (?1 IS NULL OR project = ?1) AND (?2 IS NULL OR state = ?2) "
    "AND (?3 IS NULL OR runs.owner_id = ?3) AND (?4 IS NULL OR sweep_id = ?4)",
};

// The bytes of a run's texts as stored, as both sizings count them.
#define VONDRIK_RUN_TEXT_BYTES                                                                                    \
    "length(CAST(run_id AS BLOB)) + length(CAST(project AS BLOB)) + COALESCE(length(CAST(group_name AS BLOB)), 0) + " \
    "COALESCE(length(CAST(name AS BLOB)), 0) + length(CAST(state AS BLOB)) + "                                      \
    "COALESCE(length(CAST(config AS BLOB)), 0) + COALESCE(length(CAST(env AS BLOB)), 0) + "                         \
    "COALESCE(length(CAST(git_commit AS BLOB)), 0) + COALESCE(length(CAST(sweep_id AS BLOB)), 0) + "                \
    "COALESCE(length(CAST(tags AS BLOB)), 0)"

// The page of list_runs for the same filter, sized by the bytes of its texts as stored.
#define VONDRIK_SIZE_RUNS(where)                                                                       \
    "SELECT COUNT(*), COALESCE(SUM(bytes), 0) FROM (SELECT " VONDRIK_RUN_TEXT_BYTES " AS bytes FROM runs " \
    where " ORDER BY created_at DESC, rowid LIMIT ?5 OFFSET ?6)"
constexpr std::string_view kSizeRuns[] = {VONDRIK_SIZE_RUNS(VONDRIK_ANY_PROJECT),
                                          VONDRIK_SIZE_RUNS(VONDRIK_ONE_PROJECT)};
#undef VONDRIK_SIZE_RUNS

// Each run of the same page, by the same count.
#define VONDRIK_SIZE_EACH_RUN(where) \
    "SELECT run_id, project, " VONDRIK_RUN_TEXT_BYTES " FROM runs " where " ORDER BY created_at DESC, rowid LIMIT ?5 OFFSET ?6"
constexpr std::string_view kSizeEachRun[] = {VONDRIK_SIZE_EACH_RUN(VONDRIK_ANY_PROJECT),
                                             VONDRIK_SIZE_EACH_RUN(VONDRIK_ONE_PROJECT)};
#undef VONDRIK_SIZE_EACH_RUN

#undef VONDRIK_RUN_TEXT_BYTES

// A page's run's summary rows, sized by their names, by the index of their key.
constexpr std::string_view kSizeRunSummary =
    "SELECT COUNT(*), COALESCE(SUM(length(CAST(key AS BLOB)) + length(CAST(context AS BLOB))), 0) "
    "FROM run_summary WHERE run_id = ?";

// And read, while that run is written.
constexpr std::string_view kRunSummary =
    "SELECT run_id, key, context, last, best, best_step, min_val, max_val, user_val, direction FROM run_summary "
    "WHERE run_id = ?";

// What a sweep listing reads of list_runs's runs: the config as stored text, never a tree.
constexpr std::string_view kRunConfigKeys[] = {
    "SELECT run_id, sweep_id, config FROM runs " VONDRIK_ANY_PROJECT " ORDER BY created_at DESC, rowid LIMIT ?5 OFFSET ?6",
    "SELECT run_id, sweep_id, config FROM runs " VONDRIK_ONE_PROJECT " ORDER BY created_at DESC, rowid LIMIT ?5 OFFSET ?6",
};

#undef VONDRIK_ONE_PROJECT
#undef VONDRIK_ANY_PROJECT
#undef VONDRIK_OTHER_FILTERS

// By the primary key's index, in its order (bytewise): only the id and heartbeat of each running
// run are read, never its config or environment.
constexpr std::string_view kRunningHeartbeats =
    "SELECT run_id, heartbeat_at FROM runs WHERE state = 'running' AND (?1 IS NULL OR run_id > ?1) "
    "ORDER BY run_id LIMIT ?2";

// Ordered by their bytes: SQLite's own comparison of texts.
constexpr std::string_view kRunProjects = "SELECT DISTINCT project FROM runs WHERE owner_id = ? ORDER BY project";
constexpr std::string_view kSizeRunProjects =
    "SELECT COUNT(*), COALESCE(SUM(length(CAST(project AS BLOB))), 0) FROM "
    "(SELECT DISTINCT project FROM runs WHERE owner_id = ?)";

constexpr std::string_view kGetRunState = "SELECT run_id, state, owner_id FROM runs WHERE run_id = ?";

constexpr std::string_view kGetRun[] = {
    "SELECT run_id, project, group_name, name, state, config, env, git_commit, sweep_id, created_at, heartbeat_at, "
    "tags, owner_id, 0 FROM runs WHERE run_id = ?",
    "SELECT run_id, project, group_name, name, state, config, env, git_commit, sweep_id, created_at, heartbeat_at, "
    "tags, owner_id, stamp FROM runs WHERE run_id = ?",
};

// What the summary tap reads: the stamp and the config's text, never the environment.
constexpr std::string_view kGetRunDirections[] = {
    "SELECT 0, config FROM runs WHERE run_id = ?",
    "SELECT stamp, config FROM runs WHERE run_id = ?",
};


constexpr std::string_view kHeartbeat = "UPDATE runs SET heartbeat_at = ? WHERE run_id = ?";

// One statement finds the run and changes it, so a run deleted meanwhile is never written back.
// ?4: a final state is kept; ?5: only a running run whose heartbeat is more than ?7 older than ?6.
constexpr std::string_view kSetRunState =
    "UPDATE runs SET state = ?1, heartbeat_at = COALESCE(?2, heartbeat_at) WHERE run_id = ?3 "
    "AND NOT (?4 AND state IN ('finished', 'crashed', 'killed')) "
    "AND (NOT ?5 OR (state = 'running' AND heartbeat_at IS NOT NULL AND ?6 - heartbeat_at > ?7))";

// The project checks, by the project index alone (owner and any runs) or with each run's first
// page (its state): no config is read. Of equally old runs the one stored first owns the project
// (the index orders them by owner).
constexpr std::string_view kProjectOwner =
    "SELECT owner_id FROM runs WHERE project = ? AND owner_id IS NOT NULL ORDER BY created_at, rowid LIMIT 1";

constexpr std::string_view kProjectHasRuns = "SELECT EXISTS (SELECT 1 FROM runs WHERE project = ?)";

constexpr std::string_view kProjectRunning = "SELECT COUNT(*) FROM runs WHERE project = ? AND state = 'running'";

constexpr std::string_view kRunExists = "SELECT EXISTS (SELECT 1 FROM runs WHERE run_id = ?)";

// A deletion first removes the record (a project's: every record) in one short transaction and
// reserves the id until the run's rows are gone, step by step. Readers find no run from the first
// step on; rows left by a failed step stay out of sight, as no run shows them. Run ids are chosen
// by clients, so the run's share links and dashboards go with the record: a later run reusing
// the id must not open through an old link nor inherit the old run's dashboards.
constexpr std::string_view kIsReserved = "SELECT EXISTS (SELECT 1 FROM run_deletions WHERE run_id = ?)";
constexpr std::string_view kFreeId = "DELETE FROM run_deletions WHERE run_id = ?";
constexpr std::string_view kReservedIds = "SELECT run_id FROM run_deletions";

constexpr std::string_view kRemoveRunRecord[] = {
    "INSERT OR IGNORE INTO run_deletions (run_id) VALUES (?)",
    "DELETE FROM shares WHERE resource_type = 'run' AND resource_id = ?",
    "DELETE FROM run_dashboards WHERE run_id = ?",
    "DELETE FROM runs WHERE run_id = ?",
};

constexpr std::string_view kProjectRunIds = "SELECT run_id FROM runs WHERE project = ?";

constexpr std::string_view kRemoveProjectRecords[] = {
    "INSERT OR IGNORE INTO run_deletions (run_id) SELECT run_id FROM runs WHERE project = ?",
    "DELETE FROM shares WHERE resource_type = 'run' AND resource_id IN (SELECT run_id FROM runs WHERE project = ?)",
    "DELETE FROM run_dashboards WHERE run_id IN (SELECT run_id FROM runs WHERE project = ?)",
    "DELETE FROM runs WHERE project = ?",
    "DELETE FROM reports WHERE project = ?",
};

// How each table gives up at most a given number of rows of a run. Metrics and histograms have a
// run index ending in (key, context, step) and the rowid: their first rows in its order go as one
// range of it, far cheaper than row by row. The other tables hold few rows per run.
struct RowTable {
    std::string_view last_of_first;   // ?1 run, ?2 count - 1: the last of the first rows, if there are more
    std::string_view delete_through;  // ?1 run, ?2..?5 that row: it and every row before it
    std::string_view delete_up_to;    // ?1 run, ?2 count: (tables without that index) at most so many rows
};

constexpr RowTable kRowTables[] = {
    {"SELECT key, context, step, rowid FROM metrics WHERE run_id = ?1 ORDER BY key, context, step, rowid "
     "LIMIT 1 OFFSET ?2",
     "DELETE FROM metrics WHERE run_id = ?1 AND (key, context, step, rowid) <= (?2, ?3, ?4, ?5)", {}},
    {"SELECT key, context, step, rowid FROM histograms WHERE run_id = ?1 ORDER BY key, context, step, rowid "
     "LIMIT 1 OFFSET ?2",
     "DELETE FROM histograms WHERE run_id = ?1 AND (key, context, step, rowid) <= (?2, ?3, ?4, ?5)", {}},
    {{}, {}, "DELETE FROM run_summary WHERE rowid IN (SELECT rowid FROM run_summary WHERE run_id = ?1 LIMIT ?2)"},
    {{}, {}, "DELETE FROM texts WHERE rowid IN (SELECT rowid FROM texts WHERE run_id = ?1 LIMIT ?2)"},
    {{}, {}, "DELETE FROM figures WHERE rowid IN (SELECT rowid FROM figures WHERE run_id = ?1 LIMIT ?2)"},
    {{}, {}, "DELETE FROM tables WHERE rowid IN (SELECT rowid FROM tables WHERE run_id = ?1 LIMIT ?2)"},
    {{}, {}, "DELETE FROM media WHERE rowid IN (SELECT rowid FROM media WHERE run_id = ?1 LIMIT ?2)"},
};

constexpr std::string_view kDeleteRestOf[] = {
    "DELETE FROM metrics WHERE run_id = ?",
    "DELETE FROM histograms WHERE run_id = ?",
};

// Every member but config and env (columns 5 and 6).
RunMeta read_run_but_texts(Statement& s) {
    RunMeta run;
    run.run_id = s.text(0);
    run.project = s.text(1);
    run.group_name = s.optional_text(2);
    run.name = s.optional_text(3);
    run.state = s.text(4);
    run.git_commit = s.optional_text(7);
    run.sweep_id = s.optional_text(8);
    run.created_at = s.real(9);
    run.heartbeat_at = s.optional_real(10);
    run.tags = sqlite::tags_column_value(s.optional_text(11));
    run.owner_id = s.optional_integer(12);
    run.stamp = s.integer(13);
    return run;
}

RunMeta read_run(Statement& s) {
    RunMeta run = read_run_but_texts(s);
    run.config = sqlite::json_column_value(s.text(5));
    run.env = sqlite::json_column_value(s.text(6));
    return run;
}

// The texts as stored: a column that does not read as JSON (NULL included) is not as is, and
// reads as null as read_run reads it.
ListedRun read_listed_run(Statement& s) {
    ListedRun listed{.run = read_run_but_texts(s), .config = s.text(5), .env = s.text(6)};
    listed.config_as_is = json_text_rewrites_as_is(listed.config);
    listed.env_as_is = json_text_rewrites_as_is(listed.env);
    return listed;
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

// Whether `run_id` is reserved by a deletion whose rows are not all gone; inside the caller's
// transaction.
StorageResult<bool> reserved_on(Connection& conn, const std::string& run_id) {
    auto reserved = sqlite::fetch_count(conn, kIsReserved, run_id);
    if (!reserved) return storage_failure(reserved.error());
    return *reserved != 0;
}

// At most `count` rows of run `run_id` from table `kRowTables[table]`; how many went.
StorageResult<std::int64_t> delete_rows_up_to(Connection& conn, std::size_t table, const std::string& run_id,
                                              std::int64_t count) {
    const RowTable& t = kRowTables[table];
    if (t.last_of_first.empty()) return sqlite::execute(conn, t.delete_up_to, run_id, count);
    using Row = std::tuple<std::string, std::string, std::int64_t, std::int64_t>;
    auto last = sqlite::fetch_first(
        conn, t.last_of_first,
        [](Statement& s) { return Row{s.text(0), s.text(1), s.integer(2), s.integer(3)}; }, run_id, count - 1);
    if (!last) return storage_failure(last.error());
    if (!*last) return sqlite::execute(conn, kDeleteRestOf[table], run_id);  // fewer than `count`
    const auto& [key, context, step, rowid] = **last;
    return sqlite::execute(conn, t.delete_through, run_id, key, context, step, rowid);
}

struct DeletionStep {
    std::int64_t rows = 0;  // removed
    bool freed = false;     // the id is free (or was already)
    bool was_free = false;  // it was already
    // How long the step held the write lock (its commit aside), and how long its commit took: a
    // checkpoint of the write-ahead log after it leaves the lock free.
    std::chrono::steady_clock::duration held{};
    std::chrono::steady_clock::duration committing{};
};

// One step of a run's row deletion, in a transaction of its own: at most `limit` rows; the step
// that finds none left frees the id. The reservation is checked first, in the step's own
// transaction: once the id is free, a new run may hold it, and its rows are not this deletion's.
// A program that knows no reservations (an older release on the same file) may have stored a run
// under the id regardless: its rows are not this deletion's either, and the id is let go.
StorageResult<DeletionStep> delete_rows_step(Connection& conn, const std::string& run_id, std::int64_t limit) {
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return storage_failure(tx.error());
    const auto locked = std::chrono::steady_clock::now();
    auto reserved = reserved_on(conn, run_id);
    if (!reserved) return storage_failure(reserved.error());
    if (!*reserved) return DeletionStep{.freed = true, .was_free = true};
    auto taken = sqlite::fetch_count(conn, kRunExists, run_id);
    if (!taken) return storage_failure(taken.error());
    if (*taken != 0) {
        if (auto freed = sqlite::execute(conn, kFreeId, run_id); !freed) return storage_failure(freed.error());
        if (auto committed = tx->commit(); !committed) return storage_failure(committed.error());
        return DeletionStep{.freed = true};
    }
    std::int64_t left = limit;
    for (std::size_t i = 0; i < std::size(kRowTables) && left > 0; ++i) {
        auto deleted = delete_rows_up_to(conn, i, run_id, left);
        if (!deleted) return storage_failure(deleted.error());
        left -= *deleted;  // a table that gave all it was offered may hold more: the next step goes on
    }
    // Every table gave fewer rows than it was offered: none is left.
    if (left > 0) {
        if (auto freed = sqlite::execute(conn, kFreeId, run_id); !freed) return storage_failure(freed.error());
    }
    const auto committing = std::chrono::steady_clock::now();
    if (auto committed = tx->commit(); !committed) return storage_failure(committed.error());
    return DeletionStep{.rows = limit - left, .freed = left > 0, .held = committing - locked,
                        .committing = std::chrono::steady_clock::now() - committing};
}

// A failure after the records went: the rows left stay out of sight under a reserved id.
StorageError unfinished_deletion(const StorageError& e) {
    return StorageError(e.kind(), fmt::format("the run record is deleted but not all of its rows: {}", e.message()));
}

}  // namespace

// A run stored under an id a deletion still reserves would show the rows that deletion has not
// removed yet: the write is refused until the deletion is done, and is never left to finish it
// (see finish_deletion).
StorageResult<void> SqliteStorage::upsert_run(const RunMeta& run) const {
    return pool_->run([&](Connection& conn) -> StorageResult<void> {
        auto tx = sqlite::Transaction::begin(conn);
        if (!tx) return storage_failure(tx.error());
        auto reserved = reserved_on(conn, run.run_id);
        if (!reserved) return storage_failure(reserved.error());
        if (*reserved) return storage_failure(StorageError::id_reserved(run.run_id));
        if (auto done = upsert_run_on(conn, run); !done) return storage_failure(done.error());
        return tx->commit();
    });
}

StorageResult<bool> SqliteStorage::create_run(const RunMeta& run, std::int64_t creator) const {
    return pool_->run([&](Connection& conn) -> StorageResult<bool> {
        // The transaction holds the write lock from its first read, so what the check reads
        // stays true until the run is written.
        auto tx = sqlite::Transaction::begin(conn);
        if (!tx) return storage_failure(tx.error());
        auto reserved = reserved_on(conn, run.run_id);
        if (!reserved) return storage_failure(reserved.error());
        if (*reserved) return storage_failure(StorageError::id_reserved(run.run_id));
        auto owner = sqlite::fetch_first(conn, kProjectOwner, [](Statement& s) { return s.integer(0); }, run.project);
        if (!owner) return storage_failure(owner.error());
        auto has_runs = sqlite::fetch_count(conn, kProjectHasRuns, run.project);
        if (!has_runs) return storage_failure(has_runs.error());
        auto existing = sqlite::fetch_first(conn, kGetRun[runs_stamped_], read_run, run.run_id);
        if (!existing) return storage_failure(existing.error());
        if (!may_create_run(creator, *owner, *has_runs != 0, *existing)) return false;
        if (auto done = upsert_run_on(conn, run); !done) return storage_failure(done.error());
        if (auto committed = tx->commit(); !committed) return storage_failure(committed.error());
        return true;
    });
}

StorageResult<std::vector<RunMeta>> SqliteStorage::list_runs(const RunFilter& filter) const {
    return pool_->run([&](Connection& conn) {
        return sqlite::fetch_all(conn, kListRuns[by_project(filter)][runs_stamped_], read_run, filter.project,
                                 filter.state, filter.owner_id, filter.sweep_id, sqlite::page_limit(filter.limit),
                                 sqlite::page_offset(filter.offset));
    });
}

StorageResult<void> SqliteStorage::each_listed_run(const RunFilter& filter, const std::vector<RunSize>& page,
                                                   const std::function<bool(ListedRun&)>& visit) const {
    return pool_->run([&](Connection& conn) -> StorageResult<void> {
        // By id, one row at a time: the page is not sought and sorted again, and only the row's
        // texts are held while it is visited. One snapshot for the page, not one per run.
        auto snapshot = sqlite::Transaction::begin_read(conn);
        if (!snapshot) return storage_failure(snapshot.error());
        auto stmt = conn.prepare(kListedRun[runs_stamped_]);  // once for the page
        if (!stmt) return storage_failure(stmt.error());
        auto summary = conn.prepare(kRunSummary);
        for (const RunSize& sized : page) {
            stmt->reset();
            sqlite::bind_all(*stmt, filter.project, filter.state, filter.owner_id, filter.sweep_id, sized.run_id);
            auto found = stmt->step();
            if (!found) return storage_failure(found.error());
            if (!*found) continue;
            ListedRun run = read_listed_run(*stmt);
            if (auto e = stmt->take_error()) return storage_failure(*e);
            stmt->reset();
            // Summaries that do not read leave the run without them, as a page read without any.
            if (summary) {
                summary->reset();
                sqlite::bind_all(*summary, sized.run_id);
                if (auto rows = sqlite::read_all(*summary, sqlite::read_summary_row)) run.summary = std::move(*rows);
            }
            if (!visit(run)) break;
        }
        return snapshot->commit();
    });
}

StorageResult<std::vector<RunSize>> SqliteStorage::size_each_run(const RunFilter& filter) const {
    return pool_->run([&](Connection& conn) -> StorageResult<std::vector<RunSize>> {
        // The page and its summaries' sizes in one snapshot; the summaries of the page's runs only.
        auto snapshot = sqlite::Transaction::begin_read(conn);
        if (!snapshot) return storage_failure(snapshot.error());
        auto sizes = sqlite::fetch_all(
            conn, kSizeEachRun[by_project(filter)],
            [](Statement& s) {
                return RunSize{.run_id = s.text(0), .project = s.text(1), .bytes = static_cast<std::uint64_t>(s.integer(2))};
            },
            filter.project, filter.state, filter.owner_id, filter.sweep_id, sqlite::page_limit(filter.limit),
            sqlite::page_offset(filter.offset));
        if (!sizes) return storage_failure(sizes.error());
        if (!sizes->empty()) {
            auto stmt = conn.prepare(kSizeRunSummary);
            if (!stmt) return storage_failure(stmt.error());
            for (RunSize& size : *sizes) {
                stmt->reset();
                sqlite::bind_all(*stmt, size.run_id);
                auto found = stmt->step();
                if (!found) return storage_failure(found.error());
                if (*found) {
                    size.summary_rows = static_cast<std::uint64_t>(stmt->integer(0));
                    size.summary_bytes = static_cast<std::uint64_t>(stmt->integer(1));
                }
                if (auto e = stmt->take_error()) return storage_failure(*e);
            }
        }
        if (auto done = snapshot->commit(); !done) return storage_failure(done.error());
        return std::move(*sizes);
    });
}

StorageResult<std::int64_t> SqliteStorage::count_runs(const RunFilter& filter) const {
    return pool_->run([&](Connection& conn) {
        return sqlite::fetch_count(conn, kCountRuns[by_project(filter)], filter.project, filter.state,
                                   filter.owner_id, filter.sweep_id);
    });
}

StorageResult<RecordsSize> SqliteStorage::size_runs(const RunFilter& filter) const {
    return pool_->run([&](Connection& conn) -> StorageResult<RecordsSize> {
        auto size = sqlite::fetch_first(conn, kSizeRuns[by_project(filter)], sqlite::read_records_size,
                                        filter.project, filter.state, filter.owner_id, filter.sweep_id,
                                        sqlite::page_limit(filter.limit), sqlite::page_offset(filter.offset));
        if (!size) return storage_failure(size.error());
        return size->value_or(RecordsSize{});
    });
}

StorageResult<void> SqliteStorage::each_run_config_keys(const RunFilter& filter,
                                                        const std::function<void(RunConfigKeys&)>& visit) const {
    return pool_->run([&](Connection& conn) -> StorageResult<void> {
        auto stmt = sqlite::prepared(conn, kRunConfigKeys[by_project(filter)], filter.project, filter.state,
                                     filter.owner_id, filter.sweep_id, sqlite::page_limit(filter.limit),
                                     sqlite::page_offset(filter.offset));
        if (!stmt) return storage_failure(stmt.error());
        // One row at a time: only the row's config text is held while its names are read.
        for (;;) {
            auto more = stmt->step();
            if (!more) return storage_failure(more.error());
            if (!*more) return {};
            RunConfigKeys run{.run_id = stmt->text(0), .sweep_id = stmt->optional_text(1)};
            run.config_keys = json_object_keys(stmt->text(2));
            visit(run);
        }
    });
}

StorageResult<std::vector<RunHeartbeat>> SqliteStorage::list_running_heartbeats(const std::optional<std::string>& after,
                                                                               std::size_t limit) const {
    return pool_->run([&](Connection& conn) {
        return sqlite::fetch_all(
            conn, kRunningHeartbeats,
            [](Statement& s) { return RunHeartbeat{.run_id = s.text(0), .heartbeat_at = s.optional_real(1)}; }, after,
            static_cast<std::int64_t>(std::min<std::size_t>(limit, std::numeric_limits<std::int64_t>::max())));
    });
}

StorageResult<std::vector<std::string>> SqliteStorage::list_run_projects(std::int64_t owner_id) const {
    return pool_->run([&](Connection& conn) {
        return sqlite::fetch_all(conn, kRunProjects, [](Statement& s) { return s.text(0); }, owner_id);
    });
}

StorageResult<RecordsSize> SqliteStorage::size_run_projects(std::int64_t owner_id) const {
    return pool_->run([&](Connection& conn) -> StorageResult<RecordsSize> {
        auto size = sqlite::fetch_first(conn, kSizeRunProjects, sqlite::read_records_size, owner_id);
        if (!size) return storage_failure(size.error());
        return size->value_or(RecordsSize{});
    });
}

StorageResult<std::vector<RunStateRow>> SqliteStorage::get_run_states(std::span<const std::string> run_ids) const {
    return pool_->run([&](Connection& conn) -> StorageResult<std::vector<RunStateRow>> {
        std::vector<RunStateRow> states;
        for (const std::string& id : run_ids) {
            auto row = sqlite::fetch_first(
                conn, kGetRunState,
                [](Statement& s) { return RunStateRow{s.text(0), s.text(1), s.optional_integer(2)}; }, id);
            if (!row) return storage_failure(row.error());
            if (*row) states.push_back(std::move(**row));
        }
        return states;
    });
}

StorageResult<std::optional<RunMeta>> SqliteStorage::get_run(const std::string& run_id) const {
    return pool_->run(
        [&](Connection& conn) { return sqlite::fetch_first(conn, kGetRun[runs_stamped_], read_run, run_id); });
}

StorageResult<std::optional<RunDirections>> SqliteStorage::get_run_directions(
    const std::string& run_id, std::span<const std::string_view> keys) const {
    return pool_->run([&](Connection& conn) {
        // The text as read_run reads it (a column that does not read: a null config), but with
        // only the asked entries of its one member built into a tree.
        return sqlite::fetch_first(
            conn, kGetRunDirections[runs_stamped_],
            [&](Statement& s) {
                return RunDirections{.stamp = s.integer(0),
                                     .metric_directions = json_object_member_part(s.text(1), "metric_directions", keys)};
            },
            run_id);
    });
}

StorageResult<void> SqliteStorage::heartbeat(const std::string& run_id, double ts) const {
    return pool_->run([&](Connection& conn) -> StorageResult<void> {
        auto changed = sqlite::execute(conn, kHeartbeat, ts, run_id);
        if (!changed) return storage_failure(changed.error());
        if (*changed == 0) return storage_failure(StorageError::not_found(run_id));
        return {};
    });
}

StorageResult<bool> SqliteStorage::set_run_state(const std::string& run_id, const RunStateChange& change) const {
    const bool stale = change.stale.has_value();
    const double now = stale ? change.stale->now : 0.0;
    const double timeout = stale ? change.stale->timeout_secs : 0.0;
    return pool_->run([&](Connection& conn) -> StorageResult<bool> {
        auto changed = sqlite::execute(conn, kSetRunState, change.state, change.heartbeat_at, run_id,
                                       change.keep_final ? 1 : 0, stale ? 1 : 0, now, timeout);
        if (!changed) return storage_failure(changed.error());
        if (*changed != 0) return true;
        // Nothing written: only what to answer is left to tell.
        auto exists = sqlite::fetch_count(conn, kRunExists, run_id);
        if (!exists) return storage_failure(exists.error());
        if (*exists == 0) return storage_failure(StorageError::not_found(run_id));
        return false;
    });
}

StorageResult<bool> SqliteStorage::id_reserved(const std::string& run_id) const {
    // A file opened read-only may be from before reservations; nothing is written to it anyway.
    if (read_only_) return false;
    return pool_->run([&](Connection& conn) { return reserved_on(conn, run_id); });
}

StorageResult<std::vector<std::string>> SqliteStorage::reserved_ids() const {
    if (read_only_) return std::vector<std::string>{};
    return pool_->run([](Connection& conn) {
        return sqlite::fetch_all(conn, kReservedIds, [](Statement& s) { return s.text(0); });
    });
}

StorageResult<Storage::DeletionEnd> SqliteStorage::finish_deletion(const std::string& run_id,
                                                                    std::stop_token stop) const {
    for (bool first = true;; first = false) {
        if (stop.stop_requested()) return DeletionEnd::Stopped;
        auto step =
            pool_->run([&](Connection& conn) { return delete_rows_step(conn, run_id, deletion_.rows_per_step); });
        if (!step) return storage_failure(step.error());
        if (step->rows > 0 && deletion_.after_step) deletion_.after_step(step->rows);
        // Freed by another deletion meanwhile is finished too.
        if (step->freed) return first && step->was_free ? DeletionEnd::NotReserved : DeletionEnd::Finished;
        // No lock is fair: whoever waits for it (the ingestion writer) gets it free at least as
        // long as each step held it.
        if (step->held > step->committing) std::this_thread::sleep_for(step->held - step->committing);
    }
}

StorageResult<void> SqliteStorage::delete_run(const std::string& run_id) const {
    // An id without a run is deleted too: rows stored for it before any run had it go.
    auto removed = pool_->run([&](Connection& conn) -> StorageResult<void> {
        if (deletion_.before_deciding) deletion_.before_deciding();
        auto tx = sqlite::Transaction::begin(conn);
        if (!tx) return storage_failure(tx.error());
        for (auto sql : kRemoveRunRecord) {
            if (auto done = sqlite::execute(conn, sql, run_id); !done) return storage_failure(done.error());
        }
        return tx->commit();
    });
    // Counted once the record is gone, not once its rows are: lookups find no run from then on.
    access_.add();
    if (!removed) return storage_failure(removed.error());
    if (auto finished = finish_deletion(run_id); !finished) {
        return storage_failure(unfinished_deletion(finished.error()));
    }
    return {};
}

StorageResult<std::optional<std::int64_t>> SqliteStorage::get_project_owner(const std::string& project) const {
    return pool_->run([&](Connection& conn) {
        return sqlite::fetch_first(conn, kProjectOwner, [](Statement& s) { return s.integer(0); }, project);
    });
}

// The project's runs are checked and their records removed, however many there are, in one
// transaction: it holds the write lock from the check on, so a run resumed or created meanwhile
// is seen. Their rows go afterwards, run by run, step by step.
StorageResult<std::uint64_t> SqliteStorage::delete_runs_by_project(const std::string& project) const {
    auto removed = pool_->run([&](Connection& conn) -> StorageResult<std::vector<std::string>> {
        if (deletion_.before_deciding) deletion_.before_deciding();
        auto tx = sqlite::Transaction::begin(conn);
        if (!tx) return storage_failure(tx.error());
        auto running = sqlite::fetch_count(conn, kProjectRunning, project);
        if (!running) return storage_failure(running.error());
        if (auto refused = project_deletion_refusal(*running)) return storage_failure(std::move(*refused));
        auto runs = sqlite::fetch_all(conn, kProjectRunIds, [](Statement& s) { return s.text(0); }, project);
        if (!runs) return storage_failure(runs.error());
        for (auto sql : kRemoveProjectRecords) {
            if (auto done = sqlite::execute(conn, sql, project); !done) return storage_failure(done.error());
        }
        if (auto committed = tx->commit(); !committed) return storage_failure(committed.error());
        return std::move(*runs);
    });
    access_.add();  // as for delete_run
    if (!removed) return storage_failure(removed.error());
    // Every run is tried; the first failure is reported once all were.
    std::optional<StorageError> first;
    for (const auto& run_id : *removed) {
        auto finished = finish_deletion(run_id);
        if (!finished && !first) first = unfinished_deletion(finished.error());
    }
    if (first) return storage_failure(std::move(*first));
    return static_cast<std::uint64_t>(removed->size());
}

}  // namespace vondrik
