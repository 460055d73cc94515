// Metric and histogram series files: naming, selection, thinning, refusals and appends from
// several writers.

#include "tests/core/file_store_fixture.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <limits>

namespace vondrik::testing {
namespace {

using FileSeries = FileStoreTest;

MetricRow point(std::string key, std::string context, std::int64_t step, double value = 1.0,
                std::string run_id = "r1") {
    return MetricRow{std::move(run_id), step, 1.0, std::move(key), std::move(context), value};
}

std::vector<std::int64_t> steps(const std::vector<MetricRow>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.step);
    return out;
}

TEST_F(FileSeries, KeysThatSanitizeAlikeShareAFileButNeverMix) {
    add_run("r1");
    const std::array rows{point("a:b", "", 1, 1.0), point("a_b", "", 2, 2.0), point("loss", "a@b", 3, 3.0)};
    ASSERT_TRUE(storage().insert_metrics(rows));
    EXPECT_TRUE(exists("p/r1/metrics/a_b@.json"));
    EXPECT_TRUE(exists("p/r1/metrics/loss@a@b.json"));

    struct Case {
        std::optional<std::string> key, context;
        std::vector<std::int64_t> steps;
    };
    const std::array<Case, 6> cases{{
        {"a:b", std::nullopt, {1}},
        {"a_b", "", {2}},
        {"loss", std::nullopt, {3}},  // the context's "@" does not hide the series
        {std::nullopt, "a@b", {3}},
        {"loss", "a@b", {3}},
        {std::nullopt, std::nullopt, {1, 2, 3}},
    }};
    for (const auto& c : cases) {
        auto got = storage().query_metrics(MetricQuery{.run_id = "r1", .key = c.key, .context = c.context});
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(steps(*got), c.steps) << c.key.value_or("*") << "@" << c.context.value_or("*");
    }
}

TEST_F(FileSeries, KeyAndContextOpenOnlyTheirOwnFile) {
    add_run("r1");
    const std::array rows{point("loss", "train", 1)};
    ASSERT_TRUE(storage().insert_metrics(rows));
    plant("p/r1/metrics/loss@eval.json", "[damaged");
    EXPECT_EQ(storage().query_metrics(MetricQuery{.run_id = "r1", .key = "loss", .context = "train"})->size(), 1u);
    EXPECT_EQ(storage().query_metrics(MetricQuery{.run_id = "r1", .key = "acc"})->size(), 0u);
    auto damaged = storage().query_metrics(MetricQuery{.run_id = "r1", .key = "loss"});
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().kind(), StorageError::Kind::Json);
}

