/*
 * Tests the conversion of decoded envelopes into metric rows and histogram rows. A payload member
 * name is split at its last slash into key and context, and the envelope's own context field never
 * reaches a row. A metric envelope gives one row per numeric member. A histogram envelope gives
 * one row, named by the member that is not a known histogram field. A non-finite wall time is
 * replaced by the time of conversion. Bucket counts are read either per bucket or as cumulative
 * totals, and num helps decide which.
 */
#include "core/ingest/convert.hpp"

#include "core/util/clock.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace vondrik {
namespace {

// These build unsigned and signed integer JSON values explicitly, so a case can choose which
// number type the converter sees.
JsonValue u(std::uint64_t v) { return JsonValue(v); }
JsonValue i(std::int64_t v) { return JsonValue(v); }

// Every envelope gets the same run, step and wall time. The context string is set so that the
// expected rows show it is never copied.
Envelope envelope(std::string kind, EnvelopePayload payload) {
    return Envelope{std::move(kind), "run_a", 12, 1700000000.5, "ignored context", std::move(payload)};
}

TEST(ParseKeyContext, SplitsAtLastSlash) {
    struct Case {
        const char* name;
        const char* key;
        const char* context;
    };
    const std::vector<Case> cases = {
        {"train/loss", "loss", "train"}, {"eval/top1/acc", "acc", "eval/top1"}, {"loss", "loss", ""},
        {"loss/", "", "loss"},           {"/loss", "loss", ""},                 {"", "", ""},
        {"a//b", "b", "a/"},
    };
    // Example: a//b splits at the second slash, giving key b and context a/; a trailing slash
    // gives an empty key, and a leading one an empty context.
    for (const auto& c : cases) {
        const auto [key, context] = parse_key_context(c.name);
        EXPECT_EQ(key, c.key) << c.name;
        EXPECT_EQ(context, c.context) << c.name;
    }
}

TEST(EnvelopeToMetrics, NumbersOnly) {
    const auto env = envelope("metric", {{"train/loss", 0.5},
                                         {"lr", u(1)},
                                         {"delta", i(-3)},
                                         {"big", u(std::numeric_limits<std::uint64_t>::max())},
                                         {"note", "text"},
                                         {"flag", true},
                                         {"gone", nullptr},
                                         {"list", JsonValue::array({1, 2})},
                                         {"obj", JsonValue::object({{"a", 1}})}});
    // Rows follow the payload's name order (big, delta, lr, train/loss), and the largest uint64
    // becomes the nearest double, 2^64. Strings, booleans, null, arrays and objects give no row.
    const std::vector<MetricRow> want = {
        {"run_a", 12, 1700000000.5, "big", "", 18446744073709551616.0},
        {"run_a", 12, 1700000000.5, "delta", "", -3.0},
        {"run_a", 12, 1700000000.5, "lr", "", 1.0},
        {"run_a", 12, 1700000000.5, "loss", "train", 0.5},
    };
    EXPECT_EQ(envelope_to_metrics(env), want);
    EXPECT_TRUE(envelope_to_histograms(env).empty());
}

TEST(EnvelopeToMetrics, OtherKindsAndNullOnlyPayloadYieldNothing) {
    EXPECT_TRUE(envelope_to_metrics(envelope("metric", {{"x", nullptr}})).empty());
    EXPECT_TRUE(envelope_to_metrics(envelope("metric", {})).empty());
    // The kind must match exactly. The histogram kind is not checked with envelope_to_histograms,
    // because there x would name a row.
    for (const char* kind : {"Metric", "metrics", "histogram", ""}) {
        const auto env = envelope(kind, {{"x", 1.0}, {"min", 0.0}});
        EXPECT_TRUE(envelope_to_metrics(env).empty()) << kind;
        if (std::string(kind) != "histogram") {
            EXPECT_TRUE(envelope_to_histograms(env).empty()) << kind;
        }
    }
}

TEST(EnvelopeConversion, NonFiniteWallTimeBecomesArrivalTime) {
    // Each non-finite wall time is replaced with now_ts() during conversion, so both rows must
    // fall between the two clock readings taken around the calls.
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        auto metric = envelope("metric", {{"x", 1.0}});
        metric.wall_time = bad;
        auto histogram = envelope("histogram", {{"h", 0}});
        histogram.wall_time = bad;
        const double before = now_ts();
        const auto rows = envelope_to_metrics(metric);
        const auto hist = envelope_to_histograms(histogram);
        const double after = now_ts();
        ASSERT_EQ(rows.size(), 1u);
        ASSERT_EQ(hist.size(), 1u);
        EXPECT_GE(rows[0].wall_time, before);
        EXPECT_LE(rows[0].wall_time, after);
        EXPECT_GE(hist[0].wall_time, before);
        EXPECT_LE(hist[0].wall_time, after);
    }
}

