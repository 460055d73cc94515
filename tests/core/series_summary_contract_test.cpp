// Reading the summaries of a few series of a run, and whether a run has any: what the summary tap
// reads when it starts a series again.

#include "tests/core/sqlite_test_fixture.hpp"
#include "tests/support/storage_contract.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vondrik::testing {
namespace {

RunMeta summary_run(const std::string& id) {
    RunMeta run;
    run.run_id = id;
    run.project = "p";
    run.state = "running";
    run.config = JsonValue::object();
    run.env = JsonValue::object();
    return run;
}

SummaryRow row_of(const std::string& run_id, const std::string& key, const std::string& context, double value) {
    return SummaryRow{run_id, key, context, value, value, 3, value, value, std::nullopt};
}

std::vector<SummaryRow> sorted(std::vector<SummaryRow> rows) {
    std::ranges::sort(rows, {}, [](const SummaryRow& r) { return std::tie(r.run_id, r.key, r.context); });
    return rows;
}

// Each series asked is answered with get_summary's row for it, once, whatever else the run holds,
// names that sanitize alike on the file store included; other runs' rows never answer.
TEST_P(StorageContract, SeriesSummariesAreGetSummarysRowsOfTheSeriesAsked) {
    ASSERT_TRUE(storage().upsert_run(summary_run("r")));
    ASSERT_TRUE(storage().upsert_run(summary_run("q")));
    const std::vector<SummaryRow> stored = {
        row_of("r", "loss", "", 1), row_of("r", "loss", "train", 2),  row_of("r", "a/b", "", 3),
        row_of("r", "acc", "eval", 4), row_of("q", "loss", "", 5), row_of("q", "only-q", "", 6),
    };
    ASSERT_TRUE(storage().upsert_summary(stored));
    const auto whole = storage().get_summary(std::vector<std::string>{"r"}).value();

    struct Case {
        const char* name;
        std::vector<SeriesName> asked;
        std::vector<SummaryRow> expected;
    };
    const std::vector<Case> cases = {
        {"one series", {{"loss", "train"}}, {row_of("r", "loss", "train", 2)}},
        {"a key in two contexts, asked twice",
         {{"loss", ""}, {"loss", "train"}, {"loss", ""}},
         {row_of("r", "loss", "", 1), row_of("r", "loss", "train", 2)}},
        {"series without a row are left out", {{"a_b", ""}, {"loss", "eval"}, {"only-q", ""}, {"acc", "eval"}},
         {row_of("r", "acc", "eval", 4)}},
        {"a name holding a slash", {{"a/b", ""}}, {row_of("r", "a/b", "", 3)}},
        {"none asked", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = storage().get_series_summaries("r", c.asked);
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(sorted(*got), sorted(c.expected));
        for (const SummaryRow& row : *got) EXPECT_NE(std::ranges::find(whole, row), whole.end());
    }
    for (const std::string id : {"missing", "", "../r"}) {
        const SeriesName loss[] = {{"loss", ""}};
        EXPECT_EQ(storage().get_series_summaries(id, loss).value(), std::vector<SummaryRow>{}) << id;
    }
}

TEST_P(StorageContract, HasSummaryTellsWhetherARunHasAny) {
    ASSERT_TRUE(storage().upsert_run(summary_run("r")));
    ASSERT_TRUE(storage().upsert_run(summary_run("empty")));
    EXPECT_FALSE(storage().has_summary("r").value());
    const SummaryRow row = row_of("r", "loss", "", 1);
    ASSERT_TRUE(storage().upsert_summary(std::span(&row, 1)));
    EXPECT_TRUE(storage().has_summary("r").value());
    EXPECT_FALSE(storage().has_summary("empty").value());
    EXPECT_FALSE(storage().has_summary("missing").value());
    ASSERT_TRUE(storage().delete_run("r"));
    EXPECT_FALSE(storage().has_summary("r").value());
}

// The details of a statement's query plan, one per line.
std::string query_plan(RawDb& raw, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw.handle(), ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &stmt, nullptr), SQLITE_OK);
    std::string plan;
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW)
        plan += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)) + std::string("\n");
    sqlite3_finalize(stmt);
    return plan;
}

// Both reads find their rows by the summary table's primary key, never by a scan: a run's cost
// is the series asked, however many it holds.
TEST_F(SqliteFileTest, SeriesSummariesAreReadByThePrimaryKey) {
    RawDb raw(file_);
    EXPECT_EQ(query_plan(raw, "SELECT run_id, key, context, last, best, best_step, min_val, max_val, user_val "
                              "FROM run_summary WHERE run_id = ? AND key = ? AND context = ?"),
              "SEARCH run_summary USING INDEX sqlite_autoindex_run_summary_1 (run_id=? AND key=? AND context=?)\n");
    EXPECT_EQ(query_plan(raw, "SELECT EXISTS (SELECT 1 FROM run_summary WHERE run_id = ?)"),
              "SCAN CONSTANT ROW\nSCALAR SUBQUERY 1\n"
              "SEARCH run_summary USING COVERING INDEX sqlite_autoindex_run_summary_1 (run_id=?)\n");
}

}  // namespace
}  // namespace vondrik::testing
