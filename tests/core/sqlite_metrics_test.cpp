// Metric, histogram and summary operations of the SQLite backend: thinning inside the query,
// the specialised statements against the plain one, batch atomicity, summary merging.

#include "core/storage/sqlite/series_thinning.hpp"
#include "tests/core/sqlite_test_fixture.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <tuple>

namespace vondrik {
// Failures print points readably rather than as bytes.
static void PrintTo(const MetricRow& r, std::ostream* os) {
    *os << r.run_id << "/" << r.key << "/" << r.context << "@" << r.step << "=" << r.value;
}
}  // namespace vondrik

namespace vondrik::testing {
namespace {

using SqliteMetricsTest = SqliteFileTest;

std::vector<MetricRow> series(const std::string& run, const std::string& key, std::int64_t from, std::int64_t to,
                              const std::string& context = "") {
    std::vector<MetricRow> rows;
    for (auto step = from; step <= to; ++step) {
        rows.push_back(MetricRow{run, step, 1.0, key, context, static_cast<double>(step) / 2});
    }
    return rows;
}

std::vector<std::int64_t> steps_of(const std::vector<MetricRow>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.step);
    return out;
}

std::vector<std::int64_t> range_steps(std::int64_t from, std::int64_t to, std::int64_t stride) {
    std::vector<std::int64_t> out;
    for (auto s = from; s <= to; s += stride) out.push_back(s);
    return out;
}

// The points the plain thinning statement keeps, read on a connection of the test's own.
std::vector<MetricRow> by_plain_statement(RawDb& raw, const MetricQuery& q, std::int64_t limit) {
    static const std::string plain =
        "SELECT run_id, step, wall_time, key, context, value FROM ( SELECT run_id, step, wall_time, key, context, "
        "value, ROW_NUMBER() OVER (PARTITION BY key, context ORDER BY step ASC) AS rn, COUNT(*) OVER (PARTITION BY "
        "key, context) AS total FROM metrics WHERE (?1 IS NULL OR run_id = ?1) AND (?2 IS NULL OR key = ?2) AND (?3 "
        "IS NULL OR context = ?3) AND (?4 IS NULL OR step > ?4 OR key LIKE 'system/%') ) WHERE total <= ?5 OR rn = "
        "total OR (rn - 1) % ((total + ?5 - 1) / ?5) = 0 ORDER BY step ASC";
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw.handle(), plain.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    auto text = [&](int i, const std::optional<std::string>& v) {
        v ? sqlite3_bind_text(stmt, i, v->c_str(), -1, SQLITE_TRANSIENT) : sqlite3_bind_null(stmt, i);
    };
    text(1, q.run_id);
    text(2, q.key);
    text(3, q.context);
    q.after_step ? sqlite3_bind_int64(stmt, 4, *q.after_step) : sqlite3_bind_null(stmt, 4);
    sqlite3_bind_int64(stmt, 5, limit);
    std::vector<MetricRow> out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        out.push_back(MetricRow{reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                                sqlite3_column_int64(stmt, 1), sqlite3_column_double(stmt, 2),
                                reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)),
                                reinterpret_cast<const char*>(sqlite3_column_text(stmt, 4)),
                                sqlite3_column_double(stmt, 5)});
    }
    sqlite3_finalize(stmt);
    return out;
}

// Equal steps of different series come in no defined order.
std::vector<MetricRow> canonical(std::vector<MetricRow> v) {
    std::sort(v.begin(), v.end(), [](const MetricRow& a, const MetricRow& b) {
        return std::tie(a.step, a.run_id, a.key, a.context, a.value) <
               std::tie(b.step, b.run_id, b.key, b.context, b.value);
    });
    return v;
}

// Queries naming a run are thinned by walking the index, on one connection or split across
// several; both must keep exactly the points of the plain statement.
struct Walk {
    const char* name;
    sqlite::ScanTuning tuning;
};

void PrintTo(const Walk& walk, std::ostream* os) { *os << walk.name; }

const Walk kWalks[] = {
    {"OneConnection", {.split_from = std::numeric_limits<std::int64_t>::max()}},
    // Tiny pieces, so every series is cut into several.
    {"Split", {.split_from = 0, .max_parts = 4, .min_piece_span = 4}},
};

class SqliteThinningTest : public SqliteFileTest, public ::testing::WithParamInterface<Walk> {
protected:
    void SetUp() override {
        SqliteFileTest::SetUp();
        auto opened = SqliteStorage::open(file_.string(), {}, GetParam().tuning);
        ASSERT_TRUE(opened) << opened.error().display();
        thinning_ = *opened;
    }
    void TearDown() override {
        thinning_.reset();
        SqliteFileTest::TearDown();
    }

