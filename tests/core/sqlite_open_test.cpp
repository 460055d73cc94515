// Opening the SQLite backend: URL forms, refused URLs, schema creation and migration, in-memory
// databases, several openers of one file, and the pool's limits.

#include "tests/core/sqlite_test_fixture.hpp"

#include "core/storage/sqlite/connection.hpp"
#include "core/storage/sqlite/database_url.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <latch>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vondrik::testing {
namespace {

// Builds a minimal finished run in project "p" with empty config and env objects. Only the id and,
// optionally, created_at vary between callers.
RunMeta run_named(const std::string& id, double created_at = 1.0) {
    return RunMeta{.run_id = id, .project = "p", .state = "finished", .config = JsonValue::object(),
                   .env = JsonValue::object(), .created_at = created_at};
}

// Each test gets a fresh temporary directory of its own, removed with its contents afterwards, so
// no test sees another's database files.
class SqliteOpenTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = fresh_temp_dir(); }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(SqliteOpenTest, CreatesEveryTableAndIndexOnceAndReopensUnchanged) {
    const auto file = dir_ / "new.db";
    ASSERT_TRUE(SqliteStorage::open(file.string()));
    ASSERT_TRUE(std::filesystem::exists(file));
    // Joins the names in alphabetical order with commas and leaves out SQLite's internal sqlite_
    // tables. One string comparison then checks the whole set and catches any table too many or
    // too few.
    const std::string tables =
        "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type='table' "
        "AND name NOT LIKE 'sqlite_%' ORDER BY name)";
    const std::string indexes =
        "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type='index' "
        "AND name NOT LIKE 'sqlite_%' ORDER BY name)";
    // Both lists are in the order the ORDER BY gives, so adding or renaming a table or index in
    // the schema means updating these strings.
    const std::string want_tables =
        "api_tokens,artifacts,explores,figures,histograms,media,metrics,reports,run_dashboards,"
        "run_deletions,run_summary,runs,shares,tables,texts,vondrik_users";
    const std::string want_indexes =
        "idx_api_tokens_user,idx_histograms_run_key,idx_metrics_run_key,idx_run_dashboards_run,idx_runs_project";
    {
        // The raw handle lives in its own scope so it is closed before the second open.
        RawDb raw(file);
        EXPECT_EQ(raw.scalar(tables), want_tables);
        EXPECT_EQ(raw.scalar(indexes), want_indexes);
        // The open leaves a new file in write-ahead-log mode.
        EXPECT_EQ(raw.scalar("PRAGMA journal_mode"), "wal");
    }
    // Opening a file that already holds the schema must succeed and change no table or index.
    auto again = SqliteStorage::open(file.string());
    ASSERT_TRUE(again) << again.error().display();
    RawDb raw(file);
    EXPECT_EQ(raw.scalar(tables), want_tables);
    EXPECT_EQ(raw.scalar(indexes), want_indexes);
}

TEST_F(SqliteOpenTest, UrlFormsNameTheSameFile) {
    const auto file = dir_ / "same.db";
    auto first = SqliteStorage::open("sqlite://" + file.string());
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_TRUE((*first)->upsert_run(run_named("r1")));
    for (const std::string& url :
         {"sqlite:" + file.string(), file.string(), "sqlite://" + file.string() + "?mode=rwc",
          "sqlite:" + file.string() + "?mode=rw&cache=private&immutable=false", "sqlite:" + file.string() + "?mode=ro"}) {
        auto other = SqliteStorage::open(url);
        ASSERT_TRUE(other) << url << ": " << other.error().display();
        auto run = (*other)->get_run("r1");
        ASSERT_TRUE(run) << url;
        EXPECT_TRUE(run->has_value()) << url;
    }
}

// %20, %3F and %23 decode to a space, '?' and '#'. The file must exist under that literal decoded
// name, so the decoded '?' does not start a query and mode=memory is never read as a parameter.
TEST_F(SqliteOpenTest, PercentEncodedNamesAreDecodedAndNeverReadAsUriSyntax) {
    const auto url = "sqlite:" + (dir_ / "my%20db%3Fmode=memory%23x.db").string();
    auto opened = SqliteStorage::open(url);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_TRUE(std::filesystem::exists(dir_ / "my db?mode=memory#x.db"));
}

