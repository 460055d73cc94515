// Run operations of the SQLite backend: what an upsert keeps, how JSON columns are stored and
// read back, paging, owners and project deletion.

#include "tests/core/sqlite_test_fixture.hpp"

#include <array>
#include <latch>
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
// then goes with the others.
TEST_F(SqliteRunsTest, ProjectDeletionJudgesWhatWasWrittenWhileItWaited) {
    struct Case {
        const char* name;
        const char* written;  // by the other writer, committed once the deletion has begun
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
        std::latch begun(1);
        std::optional<StorageResult<std::uint64_t>> deleted;
        std::jthread deleting([&] {
            begun.count_down();
            deleted = storage().delete_runs_by_project("p");
        });
        begun.wait();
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
