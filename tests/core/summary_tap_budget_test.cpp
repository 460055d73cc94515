// The summary tap within its budget: whatever it drops and reads back, the summaries stored are
// those of a tap that holds everything.

#include "core/ingest/writer.hpp"
#include "core/taps/summary_tap.hpp"
#include "tests/core/allocation_tally.hpp"
#include "tests/support/envelopes.hpp"
#include "tests/support/memory_storage.hpp"
#include "tests/support/run_records.hpp"
#include "tests/support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <tuple>
#include <random>
#include <utility>

namespace vondrik {
namespace {

using testing::MemoryStorage;
using testing::metric;

// The budget that holds everything: runs with it are the reference every bounded run is compared
// against, and stored_by skips its held_bytes check for it.
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// A backend's write session whose next commit can be made to fail, as a failing disk would fail
// it, for good: the writer does not write it again.
class FailingCommits final : public WriteSession {
public:
    // Wraps the backend's own session; every call but commit_group is passed straight to it.
    explicit FailingCommits(std::unique_ptr<WriteSession> inner) : inner_(std::move(inner)) {}
    void fail_next_commit() { fail_ = true; }

    StorageResult<bool> begin_group() override { return inner_->begin_group(); }
    bool group_intact() const override { return inner_->group_intact(); }
    StorageResult<void> commit_group() override {
        // std::exchange clears the flag as it reads it, so exactly one commit fails and the next
        // is passed on; the inner session is not asked to commit the failed group.
        if (std::exchange(fail_, false)) return storage_failure(StorageError::database("disk I/O error"));
        return inner_->commit_group();
    }
    void rollback_group() override { inner_->rollback_group(); }
    std::size_t max_group_batches() const override { return inner_->max_group_batches(); }

private:
    std::unique_ptr<WriteSession> inner_;
    // Set by fail_next_commit, cleared by the first commit_group that follows.
    bool fail_ = false;
};

// A storage, a tap with its budget, and the writer that feeds the tap as the server's does.
class World {
public:
    World(StorageHandle storage, std::size_t budget) : storage_(std::move(storage)) {
        // The tap is shared: the writer gets it wrapped in a SharedTap, so World can still reach
        // it through tap_ for forget_run and held_bytes.
        tap_ = std::make_shared<SummaryTap>(storage_, budget);
        TapList taps;
        taps.push_back(std::make_unique<SharedTap>(tap_));
        writer_ = std::make_unique<IngestionWriter>(storage_, std::move(taps));
        // The session is opened once and kept for every write; where opening it does not succeed,
        // a plain WriteSession is wrapped so FailingCommits still has something to forward to.
        auto session = storage_->open_write_session();
        session_ = std::make_unique<FailingCommits>(session ? std::move(*session) : std::make_unique<WriteSession>());
    }
    ~World() {
        // Reset by hand so the writer goes before the session; member order alone would destroy
        // session_ first, since it is declared last.
        writer_.reset();
        session_.reset();
    }

    const Storage& storage() const { return *storage_; }
    SummaryTap& tap() { return *tap_; }

    // Stores the run as running with the given config and owner, through storage directly rather
    // than through the writer.
    void create(const std::string& run_id, JsonValue config, std::int64_t owner = 1) {
        RunMeta run = testing::running_run(run_id, std::move(config));
        run.owner_id = owner;
        ASSERT_TRUE(storage_->upsert_run(run));
    }
    // Deletes the run from storage; with forget the tap is told as well, and without it the tap is
    // not told, which the "never told" scenario relies on.
    void remove(const std::string& run_id, bool forget) {
        ASSERT_TRUE(storage_->delete_run(run_id));
        if (forget) tap_->forget_run(run_id);
    }
    std::optional<std::int64_t> stamp(const std::string& run_id) const {
        // Empty both when the read fails and when no run has the id.
        auto run = storage_->get_run(run_id);
        return run && *run ? std::optional((*run)->stamp) : std::nullopt;
    }
    // The envelope as the ingest route checks it now: stamped with its run, or marked as checked
    // by `writer` while no run has the id.
    Envelope checked(Envelope envelope, std::int64_t writer = 1) const {
        envelope.run_stamp = stamp(envelope.run_id);
        // Only an envelope left without a stamp is marked, with writer as the id recorded for the
        // check.
        if (!envelope.run_stamp) envelope.checked_without_run = RunWriter{writer, false};
        return envelope;
    }
    // Batches taken from the queue together.
    void write(std::vector<EnvelopeBatch> group) { writer_->process_group(group, *session_); }
    // Where the backend groups writes, the next group's commit fails; elsewhere its next summary
    // write does.
    void fail_next_commit(MemoryStorage* memory) {
        if (memory != nullptr) {
            // A null memory means a real backend, whose failure is put at the commit of the
            // writer's session instead.
            memory->fail("upsert_summary", StorageError::database("disk I/O error"), 1);
        } else {
            session_->fail_next_commit();
        }
    }