// The database holds API and share tokens in the clear: a file the open creates is the owner's
// alone, and so are the -wal and -shm files that follow its mode. An existing file keeps its mode.
TEST_F(SqliteOpenTest, CreatedDatabaseFilesAreReadableByTheOwnerAlone) {
    namespace fs = std::filesystem;
    // Masking keeps only the permission bits of the status, so the result compares directly with
    // 0600 or 0644.
    auto mode_of = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask); };
    const auto existing = dir_ / "existing.db";
    // Creates an empty file and gives it mode 0644 before any open, to check that an existing
    // file's mode is left alone.
    std::ofstream(existing).flush();
    fs::permissions(existing, fs::perms(0644));
    struct Case {
        std::string url;
        fs::path file;
        unsigned want;
    };
    // The bare path and the URL with mode=rwc both create their files and expect 0600. The
    // pre-made file expects its 0644.
    const Case cases[] = {
        {(dir_ / "plain.db").string(), dir_ / "plain.db", 0600u},
        {"sqlite://" + (dir_ / "url.db").string() + "?mode=rwc", dir_ / "url.db", 0600u},
        {existing.string(), existing, 0644u},
    };
    for (const auto& c : cases) {
        auto opened = SqliteStorage::open(c.url);
        ASSERT_TRUE(opened) << c.url << ": " << opened.error().display();
        ASSERT_TRUE((*opened)->upsert_run(run_named("r1")));  // the write makes the -wal and -shm files
        // Checks the database file itself, then its -wal and -shm files.
        for (const auto& suffix : {"", "-wal", "-shm"}) {
            const fs::path file = c.file.string() + suffix;
            ASSERT_TRUE(fs::exists(file)) << file;
            // std::oct prints the mode in octal, so a failure reads like 644 rather than its
            // decimal value.
            EXPECT_EQ(mode_of(file), c.want) << std::oct << file << " has mode " << mode_of(file);
        }
    }
}

TEST_F(SqliteOpenTest, RefusedUrlsFailWithDatabaseAndCreateNoFile) {
    // The suffixes cover an unknown key, a bad value for each known key, and a valid key paired
    // with an unknown one. Reusing one path in every round only works because each refused open
    // must leave no file behind.
    for (const std::string suffix : {"?foo=1", "?mode=bogus", "?cache=both", "?immutable=maybe", "?mode=rwc&x=y"}) {
        const auto file = dir_ / "refused.db";
        auto opened = SqliteStorage::open("sqlite:" + file.string() + suffix);
        ASSERT_FALSE(opened) << suffix;
        EXPECT_EQ(opened.error().kind(), StorageError::Kind::Database) << suffix;
        EXPECT_FALSE(std::filesystem::exists(file)) << suffix;
    }
}

TEST_F(SqliteOpenTest, UnusableDatabasesFailTheOpen) {
    const auto not_db = dir_ / "not.db";
    std::ofstream(not_db) << "this is plainly not an SQLite database file, just some text long enough";
    // One path's parent directory does not exist, and the other file holds plain text. Both must
    // give a Database error whose displayed text carries the "database error: " prefix.
    for (const auto& path : {dir_ / "missing" / "x.db", not_db}) {
        auto opened = SqliteStorage::open(path.string());
        ASSERT_FALSE(opened) << path;
        EXPECT_EQ(opened.error().kind(), StorageError::Kind::Database);
        EXPECT_TRUE(opened.error().display().starts_with("database error: "));
    }
}

// Two opens of ":memory:" must be two separate databases, while all the pooled connections of one
// open share a single database.
TEST_F(SqliteOpenTest, MemoryDatabaseIsSharedByThePoolAndPrivateToOneOpen) {
    auto a = SqliteStorage::open(":memory:");
    auto b = SqliteStorage::open(":memory:");
    ASSERT_TRUE(a && b);
    // Many threads at once spread the work over every pooled connection.
    std::vector<std::thread> threads;
    // Eight threads each write twenty runs with ids t*100+i, for example 0..19 for t = 0 and
    // 700..719 for t = 7. Since i < 100 the ids never collide, giving 160 distinct runs.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                EXPECT_TRUE((*a)->upsert_run(run_named("r" + std::to_string(t * 100 + i))));
                // Counting between writes mixes reads into the writes, so several connections are
                // in use at once.
                EXPECT_TRUE((*a)->count_runs(RunFilter{}));
            }
        });
    }
    for (auto& t : threads) t.join();
    // All 160 rows on a show that every connection wrote into one database. b staying at 0 shows
    // that a second open does not share it.
    EXPECT_EQ((*a)->count_runs(RunFilter{}).value(), 160);
    EXPECT_EQ((*b)->count_runs(RunFilter{}).value(), 0);
}

