// Metric and histogram series files: naming, selection, thinning, refusals and appends from
// several writers.

#include "core/storage/file/series_files.hpp"
#include "tests/core/file_store_fixture.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace vondrik::testing {
namespace {

using FileSeries = FileStoreTest;

// Builds a metric row for the run given (default "r1"), with the third field fixed at 1.0, so that
// the cases below differ only in key, context, step and value.
MetricRow point(std::string key, std::string context, std::int64_t step, double value = 1.0,
                std::string run_id = "r1") {
    return MetricRow{std::move(run_id), step, 1.0, std::move(key), std::move(context), value};
}

// Keeps the rows' order, so comparing the steps checks both which rows came back and the order
// they came back in.
std::vector<std::int64_t> steps(const std::vector<MetricRow>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.step);
    return out;
}

// ":" is written as "_" in file names, so "a:b" and "a_b" land in one file and reads must filter
// on the exact key; a context holding "@" must not break the key from the context in a file name.
TEST_F(FileSeries, KeysThatSanitizeAlikeShareAFileButNeverMix) {
    add_run("r1");
    const std::array rows{point("a:b", "", 1, 1.0), point("a_b", "", 2, 2.0), point("loss", "a@b", 3, 3.0)};
    ASSERT_TRUE(storage().insert_metrics(rows));
    // The file name is key, "@", context, ".json"; both "a:b" and "a_b" are stored here.
    EXPECT_TRUE(exists("p/r1/metrics/a_b@.json"));
    EXPECT_TRUE(exists("p/r1/metrics/loss@a@b.json"));

    struct Case {
        std::optional<std::string> key, context;
        std::vector<std::int64_t> steps;
    };
    // An unset filter matches any key or context; each case's steps show that rows from a shared
    // file come back only under their own key.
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
        // The message prints "*" for an unset filter, so a failing case names its key and context.
        EXPECT_EQ(steps(*got), c.steps) << c.key.value_or("*") << "@" << c.context.value_or("*");
    }
}

// A query naming both key and context opens only that series' file, while a key alone must read
// every context of that key.
TEST_F(FileSeries, KeyAndContextOpenOnlyTheirOwnFile) {
    add_run("r1");
    const std::array rows{point("loss", "train", 1)};
    ASSERT_TRUE(storage().insert_metrics(rows));
    plant("p/r1/metrics/loss@eval.json", "[damaged");
    EXPECT_EQ(storage().query_metrics(MetricQuery{.run_id = "r1", .key = "loss", .context = "train"})->size(), 1u);
    // A key with no file answers empty rather than failing.
    EXPECT_EQ(storage().query_metrics(MetricQuery{.run_id = "r1", .key = "acc"})->size(), 0u);
    // Without a context every "loss" file is read, the damaged one included, so the query fails
    // with the JSON error.
    auto damaged = storage().query_metrics(MetricQuery{.run_id = "r1", .key = "loss"});
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().kind(), StorageError::Kind::Json);
}

TEST_F(FileSeries, ThinningKeepsEveryKthRowAndTheLast) {
    add_run("r1");
    std::vector<MetricRow> rows;
    // Rows are stored from step 9 down to 0, so ascending results show that the store sorts by
    // step before it thins.
    for (int i = 9; i >= 0; --i) rows.push_back(point("x", "", i));  // stored out of order
    ASSERT_TRUE(storage().insert_metrics(rows));
    struct Case {
        std::optional<std::uint64_t> max_points;
        std::vector<std::int64_t> steps;
    };
    // The stride is ceil(10 / max_points) and the last row is always added: with 3 the stride is
    // 4, which keeps indices 0, 4, 8 and then 9; with 4 the stride is 3, which keeps 0, 3, 6, 9;
    // with 0 only the last row is kept, so a result may hold max_points + 1 rows.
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
    // Steps after 5 leave 6 to 9, four rows; a limit of 2 gives stride 2, which keeps 6 and 8,
    // plus the last row, 9.
    auto after = storage().query_metrics(MetricQuery{.run_id = "r1", .after_step = 5, .max_points = 2});
    EXPECT_EQ(steps(*after), (std::vector<std::int64_t>{6, 8, 9}));
}