    const SqliteStorage& thinning() const { return *thinning_; }

    std::shared_ptr<SqliteStorage> thinning_;
};

INSTANTIATE_TEST_SUITE_P(Walks, SqliteThinningTest, ::testing::ValuesIn(kWalks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(SqliteThinningTest, LongSeriesAreThinnedByStrideKeepingFirstAndLast) {
    ASSERT_TRUE(storage().insert_metrics(series("r1", "loss", 1, 250)));
    ASSERT_TRUE(storage().insert_metrics(series("r1", "acc", 1, 5)));

    auto stride3 = range_steps(1, 250, 3);  // ranks 1, 4, ..., 250
    struct Case {
        std::string key;
        std::optional<std::uint64_t> max_points;
        std::optional<std::int64_t> after_step;
        std::vector<std::int64_t> want;
    };
    const std::vector<Case> cases{
        {"loss", 100, std::nullopt, stride3},
        {"loss", 250, std::nullopt, range_steps(1, 250, 1)},
        {"loss", std::nullopt, std::nullopt, range_steps(1, 250, 1)},
        {"loss", std::numeric_limits<std::uint64_t>::max(), std::nullopt, range_steps(1, 250, 1)},
        {"acc", 1, std::nullopt, {1, 5}},
        {"acc", 0, std::nullopt, {5}},
        {"loss", 5, 240, {241, 243, 245, 247, 249, 250}},  // only the 10 newer points count
        {"loss", 5, std::numeric_limits<std::int64_t>::max(), {}},
    };
    for (const auto& c : cases) {
        auto got = thinning().query_metrics(
            MetricQuery{.run_id = "r1", .key = c.key, .after_step = c.after_step, .max_points = c.max_points});
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(steps_of(*got), c.want) << c.key << " max " << c.max_points.value_or(0);
    }
    EXPECT_EQ(stride3.size(), 84u);
}

TEST_P(SqliteThinningTest, SeriesAreThinnedIndependentlyAndInterleavedByStep) {
    ASSERT_TRUE(storage().insert_metrics(series("r1", "loss", 1, 9, "train")));
    ASSERT_TRUE(storage().insert_metrics(series("r1", "loss", 1, 3, "eval")));
    auto got = thinning().query_metrics(MetricQuery{.run_id = "r1", .max_points = 3});
    ASSERT_TRUE(got);
    std::vector<std::tuple<std::int64_t, std::string>> seen;
    for (const auto& r : *got) seen.emplace_back(r.step, r.context);
    std::sort(seen.begin(), seen.end());
    const std::vector<std::tuple<std::int64_t, std::string>> want{{1, "eval"}, {1, "train"}, {2, "eval"},
                                                                  {3, "eval"}, {4, "train"}, {7, "train"},
                                                                  {9, "train"}};
    EXPECT_EQ(seen, want);
    EXPECT_TRUE(std::is_sorted(got->begin(), got->end(), [](auto& a, auto& b) { return a.step < b.step; }));
}

// Every combination of filters, against the one plain statement.
TEST_P(SqliteThinningTest, EveryFilterCombinationAnswersLikeThePlainStatement) {
    std::mt19937 rng(7);
    std::vector<MetricRow> rows;
    // Steps are unique within every (key, context), also across runs: the order among equal
    // steps is undefined and would decide which points a stride keeps.
    for (int run = 0; run < 2; ++run) {
        for (const char* key : {"loss", "acc"}) {
            for (const char* ctx : {"", "train"}) {
                const int n = 20 + static_cast<int>(rng() % 60);
                for (int i = 0; i < n; ++i) {
                    rows.push_back(MetricRow{run == 0 ? "r1" : "r2", i * 4 + run * 2 + static_cast<int>(rng() % 2), 1.0,
                                             key, ctx, static_cast<double>(rng() % 1000)});
                }
            }
        }
    }
    rows.push_back(MetricRow{"r1", 1, 1.0, "SYSTEM/cpu", "", 3.0});  // passes after_step whatever its step
    std::shuffle(rows.begin(), rows.end(), rng);
    ASSERT_TRUE(storage().insert_metrics(rows));

    RawDb raw(file_);
    for (unsigned mask = 0; mask < 16; ++mask) {
        for (std::int64_t limit : {0, 1, 7, 30, 100000}) {
            MetricQuery q;
            if (mask & 1) q.run_id = "r1";
            if (mask & 2) q.key = "loss";
            if (mask & 4) q.context = "train";
            if (mask & 8) q.after_step = 40;
            q.max_points = static_cast<std::uint64_t>(limit);
            auto got = thinning().query_metrics(q);
            ASSERT_TRUE(got);
            auto want = by_plain_statement(raw, q, limit);
            EXPECT_EQ(steps_of(*got), steps_of(want)) << "mask " << mask << " limit " << limit;
            EXPECT_EQ(canonical(*got), canonical(want)) << "mask " << mask << " limit " << limit;
        }
    }
}

// Steps at both ends of the 64-bit range: the split cuts step ranges without overflowing.
TEST_P(SqliteThinningTest, ExtremeStepsAreThinnedLikeThePlainStatement) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    std::vector<MetricRow> rows;
    for (std::int64_t step : {kMin, kMin + 1, std::int64_t{-7}, std::int64_t{0}, std::int64_t{3}, kMax - 1, kMax}) {
        rows.push_back(MetricRow{"r1", step, 1.0, "edge", "", static_cast<double>(rows.size())});
    }
    ASSERT_TRUE(storage().insert_metrics(rows));
    RawDb raw(file_);
    for (std::optional<std::int64_t> after : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{kMin},
                                              std::optional<std::int64_t>{-1}, std::optional<std::int64_t>{kMax - 1}}) {
        for (std::int64_t limit : {0, 1, 2, 3, 100}) {
            MetricQuery q{.run_id = "r1", .after_step = after, .max_points = static_cast<std::uint64_t>(limit)};
            auto got = thinning().query_metrics(q);
            ASSERT_TRUE(got) << got.error().display();
            EXPECT_EQ(*got, by_plain_statement(raw, q, limit)) << "after " << after.value_or(0) << " limit " << limit;
        }
    }
}