TEST_F(SqliteOpenTest, MemoryDatabaseOutlivesIdleConnections) {
    std::promise<void> all_closed;
    // armed lets the promise be fulfilled once only, by the first report of zero open connections
    // after the write starts. Reports of zero during the open are ignored, and a second set_value,
    // which would throw, never happens.
    std::atomic<bool> armed{false};
    sqlite::PoolLimits limits;
    // A 20 ms idle timeout makes the pool close every connection soon after the write.
    limits.idle_timeout = std::chrono::milliseconds(20);
    limits.observer = [&](std::size_t open, std::size_t) {
        if (open == 0 && armed.exchange(false)) all_closed.set_value();
    };
    auto storage = SqliteStorage::open(":memory:", limits);
    ASSERT_TRUE(storage);
    armed = true;
    ASSERT_TRUE((*storage)->upsert_run(run_named("kept")));
    // Sixty seconds is only an upper bound for slow machines; the observer normally fires far
    // sooner.
    ASSERT_EQ(all_closed.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the idle connections were never closed";
    // The run must still be readable after a moment when the observer reported zero open
    // connections.
    EXPECT_TRUE((*storage)->get_run("kept").value().has_value());
}

TEST_F(SqliteOpenTest, OlderSchemaIsMigrated) {
    const auto file = dir_ / "old.db";
    {
        RawDb raw(file);
        // Older table shapes are built by hand. vondrik_users has no theme column, reports uses
        // integer ids, explores already uses text ids, and runs has no stamp column and no project
        // index.
        raw.exec(
            "CREATE TABLE vondrik_users (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT UNIQUE NOT NULL, "
            "password TEXT NOT NULL, role TEXT NOT NULL DEFAULT 'experimenter', created_at REAL NOT NULL);"
            "INSERT INTO vondrik_users (username, password, created_at) VALUES ('old', 'h', 1.0);"
            "CREATE TABLE reports (id INTEGER PRIMARY KEY, project TEXT, title TEXT, body TEXT, created_at REAL);"
            "INSERT INTO reports (project, title, body, created_at) VALUES ('p', 't', 'b', 1.0);"
            "CREATE TABLE explores (id TEXT PRIMARY KEY, owner_id INTEGER NOT NULL, project TEXT NOT NULL DEFAULT '', "
            "title TEXT NOT NULL, description TEXT NOT NULL DEFAULT '', run_ids TEXT NOT NULL, chart_defs TEXT NOT NULL,"
            " config TEXT NOT NULL DEFAULT '{}', created_at REAL NOT NULL, updated_at REAL NOT NULL);"
            "INSERT INTO explores VALUES ('explore_1', 1, 'p', 't', '', '[]', '[]', '{}', 1.0, 1.0);"
            "CREATE TABLE runs (run_id TEXT PRIMARY KEY, project TEXT NOT NULL, group_name TEXT, name TEXT, "
            "state TEXT NOT NULL DEFAULT 'running', config TEXT NOT NULL DEFAULT '{}', env TEXT NOT NULL DEFAULT '{}', "
            "git_commit TEXT, sweep_id TEXT, created_at REAL NOT NULL, heartbeat_at REAL, tags TEXT DEFAULT '[]', "
            "owner_id INTEGER);"
            "INSERT INTO runs (run_id, project, created_at) VALUES ('old', 'p', 1.0);");
    }
    auto storage = SqliteStorage::open(file.string());
    ASSERT_TRUE(storage) << storage.error().display();
    // Compares the exact SQL text stored in sqlite_master, so any change to the spelling or
    // spacing of that CREATE INDEX breaks this check. The migrated index covers project,
    // created_at and owner_id.
    EXPECT_EQ(RawDb(file).scalar("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = 'idx_runs_project'"),
              "CREATE INDEX idx_runs_project ON runs(project, created_at, owner_id)");
    auto old = (*storage)->get_user_by_username("old");
    ASSERT_TRUE(old && *old);
    // The migrated user row gets a theme of "{}".
    EXPECT_EQ((*old)->theme, "{}");
    // Integer report ids are from before text ids: that table starts over; text-id explores stay.
    EXPECT_EQ((*storage)->count_reports(std::nullopt, std::nullopt).value(), 0);
    EXPECT_TRUE((*storage)->get_explore("explore_1").value().has_value());
    // After the reports table is rebuilt, a new report can be inserted and read back under the id
    // it returns.
    auto id = (*storage)->insert_report(ReportRow{.owner_id = 1, .project = "p", .title = "t", .body = "b"});
    ASSERT_TRUE(id);
    EXPECT_TRUE((*storage)->get_report(*id).value().has_value());
    // Runs from before stamps keep 0 and take checked rows as their own; new runs are stamped,
    // also when an older program without stamps inserts them.
    EXPECT_EQ((*storage)->get_run("old").value()->stamp, unstamped_run());
    const std::array point{MetricRow{"old", 1, 1.0, "loss", "", 1.0}};
    // The check expects run "old" to carry the unstamped value. Because that matches, the metric
    // row is kept and nothing is listed as dropped.
    RunChecks checks{.expected = {{"old", {unstamped_run()}}}};
    ASSERT_TRUE((*storage)->insert_metrics(point, &checks));
    EXPECT_TRUE(checks.dropped.empty());
    EXPECT_EQ((*storage)->query_metrics(MetricQuery{.run_id = "old"}).value().size(), 1u);
    // The insert goes straight through SQLite and bypasses the storage, as an older program would.
    // The storage must still find a stamp on it, so the stamping has to happen inside the
    // database.
    RawDb(file).exec("INSERT INTO runs (run_id, project, created_at) VALUES ('by_an_older_server', 'p', 1.0)");
    EXPECT_NE((*storage)->get_run("by_an_older_server").value()->stamp, unstamped_run());

    RawDb raw(file);
    // Second round: explores is replaced by an integer-id table holding one row, and an unrelated
    // table x is added. The reopen must rebuild explores with text ids and leave it empty, while
    // the already migrated reports keeps its one row.
    raw.exec("CREATE TABLE IF NOT EXISTS x (y); DROP TABLE explores;"
             "CREATE TABLE explores (id INTEGER PRIMARY KEY, owner_id INTEGER, title TEXT);"
             "INSERT INTO explores (owner_id, title) VALUES (1, 't')");
    ASSERT_TRUE(SqliteStorage::open(file.string()));
    EXPECT_EQ(raw.scalar("SELECT type FROM pragma_table_info('explores') WHERE name='id'"), "TEXT");
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM explores"), "0");
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM reports"), "1");
}

// A read-only open writes no migration: a file from before run stamps is read as it stands, its
// runs with stamp 0; a current file's runs keep theirs. Writes fail.
TEST_F(SqliteOpenTest, ReadOnlyOpenReadsAFileFromBeforeStampsAsItStands) {
    const auto old_file = dir_ / "pre-stamp.db";
    const auto current_file = dir_ / "current.db";
    // The file is first created with the current schema, then taken back by hand to the shape it
    // had before stamps.
    ASSERT_TRUE(SqliteStorage::open(old_file.string()));
    {
        // Every table as a release before stamps made it: the runs without their stamp column.
        RawDb raw(old_file);
        // Drops the stamp trigger, the run_deletions table and the stamp column, then adds one run
        // and one metric point.
        raw.exec("DROP TRIGGER runs_stamp; DROP TABLE run_deletions; ALTER TABLE runs DROP COLUMN stamp;"
                 "INSERT INTO runs (run_id, project, created_at) VALUES ('old', 'p', 1.0);"
                 "INSERT INTO metrics (run_id, step, wall_time, key, value) VALUES ('old', 1, 1.0, 'loss', 0.5)");
    }
    {
        auto current = SqliteStorage::open(current_file.string());
        ASSERT_TRUE(current);
        ASSERT_TRUE((*current)->upsert_run(run_named("new")));
    }
    struct Case {
        const char* name;
        std::filesystem::path file;
        const char* run;
        bool stamped;
    };
    for (const auto& c : {Case{"pre-stamp", old_file, "old", false}, Case{"current", current_file, "new", true}}) {
        SCOPED_TRACE(c.name);
        auto storage = SqliteStorage::open("sqlite:" + c.file.string() + "?mode=ro");
        ASSERT_TRUE(storage) << storage.error().display();
        auto run = (*storage)->get_run(c.run);
        // On failure the message shows either "none", when the run is missing, or the error text.
        ASSERT_TRUE(run && *run) << (run ? "none" : run.error().display());
        EXPECT_EQ((*run)->stamp != unstamped_run(), c.stamped);
        auto listed = (*storage)->list_runs(RunFilter{});
        ASSERT_TRUE(listed) << listed.error().display();
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ(listed->front().stamp, (*run)->stamp);
        // Writes fail on a read-only open.
        EXPECT_FALSE((*storage)->upsert_run(run_named("written")));
        // No reservation table on the older file: none is looked for.
        EXPECT_FALSE((*storage)->id_reserved(c.run).value());
    }
    // The read-only opens added no stamp column, so no migration was written to the old file.
    EXPECT_EQ(RawDb(old_file).scalar("SELECT COUNT(*) FROM pragma_table_info('runs') WHERE name='stamp'"), "0");
    auto old = SqliteStorage::open("sqlite:" + old_file.string() + "?mode=ro");
    ASSERT_TRUE(old);
    EXPECT_EQ((*old)->query_metrics(MetricQuery{.run_id = "old"}).value().size(), 1u);
}

// A read-only open of a write-ahead-log file and of a rollback-journal file: both serve reads,
// say they are read-only, refuse writes and leave the file's journal mode as it was.
TEST_F(SqliteOpenTest, ReadOnlyOpensOfWalAndRollbackJournalFilesReadAndRefuseWrites) {
    for (const char* journal : {"wal", "delete"}) {
        SCOPED_TRACE(journal);
        const auto file = dir_ / (std::string(journal) + ".db");
        {
            // The writable storage is closed before the raw connection sets the journal mode.
            auto writable = SqliteStorage::open(file.string());
            ASSERT_TRUE(writable);
            EXPECT_FALSE((*writable)->read_only());
            ASSERT_TRUE((*writable)->upsert_run(run_named("r")));
        }
        // "wal" keeps the mode the open gave the file, and "delete" turns the file into a
        // rollback-journal file.
        RawDb(file).exec(std::string("PRAGMA journal_mode = ") + journal);
        auto storage = SqliteStorage::open("sqlite:" + file.string() + "?mode=ro");
        ASSERT_TRUE(storage) << storage.error().display();
        EXPECT_TRUE((*storage)->read_only());
        EXPECT_TRUE((*storage)->get_run("r").value());
        EXPECT_FALSE((*storage)->id_reserved("r").value());
        EXPECT_TRUE((*storage)->reserved_ids().value().empty());
        EXPECT_FALSE((*storage)->upsert_run(run_named("written")));
        const std::array point{MetricRow{"r", 1, 1.0, "loss", "", 1.0}};
        EXPECT_FALSE((*storage)->insert_metrics(point));
        // The read-only open must not switch the journal mode back to wal.
        EXPECT_EQ(RawDb(file).scalar("PRAGMA journal_mode"), journal);
    }
}

TEST_F(SqliteOpenTest, TwoOpenersOfOneFileSeeEachOthersWrites) {
    const auto file = (dir_ / "shared.db").string();
    // Two separate storages on one file, each with its own pool, stand for two processes sharing
    // the database.
    auto server = SqliteStorage::open(file);
    auto tracker = SqliteStorage::open(file);
    ASSERT_TRUE(server && tracker);
    std::thread writer([&] {
        for (int i = 0; i < 50; ++i) {
            // Steps 0..49 are all distinct, so all fifty metric rows survive.
            const std::array rows{MetricRow{"r1", i, 1.0, "loss", "", 1.0 / (i + 1)}};
            EXPECT_TRUE((*tracker)->insert_metrics(rows));
        }
    });
    for (int i = 0; i < 50; ++i) EXPECT_TRUE((*server)->upsert_run(run_named("s" + std::to_string(i))));
    writer.join();
    // Each storage reads the other's writes: the tracker counts the server's 50 runs, and the
    // server finds the tracker's 50 points.
    EXPECT_EQ((*tracker)->count_runs(RunFilter{}).value(), 50);
    EXPECT_EQ((*server)->query_metrics(MetricQuery{.run_id = "r1"})->size(), 50u);
}

// A forked child inherits SQLite's records of the parent's open files but not their locks: it is
// refused a file open in the parent, under any name, before SQLite looks at it. Other files, and
// a file the parent closed before forking, it may open.
TEST_F(SqliteOpenTest, ForkedChildIsRefusedOnlyTheFilesOpenInTheParent) {
    const auto open_file = dir_ / "open.db";
    const auto closed_file = dir_ / "closed.db";
    // The link is made before open.db exists. It resolves once the parent's open creates the file,
    // and lets the child try the same file under a second name.
    std::filesystem::create_symlink(open_file, dir_ / "link.db");
    auto parent = SqliteStorage::open(open_file.string());
    ASSERT_TRUE(parent);
    // The temporary storage is destroyed at the end of this statement, so closed.db is closed
    // before the fork.
    ASSERT_TRUE(SqliteStorage::open(closed_file.string()));  // and closed again
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // failed is a bit mask reported as the exit status. Bit 1 means a refusal was missing or
        // worded wrongly, bit 2 that closed.db would not open, bit 4 that a new file would not
        // open.
        int failed = 0;
        for (const auto& url : {open_file.string(), "sqlite:" + (dir_ / "link.db").string()}) {
            auto refused = SqliteStorage::open(url);
            // Each of the two names must fail with a Database error carrying this exact message
            // text.
            if (refused || refused.error().kind() != StorageError::Kind::Database ||
                refused.error().message().find("was open in the parent process when this process forked") ==
                    std::string::npos) {
                failed |= 1;
            }
        }
        if (!SqliteStorage::open(closed_file.string())) failed |= 2;
        if (!SqliteStorage::open((dir_ / "fresh.db").string())) failed |= 4;
        ::_exit(failed);
    }
    int status = 0;
    // A status of 0 means every check in the child passed; otherwise the bits say which check
    // failed.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's own storage still writes after the child has come and gone.
    EXPECT_TRUE((*parent)->upsert_run(run_named("r")));
}

