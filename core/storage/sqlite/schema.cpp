#include "core/storage/sqlite/schema.hpp"

#include <string_view>

namespace vondrik::sqlite {

namespace {

constexpr std::string_view kCreateRuns =
    "CREATE TABLE IF NOT EXISTS runs (run_id TEXT PRIMARY KEY, project TEXT NOT NULL, group_name TEXT, name TEXT, "
    "state TEXT NOT NULL DEFAULT 'running', config TEXT NOT NULL DEFAULT '{}', env TEXT NOT NULL DEFAULT '{}', "
    "git_commit TEXT, sweep_id TEXT, created_at REAL NOT NULL, heartbeat_at REAL, tags TEXT DEFAULT '[]', "
    "owner_id INTEGER, stamp INTEGER NOT NULL DEFAULT 0)";

// The project checks of every run write (owner, any runs, any running) and a project's listing,
// newest first: owner_id and created_at are stored after the config, so without it each check
// reads every config of the project.
constexpr std::string_view kIndexRunsProject =
    "CREATE INDEX IF NOT EXISTS idx_runs_project ON runs(project, created_at, owner_id)";

constexpr std::string_view kRunsHaveStamp = "SELECT COUNT(*) FROM pragma_table_info('runs') WHERE name='stamp'";

constexpr std::string_view kAddStamp = "ALTER TABLE runs ADD COLUMN stamp INTEGER NOT NULL DEFAULT 0";

// Every run inserted (not one an upsert updates) takes a new random stamp, odd so never 0,
// whichever program inserts it: older servers and scripts on the same file too. Runs from before
// keep 0. Rowids are no stamps: SQLite gives a deleted largest rowid again.
constexpr std::string_view kCreateStampTrigger =
    "CREATE TRIGGER IF NOT EXISTS runs_stamp AFTER INSERT ON runs BEGIN "
    "UPDATE runs SET stamp = (random() & 9223372036854775807) | 1 WHERE rowid = NEW.rowid; END";

// Ids of runs whose record is gone while their rows are still being deleted, in steps: reserved
// until the last step, so that no run created under one sees a row of the run deleted.
constexpr std::string_view kCreateRunDeletions = "CREATE TABLE IF NOT EXISTS run_deletions (run_id TEXT PRIMARY KEY)";

constexpr std::string_view kCreateMetrics =
    "CREATE TABLE IF NOT EXISTS metrics (run_id TEXT NOT NULL, step BIGINT NOT NULL, wall_time REAL NOT NULL, "
    "key TEXT NOT NULL, context TEXT NOT NULL DEFAULT '', value REAL NOT NULL)";

constexpr std::string_view kIndexMetrics =
    "CREATE INDEX IF NOT EXISTS idx_metrics_run_key ON metrics(run_id, key, context, step)";

constexpr std::string_view kCreateHistograms =
    "CREATE TABLE IF NOT EXISTS histograms (run_id TEXT NOT NULL, step BIGINT NOT NULL, wall_time REAL NOT NULL, "
    "key TEXT NOT NULL, context TEXT NOT NULL DEFAULT '', bucket_limits TEXT NOT NULL DEFAULT '[]', "
    "bucket_counts TEXT NOT NULL DEFAULT '[]', min REAL NOT NULL, max REAL NOT NULL, num BIGINT NOT NULL, "
    "sum REAL NOT NULL, sum_squares REAL NOT NULL)";

constexpr std::string_view kIndexHistograms =
    "CREATE INDEX IF NOT EXISTS idx_histograms_run_key ON histograms(run_id, key, context, step)";

constexpr std::string_view kCreateRunSummary =
    "CREATE TABLE IF NOT EXISTS run_summary (run_id TEXT NOT NULL, key TEXT NOT NULL, "
    "context TEXT NOT NULL DEFAULT '', last REAL, best REAL, best_step BIGINT, min_val REAL, max_val REAL, "
    "user_val REAL, PRIMARY KEY (run_id, key, context))";

// The direction a series' best was taken under: kept, so that every writer merges alike. Rows from
// before it keep none, and the older rule.
constexpr std::string_view kSummariesHaveDirection =
    "SELECT COUNT(*) FROM pragma_table_info('run_summary') WHERE name='direction'";

constexpr std::string_view kAddDirection = "ALTER TABLE run_summary ADD COLUMN direction TEXT";

constexpr std::string_view kCreateTexts =
    "CREATE TABLE IF NOT EXISTS texts (run_id TEXT NOT NULL, step BIGINT NOT NULL, name TEXT NOT NULL, "
    "body TEXT NOT NULL)";

constexpr std::string_view kCreateFigures =
    "CREATE TABLE IF NOT EXISTS figures (run_id TEXT NOT NULL, step BIGINT NOT NULL, name TEXT NOT NULL, "
    "kind TEXT NOT NULL, body TEXT NOT NULL)";

constexpr std::string_view kCreateUsers =
    "CREATE TABLE IF NOT EXISTS vondrik_users (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT UNIQUE NOT NULL, "
    "password TEXT NOT NULL, role TEXT NOT NULL DEFAULT 'experimenter', created_at REAL NOT NULL, "
    "theme TEXT NOT NULL DEFAULT '{}')";

constexpr std::string_view kUsersHaveTheme =
    "SELECT COUNT(*) FROM pragma_table_info('vondrik_users') WHERE name='theme'";

constexpr std::string_view kAddTheme = "ALTER TABLE vondrik_users ADD COLUMN theme TEXT NOT NULL DEFAULT '{}'";

constexpr std::string_view kLegacyReports =
    "SELECT COUNT(*) FROM pragma_table_info('reports') WHERE name='id' AND type LIKE '%INT%'";

constexpr std::string_view kCreateReports =
    "CREATE TABLE IF NOT EXISTS reports (id TEXT PRIMARY KEY, owner_id INTEGER, project TEXT NOT NULL, "
    "title TEXT NOT NULL, body TEXT NOT NULL, created_at REAL NOT NULL)";

constexpr std::string_view kLegacyExplores =
    "SELECT COUNT(*) FROM pragma_table_info('explores') WHERE name='id' AND type LIKE '%INT%'";

constexpr std::string_view kCreateExplores =
    "CREATE TABLE IF NOT EXISTS explores (id TEXT PRIMARY KEY, owner_id INTEGER NOT NULL, "
    "project TEXT NOT NULL DEFAULT '', title TEXT NOT NULL, description TEXT NOT NULL DEFAULT '', "
    "run_ids TEXT NOT NULL, chart_defs TEXT NOT NULL, config TEXT NOT NULL DEFAULT '{}', "
    "created_at REAL NOT NULL, updated_at REAL NOT NULL)";

constexpr std::string_view kCreateRunDashboards =
    "CREATE TABLE IF NOT EXISTS run_dashboards (id TEXT PRIMARY KEY, run_id TEXT NOT NULL, title TEXT NOT NULL, "
    "layout TEXT NOT NULL DEFAULT '{\"version\":1,\"widgets\":[]}', created_at REAL NOT NULL, "
    "updated_at REAL NOT NULL)";

constexpr std::string_view kIndexRunDashboards =
    "CREATE INDEX IF NOT EXISTS idx_run_dashboards_run ON run_dashboards(run_id)";

constexpr std::string_view kCreateTables =
    "CREATE TABLE IF NOT EXISTS tables (id INTEGER PRIMARY KEY AUTOINCREMENT, run_id TEXT NOT NULL, "
    "step BIGINT NOT NULL, name TEXT NOT NULL, columns TEXT NOT NULL, data TEXT NOT NULL, "
    "row_count BIGINT NOT NULL, created_at REAL NOT NULL)";

constexpr std::string_view kCreateMedia =
    "CREATE TABLE IF NOT EXISTS media (id INTEGER PRIMARY KEY AUTOINCREMENT, run_id TEXT NOT NULL, "
    "step BIGINT NOT NULL, name TEXT NOT NULL, kind TEXT NOT NULL, ext TEXT NOT NULL, hash TEXT NOT NULL, "
    "file_path TEXT NOT NULL, size BIGINT NOT NULL, created_at REAL NOT NULL)";

constexpr std::string_view kCreateArtifacts =
    "CREATE TABLE IF NOT EXISTS artifacts (id INTEGER PRIMARY KEY AUTOINCREMENT, run_id TEXT NOT NULL, step BIGINT, "
    "name TEXT NOT NULL, kind TEXT NOT NULL, hash TEXT NOT NULL, rel_path TEXT NOT NULL, size BIGINT, "
    "created_at REAL, UNIQUE(run_id, name, step, hash))";

constexpr std::string_view kCreateShares =
    "CREATE TABLE IF NOT EXISTS shares (token TEXT PRIMARY KEY, resource_type TEXT NOT NULL, "
    "resource_id TEXT NOT NULL, created_at REAL NOT NULL, expires_at REAL)";

constexpr std::string_view kCreateApiTokens =
    "CREATE TABLE IF NOT EXISTS api_tokens (token TEXT PRIMARY KEY, user_id INTEGER NOT NULL, name TEXT, "
    "created_at REAL NOT NULL, expires_at REAL)";

constexpr std::string_view kIndexApiTokens = "CREATE INDEX IF NOT EXISTS idx_api_tokens_user ON api_tokens(user_id)";

StorageResult<std::int64_t> count(Connection& conn, std::string_view sql) {
    auto stmt = conn.prepare_once(sql);
    if (!stmt) return storage_failure(stmt.error());
    auto row = stmt->step();
    if (!row) return storage_failure(row.error());
    if (!*row) return 0;
    const auto n = stmt->integer(0);
    if (auto e = stmt->take_error()) return storage_failure(*e);
    return n;
}

// Drops a table whose id column still has the integer type of an older release; its rows go.
StorageResult<void> drop_if_legacy(Connection& conn, std::string_view check, std::string_view drop) {
    auto n = count(conn, check);
    if (!n) return storage_failure(n.error());
    if (*n > 0) return conn.execute(drop);
    return {};
}

// Tables from before a column existed get it (users their theme, runs their stamp, summaries
// their direction). Another
// process opening the same file at the same moment may win the race: only its "duplicate column
// name" is harmless.
StorageResult<void> add_column_if_missing(Connection& conn, std::string_view check, std::string_view add) {
    auto n = count(conn, check);
    if (!n) return storage_failure(n.error());
    if (*n > 0) return {};
    auto added = conn.execute(add);
    if (!added && added.error().message().find("duplicate column name") != std::string::npos) return {};
    return added;
}

}  // namespace

StorageResult<bool> runs_have_stamps(Connection& conn) {
    auto n = count(conn, kRunsHaveStamp);
    if (!n) return storage_failure(n.error());
    return *n > 0;
}

StorageResult<void> run_migrations(Connection& conn) {
    for (auto sql : {kCreateRuns, kIndexRunsProject, kCreateMetrics, kIndexMetrics, kCreateHistograms, kIndexHistograms,
                     kCreateRunSummary, kCreateTexts, kCreateFigures, kCreateUsers}) {
        if (auto done = conn.execute(sql); !done) return done;
    }
    if (auto done = add_column_if_missing(conn, kUsersHaveTheme, kAddTheme); !done) return done;
    if (auto done = add_column_if_missing(conn, kRunsHaveStamp, kAddStamp); !done) return done;
    if (auto done = add_column_if_missing(conn, kSummariesHaveDirection, kAddDirection); !done) return done;
    if (auto done = conn.execute(kCreateStampTrigger); !done) return done;
    if (auto done = drop_if_legacy(conn, kLegacyReports, "DROP TABLE reports"); !done) return done;
    if (auto done = conn.execute(kCreateReports); !done) return done;
    if (auto done = drop_if_legacy(conn, kLegacyExplores, "DROP TABLE explores"); !done) return done;
    for (auto sql : {kCreateExplores, kCreateRunDashboards, kIndexRunDashboards, kCreateTables, kCreateMedia,
                     kCreateArtifacts, kCreateShares, kCreateApiTokens, kIndexApiTokens, kCreateRunDeletions}) {
        if (auto done = conn.execute(sql); !done) return done;
    }
    return {};
}

}  // namespace vondrik::sqlite