// The naming member's value 0 is ignored. The counts 1,3,3,7 never fall and sum to 14, not to num
// 10, so they are read as cumulative and become the differences 1,2,0,4. The limits keep their
// given order although it is not ascending, and the integers among them become doubles.
TEST(EnvelopeToHistograms, BuildsOneRow) {
    const auto env = envelope("histogram", {{"layer1/weights", 0},
                                            {"min", -1.5},
                                            {"max", u(2)},
                                            {"num", u(10)},
                                            {"sum", i(-4)},
                                            {"sum_squares", 7.25},
                                            {"bucket_limits", JsonValue::array({0, -1, 2.5})},
                                            {"bucket_counts", JsonValue::array({1, 3, 3, 7})}});
    HistogramRow want;
    want.run_id = "run_a";
    want.step = 12;
    want.wall_time = 1700000000.5;
    want.key = "weights";
    want.context = "layer1";
    want.bucket_limits = {0.0, -1.0, 2.5};
    want.bucket_counts = {1, 2, 0, 4};
    want.min = -1.5;
    want.max = 2.0;
    want.num = 10;
    want.sum = -4.0;
    want.sum_squares = 7.25;
    EXPECT_EQ(envelope_to_histograms(env), std::vector<HistogramRow>{want});
    EXPECT_TRUE(envelope_to_metrics(env).empty());
}

TEST(EnvelopeToHistograms, NamingKey) {
    // An empty payload, or one made only of histogram fields, has no naming member and yields no
    // row.
    EXPECT_TRUE(envelope_to_histograms(envelope("histogram", {})).empty());
    EXPECT_TRUE(envelope_to_histograms(envelope("histogram", {{"min", 1}, {"max", 2}, {"num", 3}, {"sum", 4},
                                                               {"sum_squares", 5}, {"bucket_limits", 6},
                                                               {"bucket_counts", 7}}))
                    .empty());
    // Several candidates: the smallest name wins, deterministically; its value is never read.
    const auto rows = envelope_to_histograms(envelope("histogram", {{"z/b", "x"}, {"a/b/c", nullptr}, {"min", 1}}));
    ASSERT_EQ(rows.size(), 1u);
    // min is a known field and does not compete, so only z/b and a/b/c are candidates, and a/b/c
    // is split like any other name.
    EXPECT_EQ(rows[0].key, "c");
    EXPECT_EQ(rows[0].context, "a/b");
    // Everything missing falls back to defaults.
    const auto bare = envelope_to_histograms(envelope("histogram", {{"h", 0}}));
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0].min, 0.0);
    EXPECT_EQ(bare[0].num, 0);
    EXPECT_TRUE(bare[0].bucket_limits.empty());
    EXPECT_TRUE(bare[0].bucket_counts.empty());
}

TEST(EnvelopeToHistograms, NumbersAndDefaults) {
    struct Case {
        const char* name;
        JsonValue num;
        std::int64_t want_num;
        JsonValue min;
        double want_min;
    };
    // num must be an integer that fits int64: a float, text, or an unsigned value above the int64
    // maximum gives 0, while a negative value is kept. min accepts any number, -7 included; null,
    // text, booleans and arrays give 0.0.
    const std::vector<Case> cases = {
        {"negative num kept", i(-4), -4, nullptr, 0.0},
        {"float num refused", 2.0, 0, "1", 0.0},
        {"num at i64 max", u(9223372036854775807ULL), std::numeric_limits<std::int64_t>::max(), true, 0.0},
        {"num above i64 max", u(9223372036854775808ULL), 0, i(-7), -7.0},
        {"num as text", "3", 0, JsonValue::array({1}), 0.0},
    };
    for (const auto& c : cases) {
        const auto rows = envelope_to_histograms(envelope("histogram", {{"h", 0}, {"num", c.num}, {"min", c.min}}));
        ASSERT_EQ(rows.size(), 1u) << c.name;
        EXPECT_EQ(rows[0].num, c.want_num) << c.name;
        EXPECT_EQ(rows[0].min, c.want_min) << c.name;
    }
}