// Reads of series longer than one piece of a file, thinned while the file is read, keep what
// thinning all the series' rows would keep: rows out of step order, equal steps, two series in
// one file, a start step and the listing's counts alike.
TEST_F(FileSeries, ThinnedReadsOfLongFilesKeepWhatAWholeReadThins) {
    add_run("r1");
    std::vector<MetricRow> rows;
    // Values are 0.5 * step, so a kept row's value shows which row it is.
    for (int i = 0; i < 3000; ++i) rows.push_back(point("a:b", "", i, 0.5 * i));  // in step order
    // 7919 * i mod 1300 scatters the steps out of order, and with 2500 rows over 1300 steps many
    // steps repeat.
    for (int i = 0; i < 2500; ++i) rows.push_back(point("a_b", "", (i * 7919) % 1300, i));  // out of order, steps repeat
    // Three rows share each step from 3000 on; their values -i tell them apart, so the check also
    // pins which of the equal-step rows survives thinning.
    for (int i = 0; i < 400; ++i) rows.push_back(point("a:b", "", 3000 + i / 3, -i));  // equal steps, by row order
    ASSERT_TRUE(storage().insert_metrics(rows));
    // Both keys sanitize to a_b, and a file over four pieces long makes the read cross several
    // piece boundaries.
    ASSERT_GT(read("p/r1/metrics/a_b@.json").size(), 4 * file_store::kListPiece);  // both series in one file

    // What thinning a series' whole rows keeps: sorted by step (row order within a step), then
    // the first, the last and every k-th.
    const auto thinned = [&](const std::string& key, std::optional<std::int64_t> after, std::uint64_t limit) {
        std::vector<MetricRow> series;
        for (const auto& r : rows) {
            if (r.key == key && (!after || r.step > *after)) series.push_back(r);
        }
        // A stable sort keeps insertion order among equal steps, the order the store must
        // reproduce.
        std::ranges::stable_sort(series, {}, &MetricRow::step);
        if (limit >= series.size()) return series;
        std::vector<MetricRow> kept;
        const std::size_t n = series.size();
        // The stride is ceil(n / limit); for "a:b" with 3400 rows and a limit of 100 it is 34,
        // which keeps indices 0 to 3366 (100 rows) plus 3399, for 101 rows; a limit of 0 sets the
        // stride to n, so only the last row passes.
        const std::size_t stride = limit == 0 ? n : (n + limit - 1) / limit;
        for (std::size_t i = 0; i < n; ++i) {
            if ((limit > 0 && i % stride == 0) || i == n - 1) kept.push_back(series[i]);
        }
        return kept;
    };
    // Step and value pairs for one key; the value pins which of several equal-step rows was kept.
    const auto values = [](const std::vector<MetricRow>& got, const std::string& key) {
        std::vector<std::pair<std::int64_t, double>> out;
        for (const auto& r : got) {
            if (r.key == key) out.emplace_back(r.step, r.value);
        }
        return out;
    };
    struct Case {
        std::optional<std::int64_t> after_step;
        std::uint64_t max_points;
    };
    // A limit of 2800 leaves "a_b" (2500 rows) whole but thins "a:b" (3400 rows); a start of 2999
    // leaves only the 400 equal-step "a:b" rows; a start of 5000 leaves both series empty.
    for (const Case c : {Case{std::nullopt, 100}, Case{std::nullopt, 7}, Case{std::nullopt, 0},
                         Case{std::nullopt, 2800}, Case{1000, 50}, Case{2999, 1000}, Case{5000, 10}}) {
        const std::string label = std::to_string(c.after_step.value_or(-1)) + "/" + std::to_string(c.max_points);
        const MetricQuery query{.run_id = "r1", .after_step = c.after_step, .max_points = c.max_points};
        auto got = storage().query_metrics(query);
        ASSERT_TRUE(got) << got.error().display();
        auto listed = storage().list_metric_series(query);
        ASSERT_TRUE(listed) << listed.error().display();
        std::vector<MetricSeriesCount> counts;
        for (const std::string key : {"a:b", "a_b"}) {
            const auto want = thinned(key, c.after_step, c.max_points);
            EXPECT_EQ(values(*got, key), values(want, key)) << key << " " << label;
            std::uint64_t all = thinned(key, c.after_step, std::numeric_limits<std::uint64_t>::max()).size();
            // A listed count is the series' row count capped at limit + 1, since thinning adds the
            // last row; a series with no rows past the start step is not listed at all.
            if (all > 0) counts.push_back({key, "", std::min<std::uint64_t>(all, c.max_points + 1)});
        }
        EXPECT_EQ(*listed, counts) << label;
        // The merged result of both series is ordered by step as a whole.
        EXPECT_TRUE(std::ranges::is_sorted(*got, {}, &MetricRow::step)) << label;
    }
}

