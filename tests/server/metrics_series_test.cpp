/*
 * Tests the metrics route helpers: exponential smoothing, single-query answers grouped by key and
 * context, batch items merged into one series, and server-sent-event frames. Rows are filtered,
 * grouped, optionally smoothed and downsampled to a maximum point count, then written as JSON
 * whose object members come out in alphabetical order. The helpers row, value and batch_item_text
 * build the inputs and read the answers back. One test fills three stores with the same rows and
 * checks that reading series one at a time gives the same bytes as reading the whole run.
 */
#include "server/routes/metrics_series.hpp"
#include "server/routes/smoothing.hpp"
#include "server/routes/stream_frames.hpp"

#include "core/json/json_reader.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "tests/server/metric_answers.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace vondrik::routes {
namespace {

// Every row belongs to run r1. A negative wall, which is the default, gives a wall time of 1000
// plus the step, so row(3, x) has wall time 1003.0; the expected texts below rely on this.
MetricRow row(std::int64_t step, double value, std::string key = "loss", std::string context = "",
              double wall = -1.0) {
    return MetricRow{"r1", step, wall < 0 ? 1000.0 + static_cast<double>(step) : wall, std::move(key),
                     std::move(context), value};
}

// The answer's text read back, to look at its members.
JsonValue value(const std::string& text) {
    // A parse failure is reported as a test failure and yields a default JsonValue, so the test
    // can go on to its later checks.
    auto v = read_json_value(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : JsonValue();
}

// The batch item's object as its own text.
std::expected<std::string, ThresholdTooSmall> batch_item_text(std::span<const MetricRow> rows,
                                                              const MetricsQueryParams& item, std::uint64_t max_points) {
    std::string out = "#";  // what the answer held before is kept
    auto written = write_batch_item_series(out, rows, item, max_points);
    EXPECT_EQ(out[0], '#');
    // On a refused threshold nothing may be appended, not even part of an object, so out must
    // still be the lone mark.
    if (!written) {
        EXPECT_EQ(out, "#");
        return std::unexpected(written.error());
    }
    return out.substr(1);
}

// Each smoothed value is (1 - alpha) times the previous smoothed value plus alpha times the input.
// With alpha 0.5 and inputs 0, 10, 10 that gives 0, then 0.5*0+0.5*10 = 5, then 0.5*5+0.5*10 =
// 7.5. Alpha below 0 acts as 0 and keeps the first value; alpha above 1 acts as 1 and keeps the
// inputs. One point or none is left unchanged.
TEST(Smoothing, FollowsTheMovingAverageAndClampsAlpha) {
    struct Case {
        double alpha;
        std::vector<double> in;
        std::vector<double> want;
    };
    const Case cases[] = {
        {0.5, {0, 10, 10}, {0, 5, 7.5}},
        {0.0, {3, 10, -4}, {3, 3, 3}},
        {-2.0, {3, 10, -4}, {3, 3, 3}},
        {1.0, {3, 10, -4}, {3, 10, -4}},
        {7.0, {3, 10, -4}, {3, 10, -4}},
        {0.25, {8}, {8}},
        {0.25, {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<XyPoint> pts;
        // The x values are 0, 2, 4 and so on, so the checks below also prove that smoothing leaves
        // x untouched.
        for (std::size_t i = 0; i < c.in.size(); ++i) pts.emplace_back(static_cast<double>(i * 2), c.in[i]);
        ema_smooth(pts, c.alpha);
        ASSERT_EQ(pts.size(), c.want.size());
        for (std::size_t i = 0; i < pts.size(); ++i) {
            EXPECT_EQ(pts[i].second, c.want[i]) << "alpha " << c.alpha << " at " << i;
            EXPECT_EQ(pts[i].first, static_cast<double>(i * 2));
        }
    }
}

TEST(Smoothing, RoundsEachProductBeforeTheSum) {
    // Values where a fused multiply-add would give a different last bit.
    const double a = 0.1;
    const double y0 = 1.0 / 7.0;
    const double y1 = 1.0 / 3.0;
    std::vector<XyPoint> pts{{0, y0}, {1, y1}};
    ema_smooth(pts, a);
    // The volatile temporaries force each product to be rounded to double on its own. The second
    // check only confirms that these inputs tell a fused sum from an unfused one, which gives the
    // first check its meaning.
    volatile double p1 = (1.0 - a) * y0;
    volatile double p2 = a * y1;
    EXPECT_EQ(pts[1].second, p1 + p2);
    EXPECT_NE(pts[1].second, std::fma(1.0 - a, y0, p2)) << "pick values where fusing shows";
}

TEST(SingleQuerySeries, GroupsFiltersAndKeepsShortSeriesWhole) {
    const std::vector<MetricRow> rows{row(1, 0.5), row(1, 9.0, "acc", "train"), row(2, 0.25),
                                      row(3, 0.125, "loss", "val"), row(3, 0.0)};
    auto all = single_query_series(rows, std::nullopt, std::nullopt, 1000);
    ASSERT_TRUE(all);
    // Series are sorted by key, then by context: acc/train comes first, then loss with empty
    // context, then loss/val. Within a series, points keep row order and idx counts from 0.
    EXPECT_EQ(*all,
              R"([{"context":"train","key":"acc","points":[{"idx":0,"step":1,"value":9.0,"wall_time":1001.0}]},)"
              R"({"context":"","key":"loss","points":[{"idx":0,"step":1,"value":0.5,"wall_time":1001.0},)"
              R"({"idx":1,"step":2,"value":0.25,"wall_time":1002.0},{"idx":2,"step":3,"value":0.0,"wall_time":1003.0}]},)"
              R"({"context":"val","key":"loss","points":[{"idx":0,"step":3,"value":0.125,"wall_time":1003.0}]}])");

    // A key filter alone keeps every context of that key, here the empty and val contexts of loss.
    // A context filter alone keeps every key with that context.
    auto loss = single_query_series(rows, std::string("loss"), std::nullopt, 1000);
    ASSERT_TRUE(loss);
    EXPECT_EQ(value(*loss).size(), 2u);
    auto val = single_query_series(rows, std::string("loss"), std::string("val"), 1000);
    ASSERT_TRUE(val);
    ASSERT_EQ(value(*val).size(), 1u);
    EXPECT_EQ(value(*val)[0]["context"], "val");
    auto train = single_query_series(rows, std::nullopt, std::string("train"), 1000);
    ASSERT_TRUE(train);
    ASSERT_EQ(value(*train).size(), 1u);
    EXPECT_EQ(value(*train)[0]["key"], "acc");
    // When no series matches, the answer is an empty array, not an error.
    auto none = single_query_series(rows, std::string("nothing"), std::nullopt, 1000);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, "[]");
}

TEST(SingleQuerySeries, DownsamplesAndTakesTheLastWallTimeOfAStep) {
    std::vector<MetricRow> rows;
    // Steps 0 to 99 give 100 rows; with the repeated step 99 that makes 101 points, thinned to 10.
    for (int i = 0; i < 100; ++i) rows.push_back(row(i, i % 7 == 0 ? 50.0 : 1.0));
    rows.push_back(row(99, 2.0, "loss", "", 5.5));  // same step again: its wall time wins
    auto got = single_query_series(rows, std::nullopt, std::nullopt, 10);
    ASSERT_TRUE(got);
    const JsonValue answer = value(*got);
    const auto& points = answer[0]["points"];
    // The thinned series keeps its first and last points, and idx is renumbered 0 to 9 after
    // thinning rather than keeping the input positions.
    ASSERT_EQ(points.size(), 10u);
    EXPECT_EQ(points[0]["step"], 0);
    EXPECT_EQ(points[9]["step"], 99);
    // The value 2.0 shows that the kept last point is the later row of step 99, not the first.
    EXPECT_EQ(points[9]["value"], 2.0);
    EXPECT_EQ(points[9]["wall_time"], 5.5);
    for (std::size_t i = 0; i < points.size(); ++i) EXPECT_EQ(points[i]["idx"], i);
}

TEST(SingleQuerySeries, RefusesThresholdsBelowTwoOnlyForSeriesOfTwoOrMore) {
    const std::vector<MetricRow> two{row(1, 1.0), row(2, 2.0)};
    const std::vector<MetricRow> one{row(5, 1.5)};
    // A max_points of 0 or 1 is refused only when a series left after filtering has two or more
    // points; a lone point passes through whole.
    for (std::uint64_t max_points : {0u, 1u}) {
        EXPECT_FALSE(single_query_series(two, std::nullopt, std::nullopt, max_points)) << max_points;
        auto lone = single_query_series(one, std::nullopt, std::nullopt, max_points);
        ASSERT_TRUE(lone) << max_points;
        EXPECT_EQ(value(*lone)[0]["points"][0]["step"], 5);
        // The long series is filtered away before downsampling: nothing to refuse.
        EXPECT_TRUE(single_query_series(two, std::string("other"), std::nullopt, max_points));
    }
    // Two is the smallest threshold accepted for a two-point series.
    EXPECT_TRUE(single_query_series(two, std::nullopt, std::nullopt, 2));
}

TEST(SingleQuerySeries, WritesNonFiniteValuesAsNullAndBigStepsSaturate) {
    const std::vector<MetricRow> rows{row(std::numeric_limits<std::int64_t>::max(), std::nan("")),
                                      row(std::numeric_limits<std::int64_t>::min(), 1.0)};
    auto got = single_query_series(rows, std::nullopt, std::nullopt, 1000);
    ASSERT_TRUE(got);
    const std::string& t = *got;
    // Both int64 extremes are written as exact integers, and NaN is written as null.
    EXPECT_NE(t.find("\"step\":9223372036854775807,\"value\":null"), std::string::npos) << t;
    EXPECT_NE(t.find("\"step\":-9223372036854775808,\"value\":1.0"), std::string::npos) << t;
}

TEST(BatchItemSeries, MergesSmoothsAndDownsamples) {
    const std::vector<MetricRow> rows{row(1, 0.0, "a"), row(2, 10.0, "b", "", 7.0), row(2, 10.0, "a", "", 8.0)};
    // With no key or context in the item, rows of every key are merged into one series, and key
    // and context are written as null.
    MetricsQueryParams item;
    item.run_id = "r1";
    item.ema_alpha = 0.5;
    auto got = batch_item_text(rows, item, 1000);
    ASSERT_TRUE(got);
    // Smoothing with alpha 0.5 runs over the merged points in row order: 0, then 0.5*0+0.5*10 = 5,
    // then 0.5*5+0.5*10 = 7.5. Both step 2 points carry 7.0, the wall time of the b row that comes
    // first.
    EXPECT_EQ(*got,
              R"({"context":null,"key":null,"points":[{"idx":0,"step":1,"value":0.0,"wall_time":1001.0},)"
              R"({"idx":1,"step":2,"value":5.0,"wall_time":7.0},{"idx":2,"step":2,"value":7.5,"wall_time":7.0}],)"
              R"("run_id":"r1"})");

    item.key = "a";
    item.context = "";
    item.ema_alpha.reset();
    // A given key and an empty context are echoed back as strings, and no rows give an empty
    // points array.
    auto plain = batch_item_text({}, item, 1000);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, R"({"context":"","key":"a","points":[],"run_id":"r1"})");
}

// Rows out of step order still find their wall times: the last of a step for the single query,
// the first for a batch item.
TEST(SeriesWallTimes, RowsOutOfStepOrderKeepTheirRowOrderWithinAStep) {
    // The steps are 3, 1, 3, -2. Points stay in this row order rather than being sorted by step,
    // and only step 3's wall time changes: 31 for the single query, 30 for the batch item.
    const std::vector<MetricRow> rows{row(3, 1.0, "loss", "", 30.0), row(1, 2.0, "loss", "", 10.0),
                                      row(3, 3.0, "loss", "", 31.0), row(-2, 4.0, "loss", "", 5.0)};
    auto single = single_query_series(rows, std::nullopt, std::nullopt, 1000);
    ASSERT_TRUE(single);
    EXPECT_EQ(*single, R"([{"context":"","key":"loss","points":[{"idx":0,"step":3,"value":1.0,"wall_time":31.0},)"
                       R"({"idx":1,"step":1,"value":2.0,"wall_time":10.0},{"idx":2,"step":3,"value":3.0,"wall_time":31.0},)"
                       R"({"idx":3,"step":-2,"value":4.0,"wall_time":5.0}]}])");
    MetricsQueryParams item;
    item.run_id = "r1";
    auto batch = batch_item_text(rows, item, 1000);
    ASSERT_TRUE(batch);
    EXPECT_EQ(*batch, R"({"context":null,"key":null,"points":[{"idx":0,"step":3,"value":1.0,"wall_time":30.0},)"
                      R"({"idx":1,"step":1,"value":2.0,"wall_time":10.0},{"idx":2,"step":3,"value":3.0,"wall_time":30.0},)"
                      R"({"idx":3,"step":-2,"value":4.0,"wall_time":5.0}],"run_id":"r1"})");
}

TEST(BatchItemSeries, RefusesThresholdsBelowTwoOnlyForSeriesOfTwoOrMore) {
    MetricsQueryParams item;
    item.run_id = "r1";
    const std::vector<MetricRow> two{row(1, 1.0), row(2, 2.0)};
    const std::vector<MetricRow> one{row(1, 1.0)};
    for (std::uint64_t max_points : {0u, 1u}) {
        EXPECT_FALSE(batch_item_text(two, item, max_points));
        auto lone = batch_item_text(one, item, max_points);
        ASSERT_TRUE(lone);
        EXPECT_EQ(value(*lone)["points"].size(), 1u);
        // Empty input is accepted at any threshold.
        EXPECT_TRUE(batch_item_text({}, item, max_points));
    }
    auto kept = batch_item_text(two, item, 2);
    ASSERT_TRUE(kept);
    EXPECT_EQ(value(*kept)["points"].size(), 2u);
}

// GET /metrics reads a run's series one at a time, as listed: its answer is, byte for byte, the
// one built from the whole run read at once, with every store's thinning, filters and after_step.
TEST(SingleQuerySeries, ASeriesAtATimeAnswersAsTheWholeRunReadAtOnce) {
    const auto dir = vondrik::testing::fresh_temp_dir();
    std::vector<std::pair<const char*, StorageHandle>> stores;
    // All three stores get the same rows, and each store's two read paths are compared against
    // each other.
    stores.emplace_back("sqlite", new_sqlite_storage((dir / "one.db").string()).value());
    // Series walked in pieces on several connections.
    stores.emplace_back("sqlite split", SqliteStorage::open((dir / "split.db").string(), {},
                                                            sqlite::ScanTuning{.split_from = 100, .min_piece_span = 64})
                                            .value());
    stores.emplace_back("files", new_file_storage(dir / "files").value());

    std::vector<MetricRow> rows;
    // The rows make two long r1 series. Loss/train has 2500 steps plus repeats at steps 7, 507,
    // 1007, 1507 and 2007; loss with an empty context has every third step, 834 points. They also
    // make a one-point Loss/eval series and an r2 row that every query of r1 must leave out.
    for (std::int64_t step = 0; step < 2500; ++step) {
        rows.push_back(MetricRow{"r1", step, 1000.0 + step, "loss", "train", std::sin(step / 50.0)});
        if (step % 3 == 0) rows.push_back(MetricRow{"r1", step, 2000.0 + step, "loss", "", 1.0 / (1 + step)});
        if (step % 500 == 7) rows.push_back(MetricRow{"r1", step, 3000.0 + step, "loss", "train", 9.0});  // a step twice
    }
    rows.push_back(MetricRow{"r1", 4, 5.0, "Loss", "eval", 0.25});  // a lone point
    rows.push_back(MetricRow{"r2", 4, 5.0, "loss", "train", 0.5});   // another run
    for (auto& [name, storage] : stores) {
        for (const char* run : {"r1", "r2"}) {
            RunMeta meta;
            meta.run_id = run;
            meta.project = "p";
            ASSERT_TRUE(storage->upsert_run(meta)) << name;
        }
        ASSERT_TRUE(storage->insert_metrics(rows)) << name;
    }

    using O = std::optional<std::string>;
    // The cases cover no filter, a threshold of 7 over series of thousands of points, key-only and
    // context-only filters with after_step, an empty-context filter, and a key matching nothing,
    // where both answers must be [].
    const struct {
        O key;
        O context;
        std::optional<std::int64_t> after_step;
        std::uint64_t max_points;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, 1000}, {std::nullopt, std::nullopt, std::nullopt, 7},
        {"loss", std::nullopt, std::nullopt, 50},         {std::nullopt, "train", 1200, 30},
        {"loss", "", 2400, 1000},                         {"none", std::nullopt, std::nullopt, 10},
    };
    for (auto& [name, storage] : stores) {
        for (const auto& c : cases) {
            // The store is given ten times max_points as its fifth field, and whatever it returns
            // is then thinned by the route to max_points.
            const MetricQuery query{"r1", c.key, c.context, c.after_step, c.max_points * 10};
            auto whole = single_query_series(storage->query_metrics(query).value(), c.key, c.context, c.max_points);
            ASSERT_TRUE(whole);
            std::string one_by_one = "[";
            // For the bytes to match, list_metric_series must name the series in the order
            // single_query_series writes them. append_query_series must also place any separating
            // commas itself, since the loop adds only the brackets.
            const auto listed = storage->list_metric_series(query).value();
            for (const auto& series : listed) {
                // Each read keeps the case's after_step and fifth field, and narrows only key and
                // context to the listed series.
                MetricQuery read = query;
                read.key = series.key;
                read.context = series.context;
                ASSERT_TRUE(append_query_series(one_by_one, storage->query_metrics(read).value(), c.max_points));
            }
            one_by_one += "]";
            EXPECT_EQ(one_by_one, *whole) << name << " " << c.key.value_or("-") << "|" << c.context.value_or("-");
        }
    }
    // The store handles are released first, then their directory is removed.
    stores.clear();
    std::filesystem::remove_all(dir);
}

TEST(StreamFrames, WritesDataThenEventName) {
    SseEventData event{"r1", "loss", "train", {{3.0, 0.5}, {4.0, std::numeric_limits<double>::infinity()}}};
    // A frame is one data line holding the JSON object, then the event name line, then a blank
    // line that ends the event. Points are written as [x, y] pairs, run_id is left out, and
    // infinity becomes null.
    EXPECT_EQ(metric_event_frame(event),
              "data: {\"context\":\"train\",\"key\":\"loss\",\"points\":[[3.0,0.5],[4.0,null]]}\nevent: metric\n\n");
    SseEventData quoted{"r1", "a\nb", "", {}};
    // The newline in the key is escaped inside the JSON, so the data stays on one line of the
    // frame.
    EXPECT_EQ(metric_event_frame(quoted), "data: {\"context\":\"\",\"key\":\"a\\nb\",\"points\":[]}\nevent: metric\n\n");
    // The keep-alive frame is a lone colon line, which the event-stream format treats as a comment
    // that clients ignore.
    EXPECT_EQ(kKeepAliveFrame, ":\n\n");
}

}  // namespace
}  // namespace vondrik::routes