// Equal steps rank by rowid on both walks, so the split walk keeps the very points of the walk
// on one connection, in the same order.
TEST_P(SqliteThinningTest, EqualStepsRankAsOnOneConnection) {
    std::vector<MetricRow> rows;
    for (int i = 0; i < 3000; ++i) {
        rows.push_back(MetricRow{"r1", i / 7, 1.0, i % 3 ? "loss" : "acc", i % 2 ? "train" : "", static_cast<double>(i)});
    }
    ASSERT_TRUE(storage().insert_metrics(rows));
    auto one = SqliteStorage::open(file_.string(), {}, kWalks[0].tuning);
    ASSERT_TRUE(one);
    for (std::uint64_t limit : {1, 9, 100, 5000}) {
        MetricQuery q{.run_id = "r1", .max_points = limit};
        auto got = thinning().query_metrics(q);
        auto want = (*one)->query_metrics(q);
        ASSERT_TRUE(got && want);
        EXPECT_EQ(*got, *want) << "limit " << limit;
    }
}

// Batches committed while queries walk never mix into them: every answer is the thinning of one
// committed state. Batch b holds steps b, b + K, b + 2K, ..., so each batch lands all over the
// step range the walk was cut into, not only after its end.
TEST_P(SqliteThinningTest, BatchesCommittedMeanwhileAreWhollyInOrOut) {
    constexpr std::int64_t kPerBatch = 500;
    constexpr std::int64_t kBatches = 400;
    constexpr std::int64_t kSpacing = 1000;  // more than the batches, so every step is distinct
    constexpr std::int64_t kLimit = 37;
    std::atomic<bool> stop{false};
    std::atomic<int> failed_writes{0};
    std::thread writer([&] {
        for (std::int64_t b = 0; b < kBatches && !stop; ++b) {
            std::vector<MetricRow> batch;
            for (std::int64_t i = 0; i < kPerBatch; ++i) batch.push_back(MetricRow{"r1", b + kSpacing * i, 1.0, "loss", "", 0.0});
            if (!storage().insert_metrics(batch)) ++failed_writes;
        }
    });
    for (int i = 0; i < 60; ++i) {
        auto got = thinning().query_metrics(MetricQuery{.run_id = "r1", .key = "loss", .max_points = kLimit});
        ASSERT_TRUE(got) << got.error().display();
        if (got->empty()) continue;
        // With batches 0 .. B-1 stored the largest step is (K - 1) * spacing + B - 1 and the point
        // of rank r has step spacing * ((r - 1) / B) + (r - 1) % B.
        const std::int64_t batches = got->back().step - kSpacing * (kPerBatch - 1) + 1;
        ASSERT_GE(batches, 1);
        ASSERT_LE(batches, kBatches);
        std::vector<std::int64_t> want;
        sqlite::kept_ranks(kPerBatch * batches, kLimit, [&](std::int64_t rank) {
            want.push_back(kSpacing * ((rank - 1) / batches) + (rank - 1) % batches);
        });
        EXPECT_EQ(steps_of(*got), want) << batches << " batches";
    }
    stop = true;
    writer.join();
    EXPECT_EQ(failed_writes, 0);
}