// A fault past the first piece of a file fails the read as reading the whole file does, and a
// file whose list is followed by more than whitespace is refused.
TEST_F(FileSeries, ADamagedLongFileFailsAsAWholeReadDoes) {
    add_run("r1");
    std::vector<MetricRow> rows;
    for (int i = 0; i < 2000; ++i) rows.push_back(point("loss", "", i));
    ASSERT_TRUE(storage().insert_metrics(rows));
    const std::string stored = read("p/r1/metrics/loss@.json");
    // The file spans more than two pieces, so the faults planted near its end lie past the first
    // piece.
    ASSERT_GT(stored.size(), 2 * file_store::kListPiece);
    // Dropping the last 30 bytes leaves an unterminated list deep in the file.
    const std::string cut = stored.substr(0, stored.size() - 30);
    // Replaces the final byte with "] x", leaving a stray word after the list.
    const std::string tail_of_list = stored.substr(0, stored.size() - 1) + "] x";
    // Trailing newlines are the one case that must still be accepted.
    for (const std::string& bytes : {cut, tail_of_list, stored + "\n\n"}) {
        plant("p/r1/metrics/loss@.json", bytes);
        // Parsing the same bytes whole is the reference: the piecewise read must succeed or fail
        // just as it does, down to the error text.
        auto whole = file_store::parse_list<MetricRow>(bytes);
        auto got = storage().query_metrics(MetricQuery{.run_id = "r1", .key = "loss", .max_points = 10});
        auto listed = storage().list_metric_series(MetricQuery{.run_id = "r1", .key = "loss", .max_points = 10});
        if (whole) {
            ASSERT_TRUE(got) << got.error().display();
            // 2000 rows with a limit of 10 give stride 200: ten rows plus the last.
            EXPECT_EQ(got->size(), 11u);
            ASSERT_TRUE(listed);
            EXPECT_EQ(listed->at(0).points, 11u);
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().display(), whole.error().display());
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().display(), whole.error().display());
    }
}

TEST_F(FileSeries, QueriesNeedAKnownRunWhileOtherReadsAnswerEmpty) {
    // Metric queries refuse a missing run id and an unknown run, while the reads and writes below
    // answer empty or succeed.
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
    // The maximum of -3 and 0 is 0, which is reported as a present value, unlike the empty answer
    // for a run without rows.
    EXPECT_EQ(storage().get_max_step("r1").value(), std::optional<std::int64_t>(0));
    // A NUL would cut the file name short; no stored key holds one.
    const std::string with_nul("x\0y", 3);
    // "x\0y" cut at its NUL would name this damaged file, so a JSON error here would show the key
    // reached the file system.
    plant("p/r1/metrics/x", "[damaged");
    EXPECT_TRUE(storage().query_metrics(MetricQuery{.run_id = "r1", .key = with_nul, .context = ""})->empty());
    EXPECT_TRUE(storage().query_texts("r1", with_nul, std::nullopt)->empty());
    // Deletion removes the whole metrics directory but leaves the run's own file.
    ASSERT_TRUE(storage().delete_metrics_for_run("r1"));
    EXPECT_FALSE(exists("p/r1/metrics"));
    EXPECT_TRUE(exists("p/r1/run.json"));
}