// Another process holding the write lock longer than the busy time-out fails our write.
// The failure says that the lock was busy, for a caller that may try again, in the usual text.
TEST_F(SqliteOpenTest, WriteFailsAfterTheBusyTimeout) {
    const auto file = dir_ / "busy.db";
    // set_busy_timeout returns the previous value. The storage opened while 50 ms was in effect
    // keeps it, and the old value is restored so later opens are not affected.
    const auto busy_before = sqlite::set_busy_timeout(std::chrono::milliseconds(50));
    auto storage = SqliteStorage::open(file.string());
    sqlite::set_busy_timeout(busy_before);
    ASSERT_TRUE(storage);
    RawDb other(file);
    // BEGIN IMMEDIATE takes the write lock on the raw connection and holds it until ROLLBACK.
    other.exec("BEGIN IMMEDIATE");
    auto written = (*storage)->upsert_run(run_named("r1"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), StorageError::Kind::Database);
    EXPECT_TRUE(written.error().is_busy());
    // Code 5 is SQLite's SQLITE_BUSY, and is_busy tells the caller it may retry.
    EXPECT_EQ(written.error().display(), "database error: database is locked (code 5)");
    other.exec("ROLLBACK");
    // Once the lock is released, the same write succeeds.
    EXPECT_TRUE((*storage)->upsert_run(run_named("r1")));
}