TEST_F(SqliteMetricsTest, MaxStepIsAbsentWhenNotPositive) {
    ASSERT_TRUE(storage().insert_metrics(std::vector<MetricRow>{{"neg", 0, 1.0, "k", "", 1.0}, {"neg", -5, 1.0, "k", "", 1.0}}));
    ASSERT_TRUE(storage().insert_metrics(std::vector<MetricRow>{{"pos", 3, 1.0, "k", "", 1.0}, {"pos", 7, 1.0, "k", "", 1.0}}));
    EXPECT_EQ(storage().get_max_step("neg").value(), std::nullopt);
    EXPECT_EQ(storage().get_max_step("none").value(), std::nullopt);
    EXPECT_EQ(storage().get_max_step("pos").value(), std::optional<std::int64_t>(7));
}

TEST_F(SqliteMetricsTest, ABatchWithAnUnstorableRowStoresNothing) {
    auto rows = series("r1", "loss", 1, 5);
    rows[2].value = std::nan("");
    auto failed = storage().insert_metrics(rows);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), StorageError::Kind::Database);
    EXPECT_TRUE(storage().query_metrics(MetricQuery{.run_id = "r1"})->empty());

    rows[2].value = std::numeric_limits<double>::infinity();
    ASSERT_TRUE(storage().insert_metrics(rows));
    EXPECT_EQ(storage().query_metrics(MetricQuery{.run_id = "r1"})->at(2).value, rows[2].value);
    EXPECT_TRUE(storage().insert_metrics(std::vector<MetricRow>{}));
}

TEST_F(SqliteMetricsTest, HistogramsRoundTripAndBadBucketTextReadsEmpty) {
    HistogramRow h{"r1", 2, 1.5, "w", "layer1", {0.5, 1.0, 2.25}, {3, 0, 7}, -1.0, 4.0, 10, 12.5, 40.25};
    auto other = h;
    other.step = 1;
    other.key = "v";
    ASSERT_TRUE(storage().insert_histograms(std::vector<HistogramRow>{h, other}));
    auto all = storage().query_histograms("r1", std::nullopt, std::nullopt);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ(all->at(1), h);
    EXPECT_EQ(storage().query_histograms("r1", "w", "layer1")->size(), 1u);
    EXPECT_TRUE(storage().query_histograms("r1", "w", "other")->empty());

    RawDb raw(file_);
    EXPECT_EQ(raw.scalar("SELECT bucket_limits FROM histograms WHERE key='w'"), "[0.5,1.0,2.25]");
    raw.exec("UPDATE histograms SET bucket_counts = '[1.5, 2]' WHERE key = 'w'");
    auto read = storage().query_histograms("r1", "w", std::nullopt);
    ASSERT_TRUE(read);
    auto want = h;
    want.bucket_counts.clear();
    EXPECT_EQ(read->at(0), want);
}

TEST_F(SqliteMetricsTest, SummaryUpsertMergesAbsentMembers) {
    const SummaryRow full{"r1", "loss", "", 1.0, 0.5, 3, 0.5, 2.0, std::nullopt};
    ASSERT_TRUE(storage().upsert_summary(std::vector<SummaryRow>{full}));
    // Within one call too, later rows of a series win member by member.
    const std::vector<SummaryRow> updates{{"r1", "loss", "", 0.9, std::nullopt, std::nullopt, 0.4, std::nullopt, std::nullopt},
                                          {"r1", "loss", "", 0.8, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 7.0},
                                          {"r1", "acc", "", 0.7, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
    ASSERT_TRUE(storage().upsert_summary(updates));
    auto got = storage().get_summary(std::vector<std::string>{"r1", "nothing"});
    ASSERT_TRUE(got);
    std::sort(got->begin(), got->end(), [](auto& a, auto& b) { return a.key < b.key; });
    const std::vector<SummaryRow> want{{"r1", "acc", "", 0.7, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                                       {"r1", "loss", "", 0.8, 0.5, 3, 0.4, 2.0, 7.0}};
    EXPECT_EQ(*got, want);
}

TEST_F(SqliteMetricsTest, SummariesOfManyRunsWithRepeatsComeBackOnce) {
    std::vector<SummaryRow> rows;
    std::vector<std::string> ids;
    for (int i = 0; i < 1200; ++i) {
        ids.push_back("r" + std::to_string(i));
        if (i % 3 == 0) rows.push_back(SummaryRow{ids.back(), "loss", "", static_cast<double>(i)});
    }
    ASSERT_TRUE(storage().upsert_summary(rows));
    ids.insert(ids.end(), ids.begin(), ids.begin() + 600);  // repeats
    auto got = storage().get_summary(ids);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->size(), rows.size());
}

}  // namespace
}  // namespace vondrik::testing