TEST_F(FileSeries, BatchTriesEverySeriesInOrderAndReportsTheFirstFailure) {
    add_run("r1");
    add_run("r3");
    // The rows name a known run, an unknown one, another known one, and a context holding a NUL.
    const std::array rows{point("a", "", 1, 1.0, "r1"), point("a", "", 1, 1.0, "r2"), point("a", "", 1, 1.0, "r3"),
                          point("b", std::string("c\0d", 3), 1, 1.0, "r1")};
    auto result = storage().insert_metrics(rows);
    ASSERT_FALSE(result);
    // Only the first failure is reported, yet later series are still tried: r3's row is stored.
    EXPECT_EQ(result.error().display(), "not found: r2");
    // r1 holds just its "a" row; the row whose context holds a NUL is not stored.
    EXPECT_EQ(storage().query_metrics(MetricQuery{.run_id = "r1"})->size(), 1u);
    EXPECT_EQ(storage().query_metrics(MetricQuery{.run_id = "r3"})->size(), 1u);
}

TEST_F(FileSeries, RowsThatWouldNotReadBackAreRefusedAndTheOthersWritten) {
    add_run("r1");
    // NaN has no JSON form, so that row is refused with a JSON error while steps 1 and 3 are still
    // written.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::array rows{point("loss", "", 1, 0.5), point("loss", "", 2, nan), point("loss", "", 3, 0.25)};
    auto result = storage().insert_metrics(rows);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), StorageError::Kind::Json);
    EXPECT_EQ(steps(storage().query_metrics(MetricQuery{.run_id = "r1"}).value()), (std::vector<std::int64_t>{1, 3}));

    // An infinite bucket limit is refused the same way, and nothing of the histogram is stored.
    HistogramRow h{.run_id = "r1", .step = 1, .key = "w", .bucket_limits = {1.0, INFINITY}, .bucket_counts = {1, 2}};
    EXPECT_EQ(storage().insert_histograms(std::array{h}).error().kind(), StorageError::Kind::Json);
    EXPECT_TRUE(storage().query_histograms("r1", std::nullopt, std::nullopt)->empty());

    JsonValue deep = 1;
    // A config nested 200 arrays deep is refused, and the run's directory is never created.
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
    // "w:1" and "w_1" share a file, and the rows are inserted with steps 2, 1, 0.
    const std::array rows{hist("w:1", 2), hist("w_1", 1), hist("w:1", 0)};
    ASSERT_TRUE(storage().insert_histograms(rows));
    auto got = storage().query_histograms("r1", std::string("w:1"), std::string(""));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].step, 0);
    // The second row equals the whole input row, so every field survives the round trip.
    EXPECT_EQ((*got)[1], hist("w:1", 2));
    EXPECT_EQ(storage().query_histograms("r1", std::nullopt, std::nullopt)->size(), 3u);
}

// Two processes append to one series at once; the writer lock keeps every row.
TEST_F(FileSeries, TwoProcessesAppendingToOneSeriesLoseNoRows) {
    add_run("r1");
    constexpr int kBatches = 40;
    const auto append = [&](int first_step) {
        // Each process opens its own store on the same root, so each must take the writer lock
        // itself.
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
    // The child's steps start at 100000 and never collide with the parent's. _exit keeps the child
    // from returning into the test framework, where it would run the rest of the test and
    // TearDown, which deletes the directory.
    if (child == 0) ::_exit(append(100000) ? 0 : 1);
    const bool parent_ok = append(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(parent_ok);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Two processes, 40 batches each, 2 rows per batch: 160 rows.
    EXPECT_EQ(storage().query_metrics(MetricQuery{.run_id = "r1"})->size(), 4u * kBatches);
}

}  // namespace
}  // namespace vondrik::testing
