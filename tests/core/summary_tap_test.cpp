/*
 * Tests that SummaryTap folds metric envelopes into one summary row per series (last value, best
 * value and its step, minimum, maximum and direction) and writes those rows to storage. Each test
 * builds a MemoryStorage, optionally stores a run with a config, and feeds batches through
 * on_batch using the feed helper. It then checks the stored rows and, in some tests, the recorded
 * sequence and count of storage calls. A series' direction comes from the run config's
 * metric_directions or, failing that, from infer_direction on the key. Later tests cover
 * continuing from stored summaries after a restart, forgetting runs, run stamps on batches, and
 * forgetting from another thread while batches are fed.
 */
#include "core/taps/summary_tap.hpp"

#include "tests/support/envelopes.hpp"
#include "tests/support/run_records.hpp"
#include "tests/support/memory_storage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <latch>
#include <thread>

namespace vondrik {
namespace {

using testing::MemoryStorage;
using testing::metric;
using testing::running_run;

// One logged point of a series: the step it was logged at and its value.
struct StepValue {
    std::int64_t step;
    double value;
};

// Wraps the raw envelopes in a ConvertedBatch before handing them to the tap, and returns the
// tap's result so tests can assert on failures.
StorageResult<void> feed(SummaryTap& tap, const EnvelopeBatch& batch) { return tap.on_batch(ConvertedBatch(batch)); }

// One envelope per point, each its own batch, as a training loop would log them.
void feed_series(SummaryTap& tap, const std::string& run_id, const std::string& name,
                 const std::vector<StepValue>& points) {
    // ASSERT_TRUE in a void helper returns from this helper only, so a failed point stops the
    // series but not the calling test.
    for (const StepValue& p : points) ASSERT_TRUE(feed(tap, {metric(run_id, p.step, {{name, p.value}})}));
}

// The row the tap writes; its direction the key's by name unless given.
SummaryRow summary(const std::string& run_id, const std::string& key, const std::string& context, double last,
                   double best, std::int64_t best_step, double min, double max,
                   std::optional<MetricDirection> direction = std::nullopt) {
    // An explicit direction wins; otherwise the key's name decides through infer_direction, so
    // expected rows need no direction for keys whose name already decides it.
    const bool maximize = direction.value_or(infer_direction(key)) == MetricDirection::Maximize;
    // user_val stays empty because the tap never writes it; the direction is stored as the text
    // "max" or "min".
    return SummaryRow{run_id, key, context, last, best, best_step, min, max, std::nullopt, maximize ? "max" : "min"};
}

// The two lists fix infer_direction's result for each listed key; the empty key and "f_1" must
// fall to Minimize even though "F1_macro" maximizes.
TEST(InferDirection, ScoreWordsMaximizeEverythingElseMinimizes) {
    for (const char* key : {"val_acc", "mAP", "F1_macro", "top5_accuracy", "lap_time", "AUC", "Dice", "NDCG@10",
                            "mIoU", "recall", "precision", "score", "mcc"})
        EXPECT_EQ(infer_direction(key), MetricDirection::Maximize) << key;
    for (const char* key : {"loss", "perplexity", "lr", "", "error", "f_1"})
        EXPECT_EQ(infer_direction(key), MetricDirection::Minimize) << key;
}

// Each case stores run "r" with its config, logs one series point by point, and compares the
// single stored row. Example, "loss" with 3, 1, 2 at steps 1 to 3: last 2, best 1 at step 2,
// minimum 1, maximum 3.
TEST(SummaryTap, SeriesRules) {
    struct Case {
        const char* name;
        // The run's config; its metric_directions object maps a bare key to direction text.
        JsonValue config;
        std::string logged;  // the name in the payload
        std::vector<StepValue> points;
        // The only row expected once all points are fed.
        SummaryRow last_row;
    };
    // An empty config has no metric_directions, so every key goes by its name.
    const JsonValue none = JsonValue::object();
    // Direction text is matched regardless of letter case ("MAXIMIZE", "Max"), unknown text
    // minimizes, and a non-text value falls back to the name. A logged "train/acc" is split into
    // context "train" and key "acc", and only the bare key is looked up. A config or
    // metric_directions that is not an object is ignored.
    const std::vector<Case> cases = {
        {"lower is better by name", none, "loss", {{1, 3}, {2, 1}, {3, 2}}, summary("r", "loss", "", 2, 1, 2, 1, 3)},
        {"higher is better by name", none, "acc", {{1, 3}, {2, 1}, {3, 2}}, summary("r", "acc", "", 2, 3, 1, 1, 3)},
        {"a tie keeps the earlier best step", none, "acc", {{1, 3}, {2, 1}, {9, 3}},
         summary("r", "acc", "", 3, 3, 1, 1, 3)},
        {"a tie keeps the earlier best step when minimizing", none, "loss", {{4, 1}, {5, 1}},
         summary("r", "loss", "", 1, 1, 4, 1, 1)},
        {"configured maximize in any case", {{"metric_directions", {{"loss", "MAXIMIZE"}}}}, "loss",
         {{1, 3}, {2, 1}, {3, 2}}, summary("r", "loss", "", 2, 3, 1, 1, 3, MetricDirection::Maximize)},
        {"configured max", {{"metric_directions", {{"loss", "Max"}}}}, "loss", {{1, 1}, {2, 5}},
         summary("r", "loss", "", 5, 5, 2, 1, 5, MetricDirection::Maximize)},
        {"configured minimize overrides the name", {{"metric_directions", {{"acc", "minimize"}}}}, "acc",
         {{1, 3}, {2, 1}, {3, 2}}, summary("r", "acc", "", 2, 1, 2, 1, 3, MetricDirection::Minimize)},
        {"any other text minimizes", {{"metric_directions", {{"acc", "higher"}}}}, "acc", {{1, 3}, {2, 1}},
         summary("r", "acc", "", 1, 1, 2, 1, 3, MetricDirection::Minimize)},
        {"a non-text direction falls back to the name", {{"metric_directions", {{"acc", 1}}}}, "acc",
         {{1, 3}, {2, 1}}, summary("r", "acc", "", 1, 3, 1, 1, 3)},
        {"directions are matched against the key, not the context",
         {{"metric_directions", {{"acc", "min"}, {"train/loss", "max"}}}}, "train/acc", {{1, 3}, {2, 1}},
         summary("r", "acc", "train", 1, 1, 2, 1, 3, MetricDirection::Minimize)},
        {"a listed full name does not match", {{"metric_directions", {{"train/loss", "max"}}}}, "train/loss",
         {{1, 3}, {2, 1}}, summary("r", "loss", "train", 1, 1, 2, 1, 3)},
        {"metric_directions that is not an object is ignored", {{"metric_directions", "max"}}, "loss",
         {{1, 3}, {2, 1}}, summary("r", "loss", "", 1, 1, 2, 1, 3)},
        {"a configuration that is not an object is ignored", JsonValue::array({1, 2}), "acc", {{1, 3}, {2, 1}},
         summary("r", "acc", "", 1, 3, 1, 1, 3)},
        {"negative and integer values", none, "loss", {{1, -2}, {2, 7}}, summary("r", "loss", "", 7, -2, 1, -2, 7)},
    };
    // Every case gets fresh storage and a fresh tap, so no cached run or stored row carries over
    // between cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto storage = std::make_shared<MemoryStorage>();
        // The run is stored before the tap is built so that the tap's directions read finds this
        // config.
        ASSERT_TRUE(storage->upsert_run(running_run("r", c.config)));
        SummaryTap tap(storage);
        feed_series(tap, "r", c.logged, c.points);
        // One row after several batches: each batch's upsert replaces the series' row rather than
        // adding another.
        ASSERT_EQ(storage->summaries().size(), 1u);
        EXPECT_EQ(storage->summaries()[0], c.last_row);
    }
}

// One batch spanning two runs: for each run the tap calls has_summary and then get_run_directions,
// and the whole batch ends in a single upsert_summary.
TEST(SummaryTap, OneUpsertPerBatchAndOneReadPerRun) {
    auto storage = std::make_shared<MemoryStorage>();
    SummaryTap tap(storage);

    // "eval/acc" becomes key "acc" in context "eval". For r's loss, 3 at step 1 then 1 at step 2
    // gives last 1 and best 1 at step 2, with minimum 1 and maximum 3.
    ASSERT_TRUE(feed(tap, {metric("r", 1, {{"loss", 3.0}, {"eval/acc", 0.5}}), metric("r", 2, {{"loss", 1.0}}),
                           metric("q", 1, {{"loss", 9}})}));
    // Nothing stored for either run: their series start bare, and so will their new ones.
    EXPECT_EQ(storage->calls(), (std::vector<std::string>{"has_summary", "get_run_directions", "has_summary",
                                                          "get_run_directions", "upsert_summary"}));
    EXPECT_EQ(storage->summaries(), (std::vector<SummaryRow>{
                                        summary("r", "acc", "eval", 0.5, 0.5, 1, 0.5, 0.5),
                                        summary("r", "loss", "", 1, 1, 2, 1, 3),
                                        summary("q", "loss", "", 9, 9, 1, 9, 9),
                                    }));

    // Runs already seen are not read again, also for series they did not have before.
    ASSERT_TRUE(feed(tap, {metric("r", 3, {{"loss", 2.0}, {"new", 1.0}}), metric("q", 2, {{"loss", 1}})}));
    // The second batch adds no reads for runs already seen, even for the new series "new"; since
    // has_summary found nothing, get_series_summaries is never called, and there is one upsert per
    // batch.
    EXPECT_EQ(storage->call_count("get_run_directions"), 2u);
    EXPECT_EQ(storage->call_count("has_summary"), 2u);
    EXPECT_EQ(storage->call_count("get_series_summaries"), 0u);
    EXPECT_EQ(storage->call_count("upsert_summary"), 2u);
    // The tap leaves user_val unset on every row it writes.
    for (const auto& row : storage->summaries()) EXPECT_FALSE(row.user_val.has_value());
}

// A long batch of few series hands storage a row per series, not per point (a million-point
// batch would otherwise build a million rows), and leaves the same summaries stored.
TEST(SummaryTap, ALongBatchWritesOneRowPerSeries) {
    auto storage = std::make_shared<MemoryStorage>();
    SummaryTap tap(storage);
    EnvelopeBatch batch;
    for (int step = 0; step < 1000; ++step) {
        // Over steps 0 to 999, acc rises from 0 to 0.999 (last and maximum at step 999), and
        // train/loss falls from 1000 to 1 (best at step 999).
        batch.push_back(metric("r", step, {{"train/loss", 1000.0 - step}, {"acc", step / 1000.0}}));
    }
    batch.push_back(metric("q", 0, {{"train/loss", 5.0}}));
    ASSERT_TRUE(feed(tap, batch));
    // A single upsert call carries three rows, one each for r's acc, r's train/loss and q's
    // train/loss, however many points fed them.
    EXPECT_EQ(storage->summary_call_sizes(), (std::vector<std::size_t>{3}));
    EXPECT_EQ(storage->summaries(), (std::vector<SummaryRow>{
                                        summary("r", "acc", "", 0.999, 0.999, 999, 0, 0.999),
                                        summary("r", "loss", "train", 1, 1, 999, 1, 1000),
                                        summary("q", "loss", "train", 5, 5, 0, 5, 5),
                                    }));
}

// Neither an empty batch nor one without numeric metric values makes any storage call, not even a
// read.
TEST(SummaryTap, BatchesWithoutMetricRowsTouchNoStorage) {
    auto storage = std::make_shared<MemoryStorage>();
    SummaryTap tap(storage);
    EXPECT_TRUE(feed(tap, {}));
    // A histogram envelope, and metric values that are text or null, yield no summary rows.
    EXPECT_TRUE(feed(tap, {Envelope{"histogram", "r", 1, 1.0, "", {{"w", nullptr}, {"num", 3}}},
                           metric("r", 1, {{"note", "text"}, {"nan", nullptr}})}));
    EXPECT_TRUE(storage->calls().empty());
}

TEST(SummaryTap, ContextsAreSeparateSeriesSharingTheKeysDirection) {
    auto storage = std::make_shared<MemoryStorage>();
    // The direction configured for "loss" applies to every context of that key.
    ASSERT_TRUE(storage->upsert_run(running_run("r", {{"metric_directions", {{"loss", "max"}}}})));
    SummaryTap tap(storage);
    // Each context keeps its own statistics. Eval, maximized over 5 then 4, keeps best 5 at step 1
    // with last 4; train goes 1 then 2, so best is 2 at step 2.
    ASSERT_TRUE(feed(tap, {metric("r", 1, {{"train/loss", 1.0}, {"eval/loss", 5.0}})}));
    ASSERT_TRUE(feed(tap, {metric("r", 2, {{"train/loss", 2.0}, {"eval/loss", 4.0}})}));
    constexpr auto kMax = MetricDirection::Maximize;
    EXPECT_EQ(storage->summaries(), (std::vector<SummaryRow>{summary("r", "loss", "eval", 4, 5, 1, 4, 5, kMax),
                                                             summary("r", "loss", "train", 2, 2, 2, 1, 2, kMax)}));
}

TEST(SummaryTap, FailedRunReadLeavesNameDirectionsForTheTapsLifetime) {
    auto storage = std::make_shared<MemoryStorage>();
    ASSERT_TRUE(storage->upsert_run(running_run("r", {{"metric_directions", {{"loss", "max"}}}})));
    // The first get_run_directions call fails; the next assertion shows that the batch still
    // succeeds.
    storage->fail("get_run_directions", StorageError::database("locked"), 1);
    SummaryTap tap(storage);
    ASSERT_TRUE(feed(tap, {metric("r", 1, {{"other", 1.0}})}));
    // The run is readable now, but is not read again: loss goes by its name.
    feed_series(tap, "r", "loss", {{2, 1.0}, {3, 2.0}});
    EXPECT_EQ(storage->call_count("get_run_directions"), 1u);
    EXPECT_EQ(storage->summaries()[1], summary("r", "loss", "", 2, 1, 2, 1, 2));
}

TEST(SummaryTap, FailedWriteIsReturnedAndTheStateKept) {
    auto storage = std::make_shared<MemoryStorage>();
    // Only the first upsert_summary fails.
    storage->fail("upsert_summary", StorageError::database("busy"), 1);
    SummaryTap tap(storage);
    auto first = feed(tap, {metric("r", 1, {{"loss", 0.5}})});
    // The storage error is passed back to the caller unchanged.
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), StorageError::database("busy"));
    ASSERT_TRUE(feed(tap, {metric("r", 2, {{"loss", 0.7}})}));
    // The tap kept step 1 in memory, so the row written after the failure still holds best 0.5 at
    // step 1, with minimum 0.5 and maximum 0.7.
    EXPECT_EQ(storage->summaries(), (std::vector<SummaryRow>{summary("r", "loss", "", 0.7, 0.5, 1, 0.5, 0.7)}));
}

