/*
 * Tests the run states, diff, last step and project deletion endpoints through RunStatesTest. The
 * fixture seeds two runs of alice in project p, a crashed run of bob in q and an ownerless running
 * run in o. The states helper checks the expected status and parses the body only on 200. Failures
 * are injected with storage->fail for one call, so the request right after a failed one answers
 * normally.
 */
#include "tests/server/runs_test_support.hpp"

namespace vondrik {
namespace {

using runs_testing::kAdmin;
using runs_testing::kAlice;
using runs_testing::kBob;

class RunStatesTest : public runs_testing::RunsFixture {
protected:
    void SetUp() override {
        RunsFixture::SetUp();
        add_run("r1", "p", alice, 1.0, "running");
        add_run("r2", "p", alice, 2.0, "finished");
        add_run("b1", "q", bob, 3.0, "crashed");
        add_run("orphan", "o", std::nullopt, 4.0, "running");
    }
    // Returns a null JsonValue when the status is not 200, so callers checking errors can ignore
    // the result.
    JsonValue states(const std::string& query, const char* token, unsigned expect = 200) {
        const auto r = call(routes::run_states, "GET", "/api/v1/runs/states" + query, token);
        EXPECT_EQ(r.status, expect) << query;
        return r.status == 200 ? read_json_value(r.body).value() : JsonValue();
    }
};

TEST_F(RunStatesTest, ListsTheCallersRunsOnce) {
    // Entries are trimmed of spaces, tabs and newlines, and empty ones are skipped. bob's run, the
    // ownerless one and an unknown id are left out, and the repeated r1 appears once.
    EXPECT_EQ(states("?run_ids=%20r1%20,,%09r2%0A,b1,orphan,missing,r1", kAlice),
              (JsonValue{{"r1", "running"}, {"r2", "finished"}}));
    // The administrator also sees other users' runs and the ownerless one.
    EXPECT_EQ(states("?run_ids=r1,b1,orphan", kAdmin),
              (JsonValue{{"r1", "running"}, {"b1", "crashed"}, {"orphan", "running"}}));
    // An empty run_ids gives an empty object, while a missing or repeated run_ids is refused with
    // 400.
    EXPECT_EQ(states("?run_ids=", kAlice), JsonValue::object());
    states("", kAlice, 400);
    states("?run_ids=r1&run_ids=r2", kAlice, 400);
    states("?run_ids=r1", nullptr, 401);
}

// A failed read is no answer: every run would read as unknown. Storage that cannot answer for the
// moment is asked again later, any other failure is the server's.
TEST_F(RunStatesTest, AFailedReadIsReportedNotAnsweredEmpty) {
    const struct {
        const char* name;
        StorageError error;
        unsigned status;
        const char* logged;
    } cases[] = {
        {"a lock outlasting the wait", StorageError::database("database is locked").busy(), 503, "storage read failed"},
        {"a read error", StorageError::io("Input/output error"), 503, "storage read failed"},
        {"a damaged record", StorageError::json("expected value"), 500, "internal error"},
        {"the database", StorageError::database("malformed"), 500, "internal error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Armed for one call only, so the read after the loop succeeds.
        storage->fail("get_run_states", c.error, 1);
        // Remembers the log's length so that only this request's log line is searched.
        const auto before = logged().size();
        const auto r = call(routes::run_states, "GET", "/api/v1/runs/states?run_ids=r1,r2", kAlice);
        EXPECT_EQ(r.status, c.status);
        // retry-after is set to 5 only on the 503 answers and is absent on 500.
        EXPECT_EQ(r.headers.get("retry-after"), c.status == 503 ? std::optional<std::string_view>("5") : std::nullopt);
        EXPECT_TRUE(r.body.empty()) << r.body;
        const std::string line = logged().substr(before);
        EXPECT_NE(line.find(c.logged), std::string::npos) << line;
        EXPECT_NE(line.find("run_states"), std::string::npos) << line;
    }
    EXPECT_EQ(states("?run_ids=r1", kAlice), (JsonValue{{"r1", "running"}}));
}

TEST_F(RunStatesTest, DiffComparesFirstWithSecond) {
    add_run("c1", "p", alice, 5.0, "running", [](RunMeta& run) { run.config = JsonValue{{"lr", 0.1}, {"bs", 32}}; });
    add_run("c2", "p", alice, 6.0, "running", [](RunMeta& run) { run.config = JsonValue{{"lr", 0.2}, {"bs", 32}}; });
    const std::string expected = R"({"lr":{"new":0.2,"old":0.1,"op":"modified"}})";
    // In the first query, a=c1 wins over run_id_a=zzz, since the diff still reads c1 against c2.
    // bs is equal in both runs and is left out.
    for (const char* q : {"?a=c1&run_id_a=zzz&b=c2", "?run_id_a=c1&run_id_b=c2"}) {
        const auto r = call(routes::diff_runs, "GET", std::string("/api/v1/runs/diff") + q, kAlice);
        EXPECT_EQ(r.status, 200u) << q;
        EXPECT_EQ(read_json_value(r.body).value(), read_json_value(expected).value()) << r.body;
    }
    // A missing b is refused with 400 before the missing token is noticed.
    EXPECT_EQ(call(routes::diff_runs, "GET", "/api/v1/runs/diff?a=r1", nullptr).status, 400u);
    EXPECT_EQ(call(routes::diff_runs, "GET", "/api/v1/runs/diff?a=r1&b=b1", kAlice).status, 403u);
    // An unknown first run gives 404 ahead of the 403 that b1 alone would give.
    EXPECT_EQ(call(routes::diff_runs, "GET", "/api/v1/runs/diff?a=missing&b=b1", kAlice).status, 404u);
    EXPECT_EQ(call(routes::diff_runs, "GET", "/api/v1/runs/diff?a=r1&b=r2", nullptr).status, 401u);
}

TEST_F(RunStatesTest, LastStepAnswersTheLargestStepOrNull) {
    using Path = std::vector<std::pair<std::string, std::string>>;
    const auto last = [&](const char* token, const std::string& query = "") {
        return call(routes::last_step, "GET", "/api/v1/runs/r1/last_step" + query, token, Path{{"id", "r1"}});
    };
    EXPECT_EQ(last(kAlice).body, R"({"last_step":null})");
    // Step 7 is inserted before step 3, and the answer is still 7, the largest step rather than
    // the last one written.
    const MetricRow rows[] = {{"r1", 7, 1.0, "loss", "", 0.5}, {"r1", 3, 1.0, "loss", "", 0.5}};
    storage->insert_metrics(rows);
    EXPECT_EQ(last(kAlice).body, R"({"last_step":7})");
    EXPECT_EQ(last(kBob).status, 403u);
    EXPECT_EQ(last(nullptr).status, 401u);
    // A repeated token parameter is refused with 400.
    EXPECT_EQ(last(kAlice, "?token=a&token=b").status, 400u);

    // A share of run r1 named sh lets a request with no bearer token read it through ?token=sh.
    storage->create_share("sh", "run", "r1", std::nullopt);
    EXPECT_EQ(last(nullptr, "?token=sh").status, 200u);

    storage->fail("get_max_step", StorageError::database("locked"), 1);
    const auto failed = last(kAlice);
    EXPECT_EQ(failed.status, 500u);
    EXPECT_TRUE(failed.body.empty());
    EXPECT_NE(logged().find("last_step failed"), std::string::npos);
}

TEST_F(RunStatesTest, ProjectDeletion) {
    using Path = std::vector<std::pair<std::string, std::string>>;
    const auto del = [&](const std::string& project, const char* token) {
        return call(routes::delete_project_handler, "POST", "/api/v1/projects/" + project + "/delete", token,
                    Path{{"name", project}});
    };
    // Deletion without a token answers 403, not 401.
    EXPECT_EQ(del("p", nullptr).status, 403u);
    EXPECT_EQ(del("p", kBob).status, 403u);
    // A project with no runs refuses alice but lets the administrator delete, which reports zero
    // runs.
    EXPECT_EQ(del("empty", kAlice).status, 403u);
    const auto empty = del("empty", kAdmin);
    EXPECT_EQ(empty.status, 200u);
    EXPECT_EQ(empty.body, R"({"deleted":0})");

    // An invalid operation maps to 409, with the storage message in the error body.
    storage->fail("delete_runs_by_project", StorageError::invalid_operation("project has 1 running run(s)"), 1);
    const auto busy = del("p", kAlice);
    EXPECT_EQ(busy.status, 409u);
    EXPECT_EQ(busy.body, R"j({"error":"invalid operation: project has 1 running run(s)"})j");
    // A plain database error maps to 500 and is logged as delete_project failed.
    storage->fail("delete_runs_by_project", StorageError::database("locked"), 1);
    const auto broken = del("p", kAlice);
    EXPECT_EQ(broken.status, 500u);
    EXPECT_EQ(broken.body, R"({"error":"database error: locked"})");
    EXPECT_NE(logged().find("delete_project failed"), std::string::npos);
    // A lock held past the busy wait, at the check or at the deletion: to be tried again.
    for (const char* failing : {"get_project_owner", "delete_runs_by_project"}) {
        storage->fail(failing, StorageError::database("database is locked").busy(), 1);
        const auto locked = del("p", kAlice);
        EXPECT_EQ(locked.status, 503u) << failing;
        EXPECT_EQ(locked.headers.get("retry-after"), std::optional<std::string_view>("5")) << failing;
    }
    // An owner that cannot be read refuses nobody: 500, and nothing is deleted.
    storage->fail("get_project_owner", StorageError::json("run file does not read"), 1);
    EXPECT_EQ(del("p", kAlice).status, 500u);
    // Project p still holds r1 and r2 after the refused deletion.
    EXPECT_EQ(storage->count_runs(RunFilter{.project = "p"}).value(), 2);
}

}  // namespace
}  // namespace vondrik
