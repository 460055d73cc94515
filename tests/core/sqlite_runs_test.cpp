// Run operations of the SQLite backend: what an upsert keeps, how JSON columns are stored and
// read back, paging, owners and project deletion.

#include "tests/core/sqlite_test_fixture.hpp"

#include <array>
#include <functional>
#include <latch>
#include <numeric>
#include <optional>
#include <thread>

namespace vondrik::testing {
namespace {

RunMeta make_run(const std::string& id, const std::string& project, double created_at,
                 std::string state = "finished") {
    return RunMeta{.run_id = id, .project = project, .state = std::move(state), .config = JsonValue::object(),
                   .env = JsonValue::object(), .created_at = created_at};
}

using SqliteRunsTest = SqliteFileTest;

TEST_F(SqliteRunsTest, UpsertOfAStoredRunChangesOnlyStateAndHeartbeat) {
    auto run = make_run("r1", "p", 5.0, "running");
    run.name = "first";
    run.config = JsonValue{{"lr", 0.1}};
    run.tags = std::vector<std::string>{"a"};
    run.heartbeat_at = 6.0;
    ASSERT_TRUE(storage().upsert_run(run));
    const std::int64_t stamp = storage().get_run("r1").value()->stamp;
    EXPECT_NE(stamp, unstamped_run());

    auto changed = make_run("r1", "other", 9.0, "finished");
    changed.name = "second";
    changed.config = JsonValue{{"lr", 0.5}};
    changed.tags = std::vector<std::string>{"b"};
    changed.owner_id = 3;
    ASSERT_TRUE(storage().upsert_run(changed));  // heartbeat_at absent: cleared

    auto stored = storage().get_run("r1");
    ASSERT_TRUE(stored && *stored);
    auto want = run;
    want.state = "finished";
    want.heartbeat_at = std::nullopt;
    want.stamp = stamp;
    EXPECT_EQ(**stored, want);
}

TEST_F(SqliteRunsTest, JsonColumnsAreCompactSortedAndReadBackForgivingly) {
    auto run = make_run("r1", "p", 1.0);
    run.config = JsonValue::parse(R"({"b": 1, "a": [1.0, 2, "x"], "c": {"z": null, "y": true}})");
    run.env = JsonValue{{"host", "h"}};
    ASSERT_TRUE(storage().upsert_run(run));
    ASSERT_TRUE(storage().upsert_run([] {
        auto r = make_run("r2", "p", 2.0);
        r.tags = std::vector<std::string>{};
        return r;
    }()));
    RawDb raw(file_);
    EXPECT_EQ(raw.scalar("SELECT config FROM runs WHERE run_id='r1'"), R"({"a":[1.0,2,"x"],"b":1,"c":{"y":true,"z":null}})");
    EXPECT_EQ(raw.scalar("SELECT tags FROM runs WHERE run_id='r1'"), "null");
    EXPECT_EQ(raw.scalar("SELECT tags FROM runs WHERE run_id='r2'"), "[]");
    EXPECT_EQ(storage().get_run("r1").value()->config, run.config);
    EXPECT_EQ(storage().get_run("r1").value()->tags, std::nullopt);
    EXPECT_EQ(storage().get_run("r2").value()->tags, std::vector<std::string>{});

    struct Case {
        const char* tags;  // SQL literal
        std::optional<std::vector<std::string>> want;
    };
    for (const auto& c : {Case{"NULL", std::nullopt}, Case{"'null'", std::nullopt}, Case{"'[1,2]'", std::nullopt},
                          Case{"'not json'", std::nullopt}, Case{"'[\"x\",\"y\"]'", std::vector<std::string>{"x", "y"}}}) {
        raw.exec(std::string("UPDATE runs SET tags = ") + c.tags + ", config = 'not json{' WHERE run_id = 'r1'");
        auto stored = storage().get_run("r1");
        ASSERT_TRUE(stored && *stored) << c.tags;
        EXPECT_EQ((*stored)->tags, c.want) << c.tags;
        EXPECT_TRUE((*stored)->config.is_null());
    }
}

TEST_F(SqliteRunsTest, AWrongStoredTypeFailsTheReadWithDatabase) {
    ASSERT_TRUE(storage().upsert_run(make_run("r1", "p", 1.0)));
    RawDb raw(file_);
    raw.exec("UPDATE runs SET created_at = 'yesterday' WHERE run_id = 'r1'");
    auto read = storage().get_run("r1");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), StorageError::Kind::Database);
    EXPECT_FALSE(storage().list_runs(RunFilter{}));
}