TEST(EnvelopeToHistograms, BucketLists) {
    struct Case {
        const char* name;
        JsonValue counts;
        std::vector<std::int64_t> want;
    };
    const double big = 1e30;
    // Differences are taken from the raw values and then rounded half away from zero: 0.4, 1.6
    // gives 0 and round(1.2) = 1. A list that falls anywhere keeps its own values, rounded and
    // saturated to int64. In the cumulative reading a negative first value clamps to 0, so -2, 1
    // gives 0 and 3.
    const std::vector<Case> cases = {
        {"cumulative", JsonValue::array({1, 3, 3, 7}), {1, 2, 0, 4}},
        {"one decrease keeps values", JsonValue::array({5, 2, 4}), {5, 2, 4}},
        {"single count", JsonValue::array({7}), {7}},
        {"halves away from zero", JsonValue::array({2.5, 2.5}), {3, 0}},
        {"rounded differences", JsonValue::array({0.4, 1.6}), {0, 1}},
        {"rising plain counts", JsonValue::array({1, 2, 3}), {1, 1, 1}},
        {"negative half", JsonValue::array({-2.5, -3.0}), {-3, -3}},
        {"negative cumulative start clamps", JsonValue::array({-2.0, 1.0}), {0, 3}},
        {"saturates", JsonValue::array({big, -big}), {std::numeric_limits<std::int64_t>::max(),
                                                      std::numeric_limits<std::int64_t>::min()}},
        {"huge unsigned", JsonValue::array({u(18446744073709551615ULL)}), {std::numeric_limits<std::int64_t>::max()}},
        {"element not a number", JsonValue::array({1, nullptr}), {}},
        {"not an array", 5, {}},
        {"empty", JsonValue::array(), {}},
    };
    for (const auto& c : cases) {
        const auto rows = envelope_to_histograms(envelope("histogram", {{"h", 0}, {"bucket_counts", c.counts}}));
        ASSERT_EQ(rows.size(), 1u) << c.name;
        EXPECT_EQ(rows[0].bucket_counts, c.want) << c.name;
    }

    // Returns the limits of a one-row histogram named by h; at(0) throws if no row is made.
    const auto limits = [](JsonValue v) {
        return envelope_to_histograms(envelope("histogram", {{"h", 0}, {"bucket_limits", std::move(v)}}))
            .at(0)
            .bucket_limits;
    };
    // One non-number element empties the whole list rather than dropping only that element.
    EXPECT_EQ(limits(JsonValue::array({0, 1, "two"})), std::vector<double>{});
    EXPECT_EQ(limits(JsonValue::array({i(-1), u(1), 2.5})), (std::vector<double>{-1.0, 1.0, 2.5}));
    EXPECT_EQ(limits(JsonValue::object({{"a", 1}})), std::vector<double>{});
    // Limits and counts are not checked against each other.
    const auto rows = envelope_to_histograms(envelope(
        "histogram", {{"h", 0}, {"bucket_limits", JsonValue::array({1})}, {"bucket_counts", JsonValue::array({4, 1, 2})}}));
    EXPECT_EQ(rows.at(0).bucket_limits.size(), 1u);
    EXPECT_EQ(rows.at(0).bucket_counts.size(), 3u);
}

TEST(EnvelopeToHistograms, NumTellsPerBucketCountsFromCumulativeOnes) {
    struct Case {
        const char* name;
        JsonValue counts;
        JsonValue num;
        std::vector<std::int64_t> want;
    };
    // A non-falling list whose sum equals num is kept as per-bucket counts; otherwise it is read
    // as cumulative. So {2,2} with num 4 sums to 4 and is kept, while without num it becomes 2,0.
    // A falling list or a single count is kept whatever num says, and a float num counts as
    // absent.
    const std::vector<Case> cases = {
        {"per bucket, sum is num", JsonValue::array({2, 2}), 4, {2, 2}},
        {"per bucket, rising", JsonValue::array({1, 2, 3, 4}), 10, {1, 2, 3, 4}},
        {"per bucket, fractional", JsonValue::array({1.5, 2.5}), 4, {2, 3}},
        {"cumulative, last is num", JsonValue::array({1, 3, 3, 7}), 7, {1, 2, 0, 4}},
        {"cumulative, num unrelated", JsonValue::array({1, 2, 3}), 5, {1, 1, 1}},
        {"cumulative, num missing", JsonValue::array({2, 2}), nullptr, {2, 0}},
        {"both readings agree", JsonValue::array({0, 0, 5}), 5, {0, 0, 5}},
        {"one decrease", JsonValue::array({5, 2, 4}), 11, {5, 2, 4}},
        {"one decrease, num unrelated", JsonValue::array({5, 2, 4}), 4, {5, 2, 4}},
        {"one count", JsonValue::array({7}), 7, {7}},
        {"one count, num unrelated", JsonValue::array({7}), 3, {7}},
        {"num 0, empty buckets", JsonValue::array({0, 0}), 0, {0, 0}},
        {"num 0, rising counts", JsonValue::array({1, 3}), 0, {1, 2}},
        {"num as a float is no num", JsonValue::array({2, 2}), 4.0, {2, 0}},
    };
    for (const auto& c : cases) {
        EnvelopePayload payload{{"h", 0}, {"bucket_counts", c.counts}};
        // A null num is left out of the payload, so that case tests a missing num rather than a
        // null one.
        if (!c.num.is_null()) payload.emplace("num", c.num);
        const auto rows = envelope_to_histograms(envelope("histogram", std::move(payload)));
        ASSERT_EQ(rows.size(), 1u) << c.name;
        EXPECT_EQ(rows[0].bucket_counts, c.want) << c.name;
    }
}

}  // namespace
}  // namespace vondrik