// With every connection busy, a request that waits past the acquire limit fails instead of hanging.
TEST_F(SqliteOpenTest, RequestsWaitingPastTheAcquireLimitFail) {
    const auto file = dir_ / "wait.db";
    // The latch opens once the pool's single connection has been lent out to the blocked write.
    std::latch lent(1);
    std::atomic<bool> armed{false};
    sqlite::PoolLimits limits;
    limits.max_connections = 1;
    limits.acquire_timeout = std::chrono::milliseconds(100);
    // open minus idle is the number of connections lent out. armed makes the count_down happen
    // once, after the lock is taken, since counting a latch below zero is undefined.
    limits.observer = [&](std::size_t open, std::size_t idle) {
        if (open - idle == 1 && armed.exchange(false)) lent.count_down();
    };
    auto storage = SqliteStorage::open(file.string(), limits);
    ASSERT_TRUE(storage);
    RawDb other(file);
    // With the write lock held elsewhere, the upsert stays on the only connection while it waits.
    other.exec("BEGIN IMMEDIATE");
    armed = true;
    // Holds the one connection while it waits for the other writer.
    std::thread blocked([&] { (void)(*storage)->upsert_run(run_named("r1")); });
    lent.wait();
    // The read needs a connection while none is free, so it waits the 100 ms acquire limit and
    // then fails.
    auto waited = (*storage)->get_run("r1");
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().kind(), StorageError::Kind::Database);
    // Releasing the lock lets the blocked write finish, so the join returns.
    other.exec("ROLLBACK");
    blocked.join();
}

}  // namespace
}  // namespace vondrik::testing