TEST_F(SqliteRunsTest, ListPagesNewestFirstAndCountIgnoresPaging) {
    for (int i = 0; i < 150; ++i) ASSERT_TRUE(storage().upsert_run(make_run("r" + std::to_string(i), "p", i)));
    auto first = storage().list_runs(RunFilter{});
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 100u);
    EXPECT_EQ(first->front().run_id, "r149");
    auto rest = storage().list_runs(RunFilter{.offset = 100});
    ASSERT_EQ(rest->size(), 50u);
    EXPECT_EQ(rest->back().run_id, "r0");
    EXPECT_EQ(storage().count_runs(RunFilter{.limit = 3, .offset = 7}).value(), 150);
}

TEST_F(SqliteRunsTest, OwnerFilterNeverMatchesUnownedRuns) {
    auto owned = make_run("owned", "p", 2.0);
    owned.owner_id = 7;
    ASSERT_TRUE(storage().upsert_run(owned));
    ASSERT_TRUE(storage().upsert_run(make_run("unowned", "p", 1.0)));
    EXPECT_EQ(storage().list_runs(RunFilter{.owner_id = 7})->size(), 1u);
    EXPECT_EQ(storage().count_runs(RunFilter{.owner_id = 7}).value(), 1);
    EXPECT_EQ(storage().list_runs(RunFilter{})->size(), 2u);
}

TEST_F(SqliteRunsTest, ProjectOwnerIsThatOfTheEarliestOwnedRun) {
    ASSERT_TRUE(storage().upsert_run(make_run("a", "p", 1.0)));
    for (auto [id, at, owner] : {std::tuple{"b", 3.0, 9}, std::tuple{"c", 2.0, 4}}) {
        auto run = make_run(id, "p", at);
        run.owner_id = owner;
        ASSERT_TRUE(storage().upsert_run(run));
    }
    EXPECT_EQ(storage().get_project_owner("p").value(), std::optional<std::int64_t>(4));
    EXPECT_EQ(storage().get_project_owner("none").value(), std::nullopt);
}

// Each row of EXPLAIN QUERY PLAN, its detail column, joined by "; ".
std::string query_plan(RawDb& raw, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw.handle(), ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sqlite3_errmsg(raw.handle());
    std::string plan;
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
        if (!plan.empty()) plan += "; ";
        plan += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
    }
    sqlite3_finalize(stmt);
    return plan;
}