TEST_F(FileSeries, ThinningKeepsEveryKthRowAndTheLast) {
    add_run("r1");
    std::vector<MetricRow> rows;
    for (int i = 9; i >= 0; --i) rows.push_back(point("x", "", i));  // stored out of order
    ASSERT_TRUE(storage().insert_metrics(rows));
    struct Case {
        std::optional<std::uint64_t> max_points;
        std::vector<std::int64_t> steps;
    };
    const std::array<Case, 6> cases{{
        {3, {0, 4, 8, 9}},
        {4, {0, 3, 6, 9}},
        {1, {0, 9}},
        {0, {9}},  // the last value, never a division by zero
        {10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {std::nullopt, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
    }};
    for (const auto& c : cases) {
        auto got = storage().query_metrics(MetricQuery{.run_id = "r1", .max_points = c.max_points});
        ASSERT_TRUE(got);
        EXPECT_EQ(steps(*got), c.steps) << c.max_points.value_or(999);
        // Every kept row keeps its texts, the first one too.
        for (const auto& r : *got) EXPECT_EQ(r.run_id + "|" + r.key, "r1|x") << c.max_points.value_or(999);
    }
    auto after = storage().query_metrics(MetricQuery{.run_id = "r1", .after_step = 5, .max_points = 2});
    EXPECT_EQ(steps(*after), (std::vector<std::int64_t>{6, 8, 9}));
}

TEST_F(FileSeries, QueriesNeedAKnownRunWhileOtherReadsAnswerEmpty) {
    EXPECT_EQ(storage().query_metrics(MetricQuery{}).error().display(), "invalid operation: run_id required");
    EXPECT_EQ(storage().query_metrics(MetricQuery{.run_id = "nope"}).error().display(), "not found: nope");
    EXPECT_TRUE(storage().query_histograms("nope", std::nullopt, std::nullopt)->empty());
    EXPECT_EQ(storage().get_max_step("nope").value(), std::nullopt);
    EXPECT_TRUE(storage().delete_metrics_for_run("nope"));
    EXPECT_TRUE(storage().insert_metrics({}));

    add_run("r1");
    EXPECT_EQ(storage().get_max_step("r1").value(), std::nullopt);
    const std::array rows{point("x", "", -3), point("y", "", 0)};
    ASSERT_TRUE(storage().insert_metrics(rows));
    EXPECT_EQ(storage().get_max_step("r1").value(), std::optional<std::int64_t>(0));
    // A NUL would cut the file name short; no stored key holds one.
    const std::string with_nul("x\0y", 3);
    plant("p/r1/metrics/x", "[damaged");
    EXPECT_TRUE(storage().query_metrics(MetricQuery{.run_id = "r1", .key = with_nul, .context = ""})->empty());
    EXPECT_TRUE(storage().query_texts("r1", with_nul, std::nullopt)->empty());
    ASSERT_TRUE(storage().delete_metrics_for_run("r1"));
    EXPECT_FALSE(exists("p/r1/metrics"));
    EXPECT_TRUE(exists("p/r1/run.json"));
}

TEST_F(FileSeries, BatchTriesEverySeriesInOrderAndReportsTheFirstFailure) {
    add_run("r1");
    add_run("r3");
    const std::array rows{point("a", "", 1, 1.0, "r1"), point("a", "", 1, 1.0, "r2"), point("a", "", 1, 1.0, "r3"),
                          point("b", std::string("c\0d", 3), 1, 1.0, "r1")};
    auto result = storage().insert_metrics(rows);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "not found: r2");
    EXPECT_EQ(storage().query_metrics(MetricQuery{.run_id = "r1"})->size(), 1u);
    EXPECT_EQ(storage().query_metrics(MetricQuery{.run_id = "r3"})->size(), 1u);
}

TEST_F(FileSeries, RowsThatWouldNotReadBackAreRefusedAndTheOthersWritten) {
    add_run("r1");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::array rows{point("loss", "", 1, 0.5), point("loss", "", 2, nan), point("loss", "", 3, 0.25)};
    auto result = storage().insert_metrics(rows);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), StorageError::Kind::Json);
    EXPECT_EQ(steps(storage().query_metrics(MetricQuery{.run_id = "r1"}).value()), (std::vector<std::int64_t>{1, 3}));

    HistogramRow h{.run_id = "r1", .step = 1, .key = "w", .bucket_limits = {1.0, INFINITY}, .bucket_counts = {1, 2}};
    EXPECT_EQ(storage().insert_histograms(std::array{h}).error().kind(), StorageError::Kind::Json);
    EXPECT_TRUE(storage().query_histograms("r1", std::nullopt, std::nullopt)->empty());

    JsonValue deep = 1;
    for (int i = 0; i < 200; ++i) deep = JsonValue::array({deep});
    auto run = file_run("r2");
    run.config = deep;
    EXPECT_EQ(storage().upsert_run(run).error().kind(), StorageError::Kind::Json);
    EXPECT_FALSE(exists("p/r2"));
}

TEST_F(FileSeries, HistogramsFilterByExactKeyAndComeBackByStep) {
    add_run("r1");
    const auto hist = [](std::string key, std::int64_t step) {
        return HistogramRow{.run_id = "r1", .step = step, .key = std::move(key), .bucket_limits = {0.5},
                            .bucket_counts = {3}, .num = 3};
    };
    const std::array rows{hist("w:1", 2), hist("w_1", 1), hist("w:1", 0)};
    ASSERT_TRUE(storage().insert_histograms(rows));
    auto got = storage().query_histograms("r1", std::string("w:1"), std::string(""));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].step, 0);
    EXPECT_EQ((*got)[1], hist("w:1", 2));
    EXPECT_EQ(storage().query_histograms("r1", std::nullopt, std::nullopt)->size(), 3u);
}

// Two processes append to one series at once; the writer lock keeps every row.
TEST_F(FileSeries, TwoProcessesAppendingToOneSeriesLoseNoRows) {
    add_run("r1");
    constexpr int kBatches = 40;
    const auto append = [&](int first_step) {
        auto store = FileStorage::open(root_);
        if (!store) return false;
        for (int b = 0; b < kBatches; ++b) {
            const std::array rows{point("loss", "", first_step + 2 * b), point("loss", "", first_step + 2 * b + 1)};
            if (!(*store)->insert_metrics(rows)) return false;
        }
        return true;
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(append(100000) ? 0 : 1);
    const bool parent_ok = append(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(parent_ok);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(storage().query_metrics(MetricQuery{.run_id = "r1"})->size(), 4u * kBatches);
}

}  // namespace
}  // namespace vondrik::testing