TEST(SummaryTap, NaNNeverWinsMinimumOrMaximum) {
    auto storage = std::make_shared<MemoryStorage>();
    SummaryTap tap(storage);
    // The NaN at step 2 is skipped for minimum, maximum and best, so best moves from 2 at step 1
    // to 1 at step 3.
    feed_series(tap, "r", "loss", {{1, 2.0}, {2, std::nan("")}, {3, 1.0}});
    const SummaryRow row = storage->summaries()[0];
    EXPECT_EQ(row.min_val, 1.0);
    EXPECT_EQ(row.max_val, 2.0);
    EXPECT_EQ(row.best, 1.0);
    EXPECT_EQ(row.best_step, 3);
}

// A new tap (a restarted server, a new tracker) continues from what the previous one stored.
TEST(SummaryTap, SeedsNewSeriesFromStoredSummaries) {
    // stored is a row placed in storage before the tap exists; summary_read_fails makes
    // get_series_summaries return an error.
    struct Case {
        const char* name;
        std::string key;
        std::optional<SummaryRow> stored;
        bool summary_read_fails;
        std::vector<StepValue> points;
        SummaryRow last_row;
    };
    // With stored best 0.5 at step 10 and maximum 9, a new 2 changes only last, and a new 0.1
    // takes over best and minimum. A stored row missing best and minimum takes them from the new
    // value 3 at step 2 and keeps its maximum of 9. A stored "min" direction overrides the name
    // "acc". The failed-read case expects the same row as the first case.
    const std::vector<Case> cases = {
        {"a worse value keeps the stored best, minimum and maximum", "loss", summary("r", "loss", "", 5, 0.5, 10, 0.5, 9),
         false, {{20, 2}}, summary("r", "loss", "", 2, 0.5, 10, 0.5, 9)},
        {"a better value takes over", "loss", summary("r", "loss", "", 5, 0.5, 10, 0.5, 9), false, {{30, 0.1}},
         summary("r", "loss", "", 0.1, 0.1, 30, 0.1, 9)},
        {"a tie keeps the stored step", "loss", summary("r", "loss", "", 5, 0.5, 10, 0.5, 9), false, {{40, 0.5}},
         summary("r", "loss", "", 0.5, 0.5, 10, 0.5, 9)},
        {"maximize by name", "acc", summary("r", "acc", "", 0.8, 0.9, 3, 0.1, 0.9), false, {{4, 0.95}, {5, 0.2}},
         summary("r", "acc", "", 0.2, 0.95, 4, 0.1, 0.95)},
        {"a new maximum of a minimized series", "loss", summary("r", "loss", "", 5, 0.5, 10, 0.5, 9), false,
         {{11, 12}}, summary("r", "loss", "", 12, 0.5, 10, 0.5, 12)},
        {"missing stored members start from the new value", "loss",
         SummaryRow{"r", "loss", "", 5.0, std::nullopt, std::nullopt, std::nullopt, 9.0, 1.0}, false, {{2, 3}},
         summary("r", "loss", "", 3, 3, 2, 3, 9)},
        {"a stored direction holds, whatever the name says", "acc",
         summary("r", "acc", "", 0.5, 0.2, 3, 0.2, 0.9, MetricDirection::Minimize), false, {{4, 0.1}, {5, 0.95}},
         summary("r", "acc", "", 0.95, 0.1, 4, 0.1, 0.95, MetricDirection::Minimize)},
        {"a failed read starts afresh, and storage keeps what it held", "loss",
         summary("r", "loss", "", 5, 0.5, 10, 0.5, 9), true, {{20, 2}}, summary("r", "loss", "", 2, 0.5, 10, 0.5, 9)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto storage = std::make_shared<MemoryStorage>();
        ASSERT_TRUE(storage->upsert_run(running_run("r", JsonValue::object())));
        if (c.stored) {
            // Seeds storage directly with a one-row span.
            ASSERT_TRUE(storage->upsert_summary(std::span(&*c.stored, 1)));
        }
        if (c.summary_read_fails) storage->fail("get_series_summaries", StorageError::database("locked"));
        SummaryTap tap(storage);
        feed_series(tap, "r", c.key, c.points);
        SummaryRow expected = c.last_row;
        if (c.stored) expected.user_val = c.stored->user_val;  // never written by the tap
        ASSERT_EQ(storage->summaries().size(), 1u);
        EXPECT_EQ(storage->summaries()[0], expected);
    }
}

// The first tap is destroyed at the end of its scope. The second tap resumes from stored rows and
// must keep each series apart: by run, and by context within a run.
TEST(SummaryTap, RestartContinuesEverySeriesOfTheRunSeparately) {
    auto storage = std::make_shared<MemoryStorage>();
    {
        SummaryTap before(storage);
        feed_series(before, "r", "loss", {{1, 3}, {2, 1}, {3, 2}});
        feed_series(before, "r", "eval/loss", {{3, 7}});
        feed_series(before, "other", "loss", {{1, 0.01}});
    }
    SummaryTap after(storage);
    // Stored r loss (best 1, maximum 3) then 4 and 0.5 gives best 0.5 at step 5 and maximum 4.
    // train/loss starts with 6 alone, and eval/loss keeps its 7.
    ASSERT_TRUE(feed(after, {metric("r", 4, {{"loss", 4.0}, {"train/loss", 6.0}}), metric("r", 5, {{"loss", 0.5}})}));
    EXPECT_EQ(storage->summaries(), (std::vector<SummaryRow>{
                                        summary("r", "loss", "", 0.5, 0.5, 5, 0.5, 4),
                                        summary("r", "loss", "eval", 7, 7, 3, 7, 7),
                                        summary("other", "loss", "", 0.01, 0.01, 1, 0.01, 0.01),
                                        summary("r", "loss", "train", 6, 6, 4, 6, 6),
                                    }));
}

// Run ids are chosen by clients: a run created again under a deleted run's id must not continue
// from the deleted run's minimum, maximum, best or directions. Other runs continue as they were.
TEST(SummaryTap, ForgottenRunStartsFromNothing) {
    auto storage = std::make_shared<MemoryStorage>();
    // Run "r" maximizes loss by config; "keep" goes by name.
    ASSERT_TRUE(storage->upsert_run(running_run("r", {{"metric_directions", {{"loss", "max"}}}})));
    ASSERT_TRUE(storage->upsert_run(running_run("keep", JsonValue::object())));
    SummaryTap tap(storage);
    // Maximizing 3 then 1 gives best 3, a value the run created again must not inherit.
    feed_series(tap, "r", "loss", {{1, 3}, {2, 1}});
    feed_series(tap, "keep", "loss", {{1, 0.5}});

    ASSERT_TRUE(storage->delete_run("r"));
    // The tap is told of the deletion so that its cached state and directions for "r" are dropped.
    tap.forget_run("r");
    ASSERT_TRUE(storage->upsert_run(running_run("r", JsonValue::object())));  // loss now goes by its name
    feed_series(tap, "r", "loss", {{1, 2}});
    feed_series(tap, "keep", "loss", {{2, 0.7}});
    // The reads were "r", "keep", and "r" again after forget_run.
    EXPECT_EQ(storage->call_count("get_run_directions"), 3u);  // "r" is read again
    // The new "r" has one point, 2, minimized by name. "keep" continues: best 0.5 at step 1,
    // maximum 0.7.
    EXPECT_EQ(storage->summaries(), (std::vector<SummaryRow>{summary("keep", "loss", "", 0.7, 0.5, 1, 0.5, 0.7),
                                                             summary("r", "loss", "", 2, 2, 1, 2, 2)}));

    // Forgetting every run costs a live run nothing: its series start again from what is stored.
    tap.forget_all_runs();
    feed_series(tap, "keep", "loss", {{3, 0.9}});
    EXPECT_EQ(storage->summaries()[0], summary("keep", "loss", "", 0.9, 0.5, 1, 0.5, 0.9));

    // Many deletions between two batches, the run among them, still reach it.
    ASSERT_TRUE(storage->delete_run("r"));
    // A single "r" among 5000 other forgotten ids must still be forgotten, so after the second
    // deletion "r" starts from 7 alone.
    for (int i = 0; i < 5000; ++i) tap.forget_run(i == 2500 ? "r" : "x" + std::to_string(i));
    feed_series(tap, "r", "loss", {{1, 7}});
    EXPECT_EQ(storage->summaries()[1], summary("r", "loss", "", 7, 7, 1, 7, 7));
}

// Batches carry the stamp of the run they were checked against. Without any forgetting, a run
// created again under a deleted run's id starts from nothing, and a batch of the deleted run
// seen after its deletion writes nothing back, neither before nor after the new run exists.
TEST(SummaryTap, StampedBatchesNeverMixADeletedRunWithTheNextOfItsId) {
    auto storage = std::make_shared<MemoryStorage>();
    ASSERT_TRUE(storage->upsert_run(running_run("r", {{"metric_directions", {{"loss", "max"}}}})));
    // The stamp storage gave the first run "r".
    const std::int64_t alices = storage->get_run("r").value()->stamp;
    SummaryTap tap(storage);
    // Builds a one-envelope batch for "r" carrying the given run stamp.
    auto stamped = [](std::int64_t stamp, std::int64_t step, double value) {
        Envelope envelope = metric("r", step, {{"loss", value}});
        envelope.run_stamp = stamp;
        return EnvelopeBatch{envelope};
    };
    ASSERT_TRUE(feed(tap, stamped(alices, 1, 100)));
    // Maximized by config: 100 then -100 keeps best 100.
    ASSERT_TRUE(feed(tap, stamped(alices, 2, -100)));

    ASSERT_TRUE(storage->delete_run("r"));
    ASSERT_TRUE(feed(tap, stamped(alices, 3, 500)));  // checked before the deletion, seen after it
    // delete_run removed the run's rows, and the stale-stamped batch wrote nothing back.
    EXPECT_TRUE(storage->summaries().empty());

    ASSERT_TRUE(storage->upsert_run(running_run("r", JsonValue::object())));  // Bob's: loss goes by its name
    const std::int64_t bobs = storage->get_run("r").value()->stamp;
    // A batch with the old stamp is still dropped once a new run holds the id.
    ASSERT_TRUE(feed(tap, stamped(alices, 4, 700)));
    EXPECT_TRUE(storage->summaries().empty());
    ASSERT_TRUE(feed(tap, stamped(bobs, 1, 2)));
    ASSERT_TRUE(feed(tap, stamped(bobs, 2, 3)));
    // The new run starts bare and minimizes by name: 2 then 3 gives best 2 at step 1 and maximum
    // 3, with nothing from the deleted run.
    EXPECT_EQ(storage->summaries(), (std::vector<SummaryRow>{summary("r", "loss", "", 3, 2, 1, 2, 3)}));
}

// Deleting runs is told from request threads while the writer feeds batches.
TEST(SummaryTap, ForgettingRacesSafelyWithBatches) {
    auto storage = std::make_shared<MemoryStorage>();
    SummaryTap tap(storage);
    // Both threads wait on the latch so that forgetting begins while batches are being fed.
    std::latch start(2);
    std::thread forgetter([&] {
        start.arrive_and_wait();
        for (int i = 0; i < 500; ++i) {
            // Alternates between "a" and "gone", and every 50th iteration also forgets all runs;
            // "b" is only ever forgotten as part of forget_all_runs.
            tap.forget_run(i % 2 ? "a" : "gone");
            if (i % 50 == 0) tap.forget_all_runs();
        }
    });
    start.arrive_and_wait();
    // Every batch logs "a" falling as 1/step and "b" rising as step.
    for (int step = 1; step <= 200; ++step) {
        ASSERT_TRUE(feed(tap, {metric("a", step, {{"loss", 1.0 / step}}), metric("b", step, {{"loss", 1.0 * step}})}));
    }
    // The forgetter is joined before the final check so that no forgetting overlaps it.
    forgetter.join();
    // "b" was only ever forgotten wholesale and reseeded from storage, so nothing of it was lost.
    feed_series(tap, "b", "loss", {{201, 0.5}});
    // "b" logged 1 through 200, so its maximum is 200, and the new 0.5 becomes both best and
    // minimum at step 201.
    EXPECT_EQ(storage->summaries()[1], summary("b", "loss", "", 0.5, 0.5, 201, 0.5, 200));
}

}  // namespace
}  // namespace vondrik