// The checks of every run write, and a project's listing, go by the project index: none reads
// the runs' rows past their first page (the config and what is stored after it), and a page
// comes in the index's order, with no sort of the project's runs (only equally old runs are put
// in the order they were stored).
TEST_F(SqliteRunsTest, ProjectChecksAndAProjectsPagesGoByTheProjectIndex) {
    for (int i = 0; i < 20; ++i) {
        auto run = make_run("r" + std::to_string(i), i % 2 ? "p" : "q", i);
        run.owner_id = i % 3;
        ASSERT_TRUE(storage().upsert_run(run));
    }
    RawDb raw(file_);
    struct Case {
        const char* name;
        std::string sql;
        const char* want;
    };
    constexpr const char* kOtherFilters =
        " AND (?2 IS NULL OR state = ?2) AND (?3 IS NULL OR runs.owner_id = ?3) AND (?4 IS NULL OR sweep_id = ?4)";
    const Case cases[] = {
        {"owner",
         "SELECT owner_id FROM runs WHERE project = ? AND owner_id IS NOT NULL ORDER BY created_at, rowid LIMIT 1",
         "SEARCH runs USING COVERING INDEX idx_runs_project (project=?)"},
        {"any runs", "SELECT EXISTS (SELECT 1 FROM runs WHERE project = ?)",
         "SEARCH runs USING COVERING INDEX idx_runs_project (project=?)"},
        {"running", "SELECT COUNT(*) FROM runs WHERE project = ? AND state = 'running'",
         "SEARCH runs USING INDEX idx_runs_project (project=?)"},
        {"a page", std::string("SELECT run_id FROM runs WHERE project = ?1") + kOtherFilters +
                       " ORDER BY created_at DESC, rowid LIMIT ?5 OFFSET ?6",
         "SEARCH runs USING INDEX idx_runs_project (project=?)"},
        {"a user's projects", "SELECT DISTINCT project FROM runs WHERE owner_id = ? ORDER BY project",
         "COVERING INDEX idx_runs_project"},
    };
    for (const auto& c : cases) {
        const std::string plan = query_plan(raw, c.sql);
        EXPECT_NE(plan.find(c.want), std::string::npos) << c.name << ": " << plan;
        EXPECT_EQ(plan.find("TEMP B-TREE FOR ORDER BY"), std::string::npos) << c.name << ": " << plan;
    }

    // What the listings answer through it: a project's runs newest first, with the other filters.
    const auto ids = [&](const RunFilter& filter) {
        std::vector<std::string> out;
        const auto runs = storage().list_runs(filter).value();
        for (const auto& run : runs) out.push_back(run.run_id);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(ids({.project = "p", .limit = 3}), (V{"r19", "r17", "r15"}));
    EXPECT_EQ(ids({.project = "p", .limit = 2, .offset = 8}), (V{"r3", "r1"}));
    EXPECT_EQ(ids({.project = "q", .limit = 3, .owner_id = 0}), (V{"r18", "r12", "r6"}));
    EXPECT_EQ(ids({.project = "none"}), V{});
    EXPECT_EQ(storage().count_runs({.project = "p", .owner_id = 1}).value(), 4);
    EXPECT_EQ(storage().size_runs({.project = "q", .limit = 4}).value().records, 4u);
    const auto page = storage().size_each_run({.project = "q", .limit = 2, .offset = 1}).value();
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].run_id, "r16");
    EXPECT_EQ(page[1].run_id, "r14");
    std::vector<std::string> keyed;
    ASSERT_TRUE(storage().each_run_config_keys({.project = "p", .limit = 2},
                                               [&](RunConfigKeys& run) { keyed.push_back(run.run_id); }));
    EXPECT_EQ(keyed, (V{"r19", "r17"}));
}

// Equally old runs come as they were stored, in a project's listing as in the listing of all runs,
// whatever their ids and owners.
TEST_F(SqliteRunsTest, EquallyOldRunsAreListedAsStored) {
    for (auto [id, owner] : {std::pair{"m", 5}, std::pair{"b", 2}, std::pair{"z", 9}}) {
        auto run = make_run(id, "p", 1.0);
        run.owner_id = owner;
        ASSERT_TRUE(storage().upsert_run(run));
    }
    ASSERT_TRUE(storage().upsert_run(make_run("newer", "p", 2.0)));
    using V = std::vector<std::string>;
    for (const RunFilter& filter : {RunFilter{}, RunFilter{.project = "p"}}) {
        V ids;
        const auto runs = storage().list_runs(filter).value();
        for (const auto& run : runs) ids.push_back(run.run_id);
        EXPECT_EQ(ids, (V{"newer", "m", "b", "z"})) << filter.project.value_or("every project");
    }
}

TEST_F(SqliteRunsTest, ProjectDeletionRefusesWhileAnyRunIsRunning) {
    // The running run is the oldest of many: it must still be seen.
    ASSERT_TRUE(storage().upsert_run(make_run("old", "p", 0.0, "running")));
    for (int i = 1; i <= 120; ++i) ASSERT_TRUE(storage().upsert_run(make_run("r" + std::to_string(i), "p", i)));
    auto refused = storage().delete_runs_by_project("p");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), StorageError::Kind::InvalidOperation);
    EXPECT_EQ(refused.error().display(), "invalid operation: project has 1 running run(s)");
    EXPECT_EQ(storage().count_runs(RunFilter{.project = "p"}).value(), 121);
}