    // Reads the stored summaries of every listed run and of the two ids that may have no run, as
    // sorted text, so two Worlds compare as plain string vectors.
    std::vector<std::string> summaries() const { return summary_texts(storage_->get_summary(ids()).value()); }

    // The summaries of the points stored, each series taken in step order from its first point,
    // its direction the one `directions` gives its key, or its name.
    std::vector<std::string> summaries_of_points(const std::map<std::string, MetricDirection>& directions) const {
        std::vector<SummaryRow> rows;
        for (const std::string& id : ids()) {
            // The memory store and SQLite answer for an id without run too.
            auto points = storage_->query_metrics({.run_id = id});
            if (!points) continue;  // the file store has no such run
            // A stable sort by step keeps points of one step in the order storage returned them,
            // so the last of them is the one taken as last.
            std::ranges::stable_sort(*points, {}, &MetricRow::step);
            std::map<std::pair<std::string, std::string>, SummaryAccumulator> series;
            for (const MetricRow& p : *points) {
                // Series are keyed by key and context; try_emplace tells whether this point opens
                // its series.
                auto [it, first] = series.try_emplace({p.key, p.context});
                SummaryAccumulator& acc = it->second;
                if (first) {
                    const auto listed = directions.find(p.key);
                    const auto direction = listed != directions.end() ? listed->second : infer_direction(p.key);
                    // A first point seeds every value field with its value and best_step with its
                    // step, so the updates below leave them as they are for that point.
                    acc = {p.value, p.value, p.value, p.value, p.step, direction};
                }
                acc.last = p.value;
                // fmin and fmax return the other operand when one is NaN, so a NaN never becomes
                // min or max; a NaN first point stays in them only until a number arrives.
                acc.min = std::fmin(acc.min, p.value);
                acc.max = std::fmax(acc.max, p.value);
                // Strict comparisons: an equal later value keeps the earlier best step, and a NaN
                // never compares better. Under minimize, values 5, 1, 3 at steps 1, 2, 3 give best
                // 1 at step 2. A NaN first point stays best, since no value compares better than
                // it.
                const bool better = acc.direction == MetricDirection::Maximize ? p.value > acc.best : p.value < acc.best;
                if (better) std::tie(acc.best, acc.best_step) = std::pair(p.value, p.step);
            }
            for (const auto& [name, acc] : series)
                rows.push_back({id, name.first, name.second, acc.last, acc.best, acc.best_step, acc.min, acc.max});
        }
        return summary_texts(rows);
    }

private:
    std::vector<std::string> ids() const {
        // Listed runs without a limit, then ghost and late where they are not listed, so rows
        // logged to ids without run are read too.
        std::vector<std::string> ids;
        const auto runs = storage_->list_runs({.limit = kNoLimit}).value();
        for (const RunMeta& run : runs) ids.push_back(run.run_id);
        for (const std::string id : {"ghost", "late"}) {
            if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
        }
        return ids;
    }
    // As text, sorted; storage keeps a NaN as no value.
    static std::vector<std::string> summary_texts(const std::vector<SummaryRow>& rows) {
        std::vector<std::string> texts;
        for (const SummaryRow& r : rows) {
            auto number = [](const auto& v) {
                // v && *v == *v is false both for an empty optional and for NaN, so both print as
                // a dash.
                return v && *v == *v ? fmt::format("{}", *v) : std::string("-");
            };
            texts.push_back(fmt::format("{} {}@{}: last {} best {} at {} min {} max {}", r.run_id, r.key, r.context,
                                        number(r.last), number(r.best), number(r.best_step), number(r.min_val),
                                        number(r.max_val)));
        }
        // Sorted so the comparison does not depend on the order storage returns rows in.
        std::ranges::sort(texts);
        return texts;
    }