// What another writer commits while a project's deletion waits for the write lock is what the
// deletion judges and deletes: a run resumed then refuses it, deleting nothing, and a run created
// then goes with the others. The writer commits only once the deletion asks for the lock, so a
// deletion that read the project's runs before asking would judge what stood before.
TEST_F(SqliteRunsTest, ProjectDeletionJudgesWhatWasWrittenWhileItWaited) {
    struct Case {
        const char* name;
        const char* written;  // by the other writer, committed once the deletion asked for the lock
        std::optional<std::uint64_t> deleted;
        std::int64_t runs_left;
    };
    const Case cases[] = {
        {"resumed", "UPDATE runs SET state = 'running' WHERE run_id = 'p-r1'", std::nullopt, 3},
        {"created", "INSERT INTO runs (run_id, project, state, created_at) VALUES ('p-late', 'p', 'finished', 9)", 4u, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(storage().upsert_run(make_run("p-r" + std::to_string(i), "p", i)));
        ASSERT_TRUE(storage().insert_report(ReportRow{.project = "p", .title = "t", .body = "b"}));
        RawDb writer(file_);
        writer.exec("BEGIN IMMEDIATE");
        writer.exec(c.written);
        std::latch asking(1);
        sqlite::DeletionTuning tuning;
        tuning.before_deciding = [&] { asking.count_down(); };
        auto deleting_storage = SqliteStorage::open(file_.string(), {}, {}, tuning);
        ASSERT_TRUE(deleting_storage);
        std::optional<StorageResult<std::uint64_t>> deleted;
        std::jthread deleting([&] { deleted = (*deleting_storage)->delete_runs_by_project("p"); });
        asking.wait();
        writer.exec("COMMIT");
        deleting.join();
        if (c.deleted) {
            ASSERT_TRUE(*deleted) << deleted->error().display();
            EXPECT_EQ(**deleted, *c.deleted);
            EXPECT_EQ(storage().count_reports("p", std::nullopt).value(), 0);
        } else {
            ASSERT_FALSE(*deleted);
            EXPECT_EQ(deleted->error().display(), "invalid operation: project has 1 running run(s)");
            EXPECT_EQ(storage().count_reports("p", std::nullopt).value(), 1);
        }
        EXPECT_EQ(storage().count_runs(RunFilter{.project = "p"}).value(), c.runs_left);
        writer.exec("DELETE FROM runs; DELETE FROM reports");
    }
}

// A run of `points` metric rows, some histograms, texts and a summary; the number of its rows.
std::int64_t add_run_with_rows(const SqliteStorage& storage, const std::string& id, const std::string& project,
                               int points) {
    EXPECT_TRUE(storage.upsert_run(make_run(id, project, 1.0)));
    std::vector<MetricRow> metrics;
    for (int i = 0; i < points; ++i) metrics.push_back(MetricRow{id, i, 1.0, "loss", "", 1.0 / (i + 1)});
    EXPECT_TRUE(storage.insert_metrics(metrics));
    std::vector<HistogramRow> histograms(30, HistogramRow{.run_id = id, .key = "w"});
    EXPECT_TRUE(storage.insert_histograms(histograms));
    const std::array texts{TextRow{id, 1, "note", "a"}, TextRow{id, 2, "note", "b"}};
    EXPECT_TRUE(storage.insert_texts(texts));
    const std::array summary{SummaryRow{.run_id = id, .key = "loss", .last = 0.5}};
    EXPECT_TRUE(storage.upsert_summary(summary));
    return points + 30 + 2 + 1;
}

// How the two deletions are asked for: a run's, or its project's.
struct DeletionKind {
    const char* name;
    std::function<bool(const SqliteStorage&)> remove;  // whether it succeeded
};
const DeletionKind kDeletions[] = {
    {"run", [](const SqliteStorage& s) { return s.delete_run("x").has_value(); }},
    {"project", [](const SqliteStorage& s) { return s.delete_runs_by_project("p").has_value(); }},
};

// However large the run, no transaction of its deletion removes more than the bound: the write
// lock is held for short steps, and every row still goes.
TEST_F(SqliteRunsTest, DeletionsRemoveRowsInStepsOfBoundedSize) {
    for (const auto& kind : kDeletions) {
        SCOPED_TRACE(kind.name);
        std::vector<std::int64_t> steps;
        sqlite::DeletionTuning tuning;
        tuning.rows_per_step = 100;
        tuning.after_step = [&](std::int64_t rows) { steps.push_back(rows); };
        auto deleting = SqliteStorage::open(file_.string(), {}, {}, tuning).value();
        std::int64_t rows = add_run_with_rows(storage(), "x", "p", 1'050);
        if (kind.name == std::string("project")) rows += add_run_with_rows(storage(), "y", "p", 10);
        ASSERT_TRUE(storage().upsert_run(make_run("kept", "q", 1.0)));
        const std::array kept{MetricRow{"kept", 1, 1.0, "loss", "", 1.0}};
        ASSERT_TRUE(storage().insert_metrics(kept));

        ASSERT_TRUE(kind.remove(*deleting));
        EXPECT_GE(steps.size(), static_cast<std::size_t>((rows + 99) / 100));
        for (const auto n : steps) EXPECT_LE(n, 100);
        EXPECT_EQ(std::accumulate(steps.begin(), steps.end(), std::int64_t{0}), rows);
        RawDb raw(file_);
        for (const char* table : {"metrics", "histograms", "texts", "run_summary"}) {
            EXPECT_EQ(raw.scalar(std::string("SELECT COUNT(*) FROM ") + table + " WHERE run_id <> 'kept'"), "0")
                << table;
        }
        EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM metrics WHERE run_id = 'kept'"), "1");
        EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM run_deletions"), "0");
        raw.exec("DELETE FROM runs; DELETE FROM metrics");
    }
}

// A run created under the id of a run being deleted, by either creation path, waits for the old
// rows to go: it never shows one, and the rest of the old deletion leaves its rows alone. A run an
// older program stores under the id regardless keeps its rows too.
// While a deletion holds the id, a run is not created under it (the old rows would show), and
// the request that tries does none of the deletion's work: it is refused, to be tried again. A
// program that knows no reservations creates it regardless, and the deletion lets the id go.
TEST_F(SqliteRunsTest, ARunCreatedUnderAnIdBeingDeletedNeverSeesTheOldRows) {
    struct Creation {
        const char* name;
        std::function<StorageResult<bool>(const SqliteStorage&, const RunMeta&)> create;
        bool refused;  // while the old rows are there
    };
    const std::filesystem::path& file = file_;
    const Creation creations[] = {
        {"create_run", [](const SqliteStorage& s, const RunMeta& r) { return s.create_run(r, 7); }, true},
        {"upsert_run", [](const SqliteStorage& s, const RunMeta& r) -> StorageResult<bool> {
             auto done = s.upsert_run(r);
             if (!done) return storage_failure(done.error());
             return true;
         }, true},
        {"an older program", [&](const SqliteStorage&, const RunMeta&) -> StorageResult<bool> {
             RawDb(file).exec("INSERT INTO runs (run_id, project, created_at, owner_id) VALUES ('x', 'other', 2.0, 7)");
             return true;
         }, false},
    };
    for (const auto& kind : kDeletions) {
        for (const auto& creation : creations) {
            SCOPED_TRACE(std::string(kind.name) + " " + creation.name);
            add_run_with_rows(storage(), "x", "p", 500);
            const std::int64_t old_stamp = storage().get_run("x").value()->stamp;
            auto again = make_run("x", "other", 2.0);
            again.owner_id = 7;
            const std::array fresh{MetricRow{"x", 100'000, 1.0, "loss", "", 42.0}};
            bool tried = false;
            sqlite::DeletionTuning tuning;
            tuning.rows_per_step = 100;
            tuning.after_step = [&](std::int64_t) {
                if (std::exchange(tried, true)) return;
                // Between two steps of the deletion: the old run is gone, part of its rows too.
                EXPECT_EQ(storage().get_run("x").value(), std::nullopt);
                auto created = creation.create(storage(), again);
                if (creation.refused) {
                    ASSERT_FALSE(created);
                    EXPECT_TRUE(created.error().is_id_reserved()) << created.error().display();
                    EXPECT_EQ(storage().get_run("x").value(), std::nullopt);
                    // None of the deletion's work was done inside the refused call.
                    EXPECT_NE(RawDb(file).scalar("SELECT COUNT(*) FROM metrics WHERE run_id = 'x'"), "0");
                } else {
                    ASSERT_TRUE(created && *created);
                    ASSERT_TRUE(storage().insert_metrics(fresh));
                }
            };
            auto deleting = SqliteStorage::open(file_.string(), {}, {}, tuning).value();
            ASSERT_TRUE(kind.remove(*deleting));
            ASSERT_TRUE(tried);
            if (creation.refused) {
                ASSERT_TRUE(creation.create(storage(), again).value_or(false));
                ASSERT_TRUE(storage().insert_metrics(fresh));
            }
            auto run = storage().get_run("x").value();
            ASSERT_TRUE(run);
            EXPECT_EQ(run->project, "other");
            EXPECT_NE(run->stamp, old_stamp);
            const auto metrics = storage().query_metrics(MetricQuery{.run_id = "x"}).value();
            ASSERT_FALSE(metrics.empty());
            EXPECT_EQ(metrics.back().value, 42.0);
            if (creation.refused) {
                EXPECT_EQ(metrics.size(), 1u);
                EXPECT_TRUE(storage().query_histograms("x", std::nullopt, std::nullopt).value().empty());
                EXPECT_TRUE(storage().query_texts("x", "note", std::nullopt).value().empty());
                const std::array ids{std::string("x")};
                EXPECT_TRUE(storage().get_summary(ids).value().empty());
            }
            RawDb raw(file_);
            EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM run_deletions"), "0");
            raw.exec("DELETE FROM runs; DELETE FROM metrics; DELETE FROM histograms; DELETE FROM texts; "
                     "DELETE FROM run_summary");
        }
    }
}

// A deletion whose row steps fail says so, and the run stays out of sight: no record, its id
// reserved. A run is not created under the id until what is left is removed (finish_deletion,
// which a later open finds to do in reserved_ids).
TEST_F(SqliteRunsTest, ADeletionFailingPartWayLeavesNothingHalfVisible) {
    const std::pair<const char*, std::function<StorageResult<void>()>> deletions[] = {
        {"run", [&] { return storage().delete_run("x"); }},
        {"project", [&]() -> StorageResult<void> {
             auto deleted = storage().delete_runs_by_project("p");
             if (!deleted) return storage_failure(deleted.error());
             return {};
         }},
    };
    for (const auto& [what, remove] : deletions) {
        SCOPED_TRACE(what);
        add_run_with_rows(storage(), "x", "p", 300);
        RawDb raw(file_);
        raw.exec("CREATE TRIGGER planted BEFORE DELETE ON texts BEGIN SELECT RAISE(ABORT, 'planted failure'); END");
        auto failed = remove();
        ASSERT_FALSE(failed);
        EXPECT_NE(failed.error().display().find("the run record is deleted but not all of its rows"), std::string::npos)
            << failed.error().display();
        EXPECT_NE(failed.error().display().find("planted failure"), std::string::npos);
        EXPECT_EQ(storage().get_run("x").value(), std::nullopt);
        EXPECT_EQ(storage().count_runs(RunFilter{}).value(), 0);
        EXPECT_TRUE(storage().list_runs(RunFilter{}).value().empty());
        EXPECT_EQ(raw.scalar("SELECT run_id FROM run_deletions"), "x");
        EXPECT_NE(raw.scalar("SELECT COUNT(*) FROM texts"), "0");  // left, out of sight

        raw.exec("DROP TRIGGER planted");
        auto refused = storage().create_run(make_run("x", "q", 2.0), 7);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().is_id_reserved());
        auto reopened = SqliteStorage::open(file_.string()).value();
        EXPECT_EQ(reopened->reserved_ids().value(), std::vector<std::string>{"x"});
        std::stop_source stopped;
        stopped.request_stop();
        ASSERT_TRUE(reopened->finish_deletion("x", stopped.get_token()));  // stops before its first step
        EXPECT_EQ(raw.scalar("SELECT run_id FROM run_deletions"), "x");
        ASSERT_TRUE(reopened->finish_deletion("x"));
        EXPECT_TRUE(reopened->reserved_ids().value().empty());
        ASSERT_TRUE(storage().create_run(make_run("x", "q", 2.0), 7).value());
        EXPECT_TRUE(storage().query_metrics(MetricQuery{.run_id = "x"}).value().empty());
        EXPECT_TRUE(storage().query_texts("x", "note", std::nullopt).value().empty());
        for (const char* table : {"metrics", "histograms", "texts", "run_summary", "run_deletions"}) {
            EXPECT_EQ(raw.scalar(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
        }
        raw.exec("DELETE FROM runs");
    }
}

// Many deletions of one run at once all succeed, as a deletion of an id without a run does, and
// leave neither its rows nor its id reserved; rows stored for an id no run ever had go too.
TEST_F(SqliteRunsTest, ConcurrentDeletionsOfOneRunLeaveNothing) {
    add_run_with_rows(storage(), "x", "p", 2'000);
    constexpr int kDeleters = 16;
    std::latch start(kDeleters);
    std::vector<std::optional<StorageResult<void>>> results(kDeleters);
    {
        std::vector<std::jthread> deleters;
        for (int i = 0; i < kDeleters; ++i) {
            deleters.emplace_back([&, i] {
                start.arrive_and_wait();
                results[i] = storage().delete_run("x");
            });
        }
    }
    for (const auto& r : results) EXPECT_TRUE(*r) << r->error().display();
    EXPECT_EQ(storage().get_run("x").value(), std::nullopt);
    const std::array orphans{MetricRow{"ghost", 1, 1.0, "loss", "", 0.5}};
    ASSERT_TRUE(storage().insert_metrics(orphans));
    EXPECT_TRUE(storage().delete_run("ghost"));
    RawDb raw(file_);
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM metrics"), "0");
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM run_deletions"), "0");
}

TEST_F(SqliteRunsTest, ProjectDeletionRemovesEveryRunItsDataAndReports) {
    for (int i = 0; i < 130; ++i) {
        const auto id = "r" + std::to_string(i);
        ASSERT_TRUE(storage().upsert_run(make_run(id, "p", i, i % 2 ? "crashed" : "finished")));
        const std::array metrics{MetricRow{id, 1, 1.0, "loss", "", 0.5}};
        ASSERT_TRUE(storage().insert_metrics(metrics));
        const std::array texts{TextRow{id, 1, "note", "hi"}};
        ASSERT_TRUE(storage().insert_texts(texts));
        ASSERT_TRUE(storage().insert_table(TableRow{.run_id = id, .name = "t", .data = JsonValue::array()}));
    }
    ASSERT_TRUE(storage().upsert_run(make_run("keep", "other", 1.0)));
    ASSERT_TRUE(storage().insert_report(ReportRow{.project = "p", .title = "t", .body = "b"}));
    ASSERT_TRUE(storage().insert_report(ReportRow{.project = "other", .title = "t", .body = "b"}));
    ASSERT_TRUE(storage().insert_run_dashboard(RunDashboardRow{.run_id = "r1", .title = "d", .layout = "{}"}));

    EXPECT_EQ(storage().delete_runs_by_project("p").value(), 130u);
    RawDb raw(file_);
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM runs"), "1");
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM metrics"), "0");
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM texts"), "0");
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM tables"), "0");
    EXPECT_EQ(raw.scalar("SELECT project FROM reports"), "other");
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM run_dashboards"), "0");  // a run's dashboards go with it

    ASSERT_TRUE(storage().insert_report(ReportRow{.project = "empty", .title = "t", .body = "b"}));
    EXPECT_EQ(storage().delete_runs_by_project("empty").value(), 0u);
    EXPECT_EQ(storage().count_reports("empty", std::nullopt).value(), 0);
}

}  // namespace
}  // namespace vondrik::testing