    StorageHandle storage_;
    std::shared_ptr<SummaryTap> tap_;
    std::unique_ptr<IngestionWriter> writer_;
    std::unique_ptr<FailingCommits> session_;
};

// A value that moves about, with ties and an occasional NaN.
double wobble(int i) {
    // Every 17th value, from i = 5 on, is NaN.
    if (i % 17 == 5) return std::nan("");
    // Otherwise (i * 37) mod 11 minus 4, from -4 to 6, plus a half where i is a multiple of 3: i =
    // 3 gives 111 mod 11 = 1, so -3 + 0.5 = -2.5, and i = 1 gives 37 mod 11 = 4, so 0.
    return static_cast<double>((i * 37) % 11) - 4.0 + (i % 3 == 0 ? 0.5 : 0.0);
}

using Scenario = std::function<void(World&)>;

// A named scenario, run once per budget against a fresh World.
struct Case {
    const char* name;
    Scenario scenario;
    // It logs to ids that name no run, which the file store refuses: a tap holding everything
    // keeps what storage refused for good, one within its budget reads back what storage holds.
    bool runless = false;
};

std::vector<Case> scenarios() {
    const std::vector<std::string> names = {"loss", "val_acc", "train/loss", "eval/acc", "lr", "eval/f1"};
    return {
        {"series dropped and logged again, one batch per point",
         [names](World& w) {
             w.create("r", JsonValue::object());
             for (int i = 0; i < 60; ++i) {
                 // (i * 5) mod 6 runs through all six names in the order 0, 5, 4, 3, 2, 1, so each
                 // series gets a point every sixth batch and a small budget must drop and read it
                 // back in between.
                 const std::string& name = names[(i * 5) % names.size()];
                 // Each write is a group of one batch holding one envelope.
                 w.write({{w.checked(metric("r", i, {{name, wobble(i)}}))}});
             }
         }},
        {"groups of batches touching series several times",
         [names](World& w) {
             w.create("r", JsonValue::object());
             w.create("q", JsonValue::object());
             for (int g = 0; g < 15; ++g) {
                 std::vector<EnvelopeBatch> group;
                 // A group holds 1 to 3 batches as g mod 3 goes 0, 1, 2.
                 for (int b = 0; b <= g % 3; ++b) {
                     EnvelopeBatch batch;
                     for (int e = 0; e < 4; ++e) {
                         // Where i mod 3 is zero the envelope goes to q, otherwise to r; each
                         // envelope sets two adjacent names, so one series is touched several
                         // times in a group.
                         const int i = g * 31 + b * 7 + e;
                         batch.push_back(w.checked(metric(i % 3 ? "r" : "q", i, {{names[i % names.size()], wobble(i)},
                                                                             {names[(i + 1) % names.size()], wobble(i + 3)}})));
                     }
                     group.push_back(std::move(batch));
                 }
                 w.write(std::move(group));
             }
         }},
        {"directions from the config and from the name",
         [](World& w) {
             // Directions listed in several spellings, a word in either case, a number and the
             // long form; keys not listed, such as score, go by their name.
             w.create("r", {{"metric_directions", {{"loss", "max"}, {"acc", "MIN"}, {"f1", 1}, {"err", "maximize"}}}});
             const std::vector<std::string> keys = {"loss", "acc", "f1", "err", "score", "eval/loss", "eval/acc"};
             for (int i = 0; i < 50; ++i) {
                 w.write({{w.checked(metric("r", i, {{keys[i % keys.size()], wobble(i)},
                                                     {keys[(i * 3 + 1) % keys.size()], wobble(i + 1)}}))}});
             }
         }},
        {"unchecked batches, as a tracker writes them, also to an id without run",
         [names](World& w) {
             w.create("r", {{"metric_directions", {{"loss", "max"}}}});
             for (int i = 0; i < 40; ++i) {
                 // Written without checked, these carry no stamp and no checked mark; where i is a
                 // multiple of 4 they go to ghost, which never has a run.
                 w.write({{metric(i % 4 ? "r" : "ghost", i, {{names[i % names.size()], wobble(i)}})}});
             }
         },
         true},
        {"runs recreated under their id, told to the tap",
         [](World& w) {
             w.create("r", {{"metric_directions", {{"loss", "max"}}}});
             for (int i = 0; i < 10; ++i) w.write({{w.checked(metric("r", i, {{"loss", wobble(i)}, {"acc", wobble(i + 2)}}))}});
             // Checked while the first r exists, so it carries that run's stamp.
             const Envelope late = w.checked(metric("r", 99, {{"loss", 50.0}}));
             w.remove("r", true);
             // The same envelope goes in once while no run has the id and once after r is
             // recreated, both times with the first run's stamp.
             w.write({{late}});
             w.create("r", JsonValue::object());
             w.write({{late}});
             for (int i = 0; i < 10; ++i) w.write({{w.checked(metric("r", i, {{"loss", wobble(i + 5)}, {"acc", wobble(i)}}))}});
         }},
        {"runs recreated under their id, never told",
         [](World& w) {
             w.create("r", {{"metric_directions", {{"acc", "min"}}}});
             for (int i = 0; i < 10; ++i) w.write({{w.checked(metric("r", i, {{"loss", wobble(i)}, {"acc", wobble(i + 2)}}))}});
             const Envelope late = w.checked(metric("r", 99, {{"acc", -50.0}}));
             // The tap is not told of the delete, and the old-stamped envelope follows as a second
             // batch in every group after the recreation.
             w.remove("r", false);
             w.create("r", JsonValue::object());
             for (int i = 0; i < 10; ++i) {
                 w.write({{w.checked(metric("r", i, {{"loss", wobble(i + 5)}, {"acc", wobble(i)}}))}, {late}});
             }
         }},
        {"rows checked before their run existed, then stamped ones",
         [](World& w) {
             // late has no run yet, so checked marks these envelopes as checked without run.
             for (int i = 0; i < 6; ++i) w.write({{w.checked(metric("late", i, {{"loss", wobble(i)}, {"acc", wobble(i + 1)}}))}});
             // Kept as it is and written again after the run exists, in every later group.
             const Envelope unstamped = w.checked(metric("late", 50, {{"loss", -9.0}, {"eval/acc", 9.0}}));
             w.create("late", {{"metric_directions", {{"loss", "min"}}}});
             // The run's first stamped batch also holds rows checked before it existed.
             w.write({{unstamped, w.checked(metric("late", 51, {{"loss", 1.0}, {"acc", 2.0}}))}});
             for (int i = 0; i < 12; ++i) {
                 w.write({{w.checked(metric("late", 60 + i, {{"loss", wobble(i + 3)}})), unstamped}});
             }
         },
         true},
    };
}

// A long run of batches drawn at random over runs, series, stamps, groups and deletions.
void random_batches(World& w, bool runless, int steps = 300) {
    // A fixed seed makes the bounded and the unbounded run of stored_by see the same draws.
    std::mt19937 random(20261216);
    const std::vector<std::string> runs = {"a", "b", "late"};
    const std::vector<std::string> names = {"loss", "acc", "eval/loss", "eval/acc", "f1", "train/f1"};
    w.create("a", {{"metric_directions", {{"loss", "max"}, {"f1", "min"}}}});
    w.create("b", JsonValue::object());
    // With runless, late is created only at two fifths of the steps, so earlier rows go to an id
    // without run.
    if (!runless) w.create("late", JsonValue::object());
    std::vector<Envelope> held_back;  // checked earlier, seen later
    for (int step = 0; step < steps; ++step) {
        if (step == steps * 2 / 5 && runless) w.create("late", JsonValue::object());
        // Once in each third of the steps, b is deleted and recreated with a new direction for
        // acc; whether the tap is told follows the parity of the step.
        if (step % (steps / 3) == steps / 3 - 1) {
            w.remove("b", step % 2 == 0);
            w.create("b", {{"metric_directions", {{"acc", "min"}}}});
        }
        // Each group holds 1 to 3 batches, each batch 1 to 3 envelopes, and each envelope 1 to 3
        // drawn names.
        std::vector<EnvelopeBatch> group(1 + random() % 3);
        for (EnvelopeBatch& batch : group) {
            for (std::size_t e = 1 + random() % 3; e > 0; --e) {
                const std::string& run = runs[random() % runs.size()];
                EnvelopePayload payload;
                for (std::size_t n = 1 + random() % 3; n > 0; --n)
                    payload.emplace(names[random() % names.size()], wobble(static_cast<int>(random() % 1000)));
                Envelope envelope = w.checked(metric(run, step, std::move(payload)));
                // About one envelope in nine is held back for a later batch, by when its run may
                // have been deleted or created.
                if (random() % 9 == 0) {
                    held_back.push_back(std::move(envelope));
                } else {
                    batch.push_back(std::move(envelope));
                }
            }
            // Held-back envelopes come back newest first, in about one batch in five; any still
            // held at the end are never written.
            if (!held_back.empty() && random() % 5 == 0) {
                batch.push_back(std::move(held_back.back()));
                held_back.pop_back();
            }
        }
        w.write(std::move(group));
    }
}

std::vector<std::string> stored_by(const std::function<StorageHandle()>& open, std::size_t budget, const Scenario& scenario) {
    // A fresh World over newly opened storage; its summaries are read before it is destroyed on
    // return.
    World world(open(), budget);
    scenario(world);
    if (budget != kUnbounded) {
        // A bounded tap must end within its budget.
        EXPECT_LE(world.tap().held_bytes(), budget);
    }
    return world.summaries();
}

// Budgets that hold nothing between two batches, a few series, and everything.
const std::size_t kSmallBudgets[] = {1, 2'000};

TEST(SummaryTapBudget, StoresWhatAnUnboundedTapStores) {
    // A fresh memory store per call, so the bounded and the unbounded run both start empty.
    auto memory = [] { return StorageHandle(std::make_shared<MemoryStorage>()); };
    auto cases = scenarios();
    // Runless, as late gets its run only partway through.
    cases.push_back({"random batches, groups and deletions", [](World& w) { random_batches(w, true); }, true});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto unbounded = stored_by(memory, kUnbounded, c.scenario);
        // Guards against a scenario that stores nothing, which every budget would match.
        ASSERT_FALSE(unbounded.empty());
        for (std::size_t budget : kSmallBudgets) {
            EXPECT_EQ(stored_by(memory, budget, c.scenario), unbounded) << "budget " << budget;
        }
    }
}

// The same through real groups: SQLite writes a group's summaries only when it commits, and the
// file store's group holds its files until then. Fewer batches: every group is a commit.
TEST(SummaryTapBudget, StoresWhatAnUnboundedTapStoresThroughStorageGroups) {
    const std::function<StorageHandle()> sqlite = [] {
        // Each call opens a fresh temp directory, so every stored_by run gets its own database.
        return new_sqlite_storage((testing::fresh_temp_dir() / "db.sqlite").string()).value();
    };
    const std::function<StorageHandle()> files = [] { return new_file_storage(testing::fresh_temp_dir() / "data").value(); };
    const std::vector<std::pair<std::string, std::function<StorageHandle()>>> stores = {{"sqlite", sqlite},
                                                                                       {"file store", files}};
    for (const auto& [store, open] : stores) {
        for (const bool runless : {true, false}) {
            // The file store refuses rows of ids without run (see Case::runless).
            if (store == "file store" && runless) continue;
            SCOPED_TRACE(store + (runless ? ": random batches, also before their run exists" : ": random batches"));
            // 45 steps on SQLite and 20 on the file store, each group a commit of its own.
            const Scenario scenario = [runless, store](World& w) { random_batches(w, runless, store == "sqlite" ? 45 : 20); };
            const auto unbounded = stored_by(open, kUnbounded, scenario);
            ASSERT_FALSE(unbounded.empty());
            // Only the budget of 1 is tried against the unbounded run here.
            EXPECT_EQ(stored_by(open, 1, scenario), unbounded);
        }
    }
}

// Names longer than a string keeps inline on common implementations, so each series' name is a
// heap allocation the tally can see.
std::string long_name(int i) { return "a-series-name-too-long-to-fit-inside-its-string-" + std::to_string(i); }

// Many series past the budget: what the tap counts stays within it after every batch, the count
// is what the allocator hands out for them, and a dropped series logged again is read back alone.
TEST(SummaryTapBudget, HoldsWithinItsBudgetAndCountsWhatItHolds) {
    auto storage = std::make_shared<MemoryStorage>();
    constexpr std::size_t kBudget = 64 * 1024;
    {
        // Scoped so this tap is destroyed before the unbounded tap and its tally below.
        SummaryTap tap(storage, kBudget);
        for (int b = 0; b < 40; ++b) {
            EnvelopeBatch batch;
            // 40 batches of 50 new series each, 2000 in all over seven runs; every series gets
            // exactly one point.
            for (int i = 0; i < 50; ++i) batch.push_back(metric("run-" + std::to_string(b % 7), b, {{long_name(b * 50 + i), 1.0 * i}}));
            ASSERT_TRUE(tap.on_batch(ConvertedBatch(batch)));
            tap.settle();
            EXPECT_LE(tap.held_bytes(), kBudget) << b;
        }
        // More than one batch's worth of series is held but fewer than all 2000, so the tap both
        // keeps and drops.
        EXPECT_GT(tap.held_series(), 50u);
        EXPECT_LT(tap.held_series(), 2000u);

        // The first series went long ago: it is read for alone, and continues from what is stored.
        const std::size_t asked = storage->series_asked();
        ASSERT_TRUE(tap.on_batch(ConvertedBatch({metric("run-0", 99, {{long_name(0), -1.0}})})));
        tap.settle();
        // Exactly one read for the single series, not one for its run's other series.
        EXPECT_EQ(storage->series_asked(), asked + 1);
        const auto rows = storage->summaries();
        const auto row = std::ranges::find(rows, long_name(0), &SummaryRow::key);
        ASSERT_NE(row, rows.end());
        // The series had 0 at step 0 and now -1 at step 99: last and best -1 at step 99, its name
        // giving min, min -1 and max 0.
        EXPECT_EQ(*row, (SummaryRow{"run-0", long_name(0), "", -1.0, -1.0, 99, -1.0, 0.0, std::nullopt, "min"}));
    }

    // What an unbounded tap counts is what it frees when it goes.
    auto tap = std::make_unique<SummaryTap>(storage, kUnbounded);
    // The tally starts after the tap exists, so what reset frees is only what the batches made the
    // tap keep.
    testing::AllocationTally tally;
    for (int b = 0; b < 40; ++b) {
        EnvelopeBatch batch;
        for (int i = 0; i < 50; ++i) batch.push_back(metric("other-run-" + std::to_string(b % 7), b, {{long_name(b * 50 + i), 1.0}}));
        ASSERT_TRUE(tap->on_batch(ConvertedBatch(batch)));
        tap->settle();
    }
    const auto counted = static_cast<double>(tap->held_bytes());
    const std::int64_t before = tally.held();
    tap.reset();
    const auto freed = static_cast<double>(before - tally.held());
    // The count must lie within 20 percent of the bytes freed: 100 KB freed allows between 80 and
    // 120 KB counted.
    EXPECT_GT(counted, 0.8 * freed);
    EXPECT_LT(counted, 1.2 * freed);
}

// A run's directions are read for the keys of its new series, never as a whole: a run listing
// 120,000 of them costs the tap what it holds for its few series.
TEST(SummaryTapBudget, ReadsOnlyTheDirectionsOfNewSeries) {
    auto storage = std::make_shared<MemoryStorage>();
    RunMeta run;
    run.run_id = "wide";
    run.project = "p";
    run.state = "running";
    run.env = JsonValue::object();
    JsonValue directions = JsonValue::object();
    // Odd indices maximize and even ones minimize, so m1 and m3 are max and m2 is min.
    for (int i = 0; i < 120'000; ++i) directions["m" + std::to_string(i)] = i % 2 ? "max" : "min";
    run.config["metric_directions"] = std::move(directions);
    ASSERT_TRUE(storage->upsert_run(run));

    // Constructed without a budget argument.
    SummaryTap tap(storage);
    std::int64_t peak = 0;
    {
        // The tally covers only the two batches and settle, so its peak bounds what reading the
        // directions costs.
        testing::AllocationTally tally;
        ASSERT_TRUE(tap.on_batch(ConvertedBatch({metric("wide", 1, {{"m1", 2.0}, {"m2", 2.0}, {"loss", 2.0}})})));
        // m3 first appears here, so its direction is read in this batch, alone.
        ASSERT_TRUE(tap.on_batch(ConvertedBatch({metric("wide", 2, {{"m1", 1.0}, {"m2", 1.0}, {"loss", 1.0}, {"m3", 5.0}})})));
        tap.settle();
        peak = tally.peak();
    }
    EXPECT_EQ(storage->direction_keys_asked(), 4u);  // m1, m2 and loss, then m3 alone
    EXPECT_LT(peak, 64 * 1024);
    EXPECT_LT(tap.held_bytes(), 4 * 1024u);
    // m1 and m3 are listed to maximize, m2 to minimize, loss goes by its name.
    EXPECT_EQ(storage->summaries(), (std::vector<SummaryRow>{
                                        SummaryRow{"wide", "loss", "", 1.0, 1.0, 2, 1.0, 2.0, std::nullopt, "min"},
                                        SummaryRow{"wide", "m1", "", 1.0, 2.0, 1, 1.0, 2.0, std::nullopt, "max"},
                                        SummaryRow{"wide", "m2", "", 1.0, 1.0, 2, 1.0, 2.0, std::nullopt, "min"},
                                        SummaryRow{"wide", "m3", "", 5.0, 5.0, 2, 5.0, 5.0, std::nullopt, "max"},
                                    }));
}

// Two processes writing one store, as the server and a training script's tracker do (or two
// scripts): each its own storage handle, tap and writer, and each may be restarted.
class Processes {
public:
    Processes(std::function<StorageHandle()> open, std::size_t budget, MemoryStorage* memory)
        : open_(std::move(open)), budget_(budget), memory_(memory) {
        // Both processes are opened at once, each a World over its own storage handle from open.
        restart(0);
        restart(1);
    }
    World& operator[](int i) { return *worlds_[i]; }
    void restart(int i) {
        // The old World goes first, so its writer, tap and session are gone before the new one
        // opens the store.
        worlds_[i].reset();
        worlds_[i] = std::make_unique<World>(open_(), budget_);
    }
    // memory_ is null for the real backends, so World fails their commit instead.
    void fail_next_commit(int i) { worlds_[i]->fail_next_commit(memory_); }

private:
    std::function<StorageHandle()> open_;
    std::size_t budget_;
    MemoryStorage* memory_;
    std::unique_ptr<World> worlds_[2];
};

struct PointsCase {
    const char* name;
    // Given both processes, each scenario writes through one or the other.
    std::function<void(Processes&)> scenario;
    // The direction each key's series began with, where its name does not tell it.
    std::map<std::string, MetricDirection> directions;
};

constexpr auto kMin = MetricDirection::Minimize;
constexpr auto kMax = MetricDirection::Maximize;

std::vector<PointsCase> points_cases() {
    const double nan = std::nan("");
    return {
        {"the server and a tracker log one run in turn, with NaN and equal values",
         [nan](Processes& p) {
             p[0].create("r", {{"metric_directions", {{"loss", "min"}}}});
             const std::vector<std::pair<double, double>> values = {{5.0, 0.5}, {1.0, nan}, {3.0, 0.9},
                                                                    {4.0, 0.9}, {2.0, 0.7}, {nan, 0.95}};
             for (int step = 1; step <= 6; ++step) {
                 // Odd steps go through the server, checked and stamped; even ones through the
                 // tracker, unchecked.
                 const auto [loss, acc] = values[static_cast<std::size_t>(step - 1)];
                 const Envelope e = metric("r", step, {{"loss", loss}, {"acc", acc}});
                 if (step % 2 == 1) {
                     p[0].write({{p[0].checked(e)}});
                 } else {
                     p[1].write({{e}});
                 }
                 // The tracker is restarted after step 4, so step 6 comes from a new tap that has
                 // seen nothing.
                 if (step == 4) p.restart(1);
             }
         },
         {{"loss", kMin}}},
        {"two trackers, one of which starts the series without reading it",
         [](Processes& p) {
             p[0].create("r", JsonValue::object());
             p[1].write({{metric("r", 0, {{"acc", 0.1}})}});  // the run has no summary yet
             p[0].write({{metric("r", 1, {{"loss", 3.0}, {"acc", 0.4}})}});
             p[1].write({{metric("r", 2, {{"loss", 7.0}, {"acc", 0.2}})}});
             // Two envelopes of step 3 in one batch, each with one key.
             p[0].write({{metric("r", 3, {{"loss", 1.0}}), metric("r", 3, {{"acc", 0.3}})}});
             // A group of two batches from the second tracker.
             p[1].write({{metric("r", 4, {{"loss", 1.0}, {"acc", 0.4}})}, {metric("r", 5, {{"loss", 2.0}})}});
         }},
        {"rows checked before their run exists, then the run's own",
         [](Processes& p) {
             // Checked while late has no run, so marked as checked without run.
             p[0].write({{p[0].checked(metric("late", 1, {{"loss", 5.0}, {"acc", 0.9}}))}});
             p[0].create("late", JsonValue::object());
             p[0].write({{p[0].checked(metric("late", 2, {{"loss", 3.0}, {"acc", 0.5}}))}});
             // The tracker's unchecked point lands between the server's stamped ones.
             p[1].write({{metric("late", 3, {{"loss", 4.0}})}});
             p[0].write({{p[0].checked(metric("late", 4, {{"loss", 3.5}, {"acc", 0.6}}))}});
         }},
        {"a config posted again with another direction, and restarts",
         [](Processes& p) {
             p[0].create("r", {{"metric_directions", {{"loss", "max"}}}});
             p[0].write({{p[0].checked(metric("r", 1, {{"loss", 1.0}}))}});
             p[0].write({{p[0].checked(metric("r", 2, {{"loss", 5.0}}))}});
             // The config is posted again with loss as min; the expected summary still goes by
             // max, the direction the series began with.
             p[0].create("r", {{"metric_directions", {{"loss", "min"}}}});
             p[0].write({{p[0].checked(metric("r", 3, {{"loss", 3.0}}))}});
             // The restarted process gets a new tap that starts empty.
             p.restart(0);
             p[0].write({{p[0].checked(metric("r", 4, {{"loss", 0.5}}))}});
             p[1].write({{metric("r", 5, {{"loss", 0.2}})}});
             p[0].write({{p[0].checked(metric("r", 6, {{"loss", 7.0}}))}});
         },
         {{"loss", kMax}}},
        {"a run deleted and created again starts afresh",
         [](Processes& p) {
             p[0].create("r", {{"metric_directions", {{"loss", "max"}}}});
             p[0].write({{p[0].checked(metric("r", 1, {{"loss", 1.0}}))}, {p[0].checked(metric("r", 2, {{"loss", 5.0}}))}});
             p[1].write({{metric("r", 3, {{"loss", 9.0}})}});
             // Deleted with the tap told, then recreated with min, which the expected summary uses
             // since the series starts afresh.
             p[0].remove("r", true);
             p[0].create("r", {{"metric_directions", {{"loss", "min"}}}});
             p.restart(1);  // the new run's script
             p[0].write({{p[0].checked(metric("r", 4, {{"loss", 3.0}}))}});
             p[1].write({{metric("r", 5, {{"loss", 4.0}})}});
             p[0].write({{p[0].checked(metric("r", 6, {{"loss", 2.0}}))}});
         },
         {{"loss", kMin}}},
        {"a summary write lost once",
         [](Processes& p) {
             p[0].create("r", JsonValue::object());
             p[0].write({{p[0].checked(metric("r", 1, {{"loss", 1.0}, {"acc", 0.9}}))}});
             // Process 0's next commit, or on the memory store its next summary write, fails; the
             // writes after it must still end at the summary of all stored points.
             p.fail_next_commit(0);
             p[0].write({{p[0].checked(metric("r", 2, {{"loss", 0.5}, {"acc", 0.95}}))}});
             // A batch with only a new key, eval, before loss and acc are written again.
             p[0].write({{p[0].checked(metric("r", 3, {{"eval", 1.0}}))}});
             p[0].write({{p[0].checked(metric("r", 4, {{"loss", 2.0}, {"acc", 0.1}}))}});
         }},
    };
}

// Whoever wrote them, whatever the taps dropped, read back or never saw: every stored summary is
// that of the points stored.
TEST(SummaryTapBudget, SummariesAreThoseOfThePointsStored) {
    struct Store {
        std::string name;
        // Makes an opener and, for the memory store only, the store itself so failures can be
        // injected into it.
        std::function<std::pair<std::function<StorageHandle()>, std::shared_ptr<MemoryStorage>>()> make;
    };
    const std::vector<Store> stores = {
        {"memory",
         [] {
             auto memory = std::make_shared<MemoryStorage>();
             // Every opener hands out the same memory store, so the two processes share it as they
             // share a database file or a directory.
             return std::pair(std::function<StorageHandle()>([memory] { return StorageHandle(memory); }), memory);
         }},
        {"sqlite",
         [] {
             const auto file = (testing::fresh_temp_dir() / "db.sqlite").string();
             return std::pair(std::function<StorageHandle()>([file] { return new_sqlite_storage(file).value(); }),
                              std::shared_ptr<MemoryStorage>());
         }},
        {"file store",
         [] {
             const auto dir = testing::fresh_temp_dir() / "data";
             return std::pair(std::function<StorageHandle()>([dir] { return new_file_storage(dir).value(); }),
                              std::shared_ptr<MemoryStorage>());
         }},
    };
    for (const PointsCase& c : points_cases()) {
        for (const Store& store : stores) {
            for (const std::size_t budget : {kUnbounded, std::size_t{1}}) {
                SCOPED_TRACE(fmt::format("{}; {}; budget {}", c.name, store.name, budget == kUnbounded ? "none" : "1"));
                // A fresh store for each case, store and budget.
                const auto [open, memory] = store.make();
                Processes processes(open, budget, memory.get());
                c.scenario(processes);
                // Read through process 0; both processes open the same store.
                const auto stored = processes[0].summaries();
                EXPECT_FALSE(stored.empty());
                // Compared with summaries recomputed from the stored points under the case's
                // listed directions.
                EXPECT_EQ(stored, processes[0].summaries_of_points(c.directions));
            }
        }
    }
}

}  // namespace
}  // namespace vondrik
