#include "core/ingest/writer.hpp"

#include "core/log/logger.hpp"
#include "core/storage/sqlite/connection.hpp"
#include "core/taps/sse_tap.hpp"
#include "core/taps/summary_tap.hpp"
#include "tests/core/file_store_fixture.hpp"
#include "tests/core/sqlite_test_fixture.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/envelopes.hpp"
#include "tests/support/log_pipe.hpp"
#include "tests/support/memory_storage.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <sstream>
#include <thread>

namespace vondrik {
namespace {

namespace fs = std::filesystem;
using testing::MemoryStorage;

Envelope stamped_metric(std::string run_id, std::int64_t step, EnvelopePayload payload) {
    return testing::metric(std::move(run_id), step, std::move(payload), 100.0 + static_cast<double>(step));
}

Envelope histogram(std::string run_id, std::int64_t step, std::string name) {
    return Envelope{"histogram", std::move(run_id), step, 1.0, "",
                    {{std::move(name), nullptr}, {"bucket_limits", {1.0, 2.0}}, {"bucket_counts", {1, 3}}, {"num", 4}}};
}

// Writes log events to a file in a temporary directory and hands back their lines without the
// leading time stamp (the file form keeps the target).
class CapturedFileLog {
public:
    CapturedFileLog() {
        char tmpl[] = "/tmp/vondrik-writer-log-XXXXXX";
        dir_ = mkdtemp(tmpl);
        writer_ = *log::DailyFileWriter::start(dir_, "test.log");
        logger_ = std::make_unique<log::Logger>(
            log::LoggerOptions{.filter = *log::LevelFilter::parse("trace"), .file = writer_});
        previous_ = log::replace_global_for_testing(logger_.get());
    }
    ~CapturedFileLog() {
        log::replace_global_for_testing(previous_);
        fs::remove_all(dir_);
    }

    std::vector<std::string> lines() {
        writer_->shutdown();
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
        }
        return out;
    }

private:
    fs::path dir_;
    std::shared_ptr<log::DailyFileWriter> writer_;
    std::unique_ptr<log::Logger> logger_;
    log::Logger* previous_ = nullptr;
};

// Notes in the storage's call list where it ran, so the order against storage calls shows.
struct Journal {
    std::shared_ptr<MemoryStorage> storage;
    std::vector<std::pair<std::size_t, std::string>> marks;

    std::vector<std::string> sequence() const {
        std::vector<std::string> calls = storage->calls();
        for (auto it = marks.rbegin(); it != marks.rend(); ++it)
            calls.insert(calls.begin() + static_cast<std::ptrdiff_t>(it->first), it->second);
        return calls;
    }
};

class RecordingTap final : public BatchTap {
public:
    RecordingTap(std::string name, Journal& journal, std::optional<StorageError> failure = std::nullopt,
                 bool* destroyed = nullptr)
        : name_(std::move(name)), journal_(journal), failure_(std::move(failure)), destroyed_(destroyed) {}
    ~RecordingTap() override {
        if (destroyed_ != nullptr) *destroyed_ = true;
    }

    StorageResult<void> on_batch(const ConvertedBatch& batch) override {
        journal_.marks.emplace_back(journal_.storage->calls().size(),
                                    fmt::format("{}({})", name_, batch.envelopes().size()));
        if (failure_) return storage_failure(*failure_);
        return {};
    }

private:
    std::string name_;
    Journal& journal_;
    std::optional<StorageError> failure_;
    bool* destroyed_;
};

TEST(IngestionWriter, CallOrderAndFailureHandling) {
    const StorageError disk_full = StorageError::database("disk full");
    const StorageError tap_error = StorageError::io("tap broke");
    struct Case {
        const char* name;
        EnvelopeBatch batch;
        std::vector<std::string> failing;  // storage operations made to fail
        bool first_tap_fails;
        std::vector<std::string> sequence;
        std::vector<std::string> logs;
        std::uint64_t total;
    };
    const std::vector<Case> cases = {
        {"empty batch: no storage call, both taps still run", {}, {}, false, {"A(0)", "B(0)"}, {}, 0},
        {"kinds without rows",
         {Envelope{"text", "r", 1, 1.0, "", {{"a", 1}}}, Envelope{"Metric", "r", 1, 1.0, "", {{"a", 1}}}},
         {}, false, {"A(2)", "B(2)"}, {}, 0},
        {"metrics first, then histograms, then taps in order",
         {stamped_metric("r", 1, {{"train/loss", 0.5}, {"lr", 1}, {"note", "x"}}), histogram("r", 1, "w"),
          stamped_metric("r", 2, {{"lr", 2}})},
         {}, false, {"insert_metrics", "insert_histograms", "A(3)", "B(3)"}, {}, 3},
        {"histograms only", {histogram("r", 1, "w")}, {}, false, {"insert_histograms", "A(1)", "B(1)"}, {}, 0},
        {"failed metrics: histograms and taps still run, the total counts no row of them",
         {stamped_metric("r", 1, {{"a", 1}, {"b", 2}}), histogram("r", 1, "w")},
         {"insert_metrics"}, false, {"insert_metrics", "insert_histograms", "A(2)", "B(2)"},
         {fmt::format("ERROR vondrik_core::ingest: insert_metrics failed e={} count=2", disk_full.diagnostic())}, 0},
        {"failed histograms",
         {histogram("r", 1, "w"), histogram("r", 2, "w")},
         {"insert_histograms"}, false, {"insert_histograms", "A(2)", "B(2)"},
         {fmt::format("ERROR vondrik_core::ingest: insert_histograms failed e={} count=2", disk_full.diagnostic())}, 0},
        {"failed tap: the next tap still runs",
         {stamped_metric("r", 1, {{"a", 1}})}, {}, true, {"insert_metrics", "A(1)", "B(1)"},
         {fmt::format(" WARN vondrik_core::ingest: tap processing failed e={}", tap_error.diagnostic())}, 1},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedFileLog log;
        auto storage = std::make_shared<MemoryStorage>();
        for (const auto& op : c.failing) storage->fail(op, disk_full);
        Journal journal{storage, {}};
        TapList taps;
        taps.push_back(std::make_unique<RecordingTap>(
            "A", journal, c.first_tap_fails ? std::optional(tap_error) : std::nullopt));
        taps.push_back(std::make_unique<RecordingTap>("B", journal));
        IngestionWriter writer(storage, std::move(taps));

        writer.process(c.batch);

        EXPECT_EQ(journal.sequence(), c.sequence);
        EXPECT_EQ(log.lines(), c.logs);
        EXPECT_EQ(writer.total(), c.total);
    }
}

TEST(IngestionWriter, StoresConvertedRows) {
    auto storage = std::make_shared<MemoryStorage>();
    IngestionWriter writer(storage, {});
    writer.process({stamped_metric("r", 7, {{"train/loss", 0.5}}), histogram("r", 7, "layer1/w")});

    ASSERT_EQ(storage->metrics().size(), 1u);
    EXPECT_EQ(storage->metrics()[0], (MetricRow{"r", 7, 107.0, "loss", "train", 0.5}));
    ASSERT_EQ(storage->histograms().size(), 1u);
    EXPECT_EQ(storage->histograms()[0].key, "w");
    EXPECT_EQ(storage->histograms()[0].context, "layer1");
    EXPECT_EQ(storage->histograms()[0].bucket_counts, (std::vector<std::int64_t>{1, 3}));
}

TEST(IngestionWriter, DrainsAClosedQueueThenFinishesAndReleasesEverything) {
    CapturedFileLog log;
    auto storage = std::make_shared<MemoryStorage>();
    storage->fail("insert_metrics", StorageError::database("locked"), 1);
    auto queue = std::make_shared<IngestQueue>(8);
    Journal journal{storage, {}};
    bool tap_destroyed = false;
    TapList taps;
    taps.push_back(std::make_unique<RecordingTap>("A", journal, std::nullopt, &tap_destroyed));

    ASSERT_TRUE(queue->send({stamped_metric("r", 1, {{"a", 1}, {"b", 2}})}, 1));
    ASSERT_TRUE(queue->send({}, 1));
    ASSERT_TRUE(queue->send({stamped_metric("r", 2, {{"a", 3}})}, 1));
    queue->close();  // every producer gone; the queued batches are still written

    const long storage_uses = storage.use_count();
    std::thread writer([queue, storage, taps = std::move(taps)]() mutable {
        run_ingestion_writer_with_taps(queue, storage, std::move(taps));
    });
    writer.join();

    EXPECT_EQ(journal.sequence(), (std::vector<std::string>{"insert_metrics", "A(1)", "A(0)", "insert_metrics", "A(1)"}));
    EXPECT_EQ(storage->metrics().size(), 1u);  // the first call failed
    EXPECT_TRUE(tap_destroyed);
    EXPECT_EQ(storage.use_count(), storage_uses);
    EXPECT_EQ(queue->send({}, 1), false);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("ERROR vondrik_core::ingest: insert_metrics failed")) << lines[0];
    EXPECT_EQ(lines[1], " INFO vondrik_core::ingest: ingestion writer finished total=1");  // rows stored
}

TEST(IngestionWriter, ProducersAndWriterRunConcurrently) {
    auto storage = std::make_shared<MemoryStorage>();
    auto queue = std::make_shared<IngestQueue>(4);
    std::thread writer([queue, storage] { run_ingestion_writer_with_taps(queue, storage, {}); });
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
        producers.emplace_back([queue, p] {
            for (int i = 0; i < 50; ++i)
                ASSERT_TRUE(queue->send({stamped_metric(fmt::format("run{}", p), i, {{"loss", 1.0 * i}})}, 1));
        });
    }
    for (auto& t : producers) t.join();
    queue->close();
    writer.join();
    EXPECT_EQ(storage->metrics().size(), 150u);
    EXPECT_EQ(storage->call_count("insert_metrics"), 150u);
}

// What waits on the queue for a batch (a release, a run's deletion) knows it is stored and
// seen by every tap once it counts as settled, not before.
TEST(IngestionWriter, BatchesSettleOnlyAfterTheTapsSawThem) {
    class SettledAtTap final : public BatchTap {
    public:
        SettledAtTap(const IngestQueue& queue, std::vector<std::uint64_t>& seen) : queue_(queue), seen_(seen) {}
        StorageResult<void> on_batch(const ConvertedBatch&) override {
            seen_.push_back(queue_.settled());
            return {};
        }

    private:
        const IngestQueue& queue_;
        std::vector<std::uint64_t>& seen_;
    };
    auto queue = std::make_shared<IngestQueue>();
    std::vector<std::uint64_t> seen;
    TapList taps;
    taps.push_back(std::make_unique<SettledAtTap>(*queue, seen));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(queue->send({stamped_metric("r", i, {{"a", 1.0 * i}})}, 1));
    queue->close();
    run_ingestion_writer_with_taps(queue, std::make_shared<MemoryStorage>(), std::move(taps));
    ASSERT_EQ(seen.size(), 20u);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_LE(seen[i], i) << i;
    EXPECT_EQ(queue->settled(), 20u);
}

// The server's tap list: a failing summary write does not keep live events from going out.
TEST(IngestionWriter, LiveEventsFollowAFailedSummaryWrite) {
    CapturedFileLog log;
    auto storage = std::make_shared<MemoryStorage>();
    storage->fail("upsert_summary", StorageError::database("busy"));
    LiveEventSender events = make_live_event_channel();
    auto subscriber = events.subscribe();
    TapList taps;
    taps.push_back(std::make_unique<SummaryTap>(storage));
    taps.push_back(std::make_unique<SseTap>(events));
    IngestionWriter writer(storage, std::move(taps));

    writer.process({stamped_metric("r", 3, {{"loss", 0.25}})});

    EXPECT_EQ(storage->calls(),
              (std::vector<std::string>{"insert_metrics", "has_summary", "get_run_directions", "upsert_summary"}));
    auto got = subscriber.try_recv();
    ASSERT_EQ(got.status, RecvStatus::Value);
    EXPECT_EQ(*got.value, (SseEventData{"r", "loss", "", {{3.0, 0.25}}}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               fmt::format(" WARN vondrik_core::ingest: tap processing failed e={}",
                                           StorageError::database("busy").diagnostic())}));
}

// Batches taken from the queue together are stored in one transaction, yet each keeps the
// outcome it would have had alone: a statement failing in the middle batch (ABORT) or a failure
// that ends the whole transaction (ROLLBACK) has the group rolled back and every batch stored
// again on its own, so the failing batch loses its metric rows and keeps its histogram, once.
// Either way the log holds the one event of the failing batch.
TEST(IngestionWriter, BatchesStoredTogetherKeepTheirOwnOutcomes) {
    // The storage's own session, noting what the writer asked of it.
    struct NotingSession final : WriteSession {
        std::unique_ptr<WriteSession> inner;
        std::vector<std::string> calls;
        StorageResult<bool> begin_group() override {
            calls.push_back("begin");
            return inner->begin_group();
        }
        bool group_intact() const override { return inner->group_intact(); }
        StorageResult<void> commit_group() override {
            calls.push_back("commit");
            return inner->commit_group();
        }
        void rollback_group() override {
            calls.push_back("rollback");
            inner->rollback_group();
        }
    };
    struct SeenTap final : BatchTap {
        std::vector<std::int64_t>& seen;
        explicit SeenTap(std::vector<std::int64_t>& s) : seen(s) {}
        StorageResult<void> on_batch(const ConvertedBatch& batch) override {
            seen.push_back(batch.envelopes().front().step);
            return {};
        }
    };
    struct Case {
        std::string raise;  // what the planted trigger does to the row keyed "poison"
        std::vector<std::string> session;  // the rows' group, then the taps' group
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"", {"begin", "commit", "begin", "commit"}, "1a 1b 2a 2poison 3a 3b"},
        {"ABORT", {"begin", "rollback", "begin", "commit"}, "1a 1b 3a 3b"},
        {"ROLLBACK", {"begin", "rollback", "begin", "commit"}, "1a 1b 3a 3b"},
    };
    // "a" goes in before "poison" fails: a partly stored batch would show.
    const std::vector<EnvelopeBatch> batches = {
        {stamped_metric("r", 1, {{"a", 1}, {"b", 1}})},
        {stamped_metric("r", 2, {{"a", 2}, {"poison", 2}}), histogram("r", 2, "h")},
        {stamped_metric("r", 3, {{"a", 3}, {"b", 3}})}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raise.empty() ? "nothing fails" : c.raise);
        const auto dir = testing::fresh_temp_dir();
        const auto file = dir / "group.db";
        std::shared_ptr<SqliteStorage> storage = SqliteStorage::open(file.string()).value();
        if (!c.raise.empty()) {
            testing::RawDb(file).exec("CREATE TRIGGER poison BEFORE INSERT ON metrics WHEN NEW.key = 'poison' "
                                      "BEGIN SELECT RAISE(" + c.raise + ", 'poisoned row'); END");
        }
        std::vector<std::int64_t> seen;
        NotingSession session;
        session.inner = storage->open_write_session().value();
        CapturedFileLog log;
        {
            TapList taps;
            taps.push_back(std::make_unique<SeenTap>(seen));
            IngestionWriter writer(storage, std::move(taps));
            writer.process_group(batches, session);
            EXPECT_EQ(writer.total(), c.raise.empty() ? 6u : 4u);  // the rows stored
        }
        session.inner.reset();

        EXPECT_EQ(session.calls, c.session);
        EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
        const auto lines = log.lines();
        if (c.raise.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(lines[0].starts_with("ERROR vondrik_core::ingest: insert_metrics failed e=")) << lines[0];
            EXPECT_TRUE(lines[0].ends_with(" count=2")) << lines[0];
        }
        EXPECT_EQ(testing::RawDb(file).scalar("SELECT group_concat(step || key, ' ') FROM "
                                              "(SELECT step, key FROM metrics ORDER BY step, key)"),
                  c.stored);
        EXPECT_EQ(testing::RawDb(file).scalar("SELECT group_concat(step || key, ' ') FROM histograms"), "2h");
        storage.reset();
        std::filesystem::remove_all(dir);
    }
}

// The writer's loop takes what is queued as one group, on SQLite and on the file store, and
// without a session that groups (the memory double) stores batch by batch as before. A batch of
// a run that does not exist fails alone, and the summaries are those of every stored value.
TEST(IngestionWriter, QueuedBatchesReachStorageWhetherGroupedOrNot) {
    const auto dir = testing::fresh_temp_dir();
    std::vector<StorageHandle> storages = {SqliteStorage::open((dir / "loop.db").string()).value(),
                                           new_file_storage(dir / "files").value(),
                                           std::make_shared<MemoryStorage>()};
    for (const auto& storage : storages) {
        ASSERT_TRUE(storage->upsert_run(testing::file_run("r")));
        auto queue = std::make_shared<IngestQueue>(64);
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(queue->send({stamped_metric("r", i, {{"loss", 20.0 - i}, {"acc", 0.01 * i}})}, 1));
            if (i == 10) {
                ASSERT_TRUE(queue->send({stamped_metric("ghost", i, {{"loss", 1.0}})}, 1));
            }
        }
        queue->close();
        TapList taps;
        taps.push_back(std::make_unique<SummaryTap>(storage));
        std::thread writer([queue, storage, taps = std::move(taps)]() mutable {
            run_ingestion_writer_with_taps(queue, storage, std::move(taps));
        });
        writer.join();
        auto stored = storage->query_metrics(MetricQuery{.run_id = "r", .key = "loss"});
        ASSERT_TRUE(stored);
        ASSERT_EQ(stored->size(), 20u);
        for (int i = 0; i < 20; ++i) EXPECT_EQ(stored->at(i).step, i);
        auto summaries = storage->get_summary(std::vector<std::string>{"r"});
        ASSERT_TRUE(summaries);
        ASSERT_EQ(summaries->size(), 2u);
        for (const auto& s : *summaries) {
            const bool loss = s.key == "loss";
            EXPECT_EQ(s.last, loss ? 1.0 : 0.19);
            EXPECT_EQ(s.best_step, 19);
            EXPECT_EQ(s.min_val, loss ? 1.0 : 0.0);
            EXPECT_EQ(s.max_val, loss ? 20.0 : 0.19);
        }
    }
    storages.clear();
    std::filesystem::remove_all(dir);
}

// A store whose sessions group every batch the writer takes together (each call still stores at
// once), with a bound on a batch's series as the file store has.
class GroupingMemoryStorage final : public MemoryStorage {
public:
    StorageResult<std::unique_ptr<WriteSession>> open_write_session() const override {
        struct Session final : WriteSession {
            StorageResult<bool> begin_group() override { return true; }
            bool group_intact() const override { return true; }
        };
        return std::make_unique<Session>();
    }
};

// The rows stored when each batch reaches the taps: the same for the batches of one group.
class RowsSeenTap final : public BatchTap {
public:
    explicit RowsSeenTap(std::shared_ptr<MemoryStorage> storage) : storage_(std::move(storage)) {}
    StorageResult<void> on_batch(const ConvertedBatch&) override {
        seen.push_back(storage_->metrics().size());
        return {};
    }
    std::vector<std::size_t> seen;

private:
    std::shared_ptr<MemoryStorage> storage_;
};

// Where a batch's series bound the writer's work, a group ends once it writes as many series as
// one batch may; elsewhere only values and batches bound it. Four queued batches of 3 series each.
TEST(IngestionWriter, AGroupEndsOnceItWritesTheSeriesOfOneBatch) {
    struct Case {
        std::size_t series_bound;
        std::vector<std::size_t> seen;
    };
    for (const Case& c : {Case{4, {6, 6, 12, 12}}, Case{6, {6, 6, 12, 12}}, Case{7, {9, 9, 9, 12}}, Case{0, {12, 12, 12, 12}}}) {
        auto storage = std::make_shared<GroupingMemoryStorage>();
        storage->batch_series_bound = c.series_bound;
        ASSERT_TRUE(storage->upsert_run(testing::file_run("r")));
        auto queue = std::make_shared<IngestQueue>(64);
        for (int i = 0; i < 4; ++i) {
            EnvelopeBatch batch{stamped_metric("r", i, {{"a", 1.0}, {"b", 2.0}, {"c", 3.0}})};
            auto room = queue->try_reserve(1, ClientKey::user(1));
            ASSERT_TRUE(room && *room);
            ASSERT_EQ(queue->offer(std::move(batch), std::move(*room), c.series_bound == 0 ? 0 : 3),
                      IngestQueue::Offer::Queued);
        }
        queue->close();
        auto tap = std::make_shared<RowsSeenTap>(storage);
        TapList taps;
        taps.push_back(std::make_unique<SharedTap>(tap));
        run_ingestion_writer_with_taps(queue, storage, std::move(taps));
        EXPECT_EQ(tap->seen, c.seen) << "series bound " << c.series_bound;
    }
}

// Small batches of interleaved series stored as one group on SQLite cost one summary upsert per
// series, and leave the summaries of every value.
TEST(IngestionWriter, AGroupOfSmallBatchesUpsertsEachSeriesOnce) {
    const auto dir = testing::fresh_temp_dir();
    const auto file = dir / "fold.db";
    {
        std::shared_ptr<SqliteStorage> storage = SqliteStorage::open(file.string()).value();
        ASSERT_TRUE(storage->upsert_run(testing::file_run("r")));
        testing::RawDb(file).exec("CREATE TABLE upserts (n INTEGER); CREATE TRIGGER count_upserts BEFORE INSERT ON "
                                  "run_summary BEGIN INSERT INTO upserts VALUES (1); END");
        std::vector<EnvelopeBatch> batches;
        for (int i = 0; i < 12; ++i) {
            batches.push_back({stamped_metric("r", i, {{"loss", 12.0 - i}, {"acc", 0.01 * (i % 5)}})});
        }
        auto session = storage->open_write_session().value();
        TapList taps;
        taps.push_back(std::make_unique<SummaryTap>(storage));
        IngestionWriter writer(storage, std::move(taps));
        writer.process_group(batches, *session);
        session.reset();

        EXPECT_EQ(testing::RawDb(file).scalar("SELECT COUNT(*) FROM upserts"), "2");
        EXPECT_EQ(testing::RawDb(file).scalar("SELECT group_concat(key || ' ' || last || ' ' || best || ' ' || "
                                              "best_step || ' ' || min_val || ' ' || max_val, '; ') FROM "
                                              "(SELECT * FROM run_summary ORDER BY key)"),
                  "acc 0.01 0.04 4 0.0 0.04; loss 1.0 1.0 11 1.0 12.0");
    }
    std::filesystem::remove_all(dir);
}

// Shows what rows each batch brought to the taps.
class RowsTap final : public BatchTap {
public:
    StorageResult<void> on_batch(const ConvertedBatch& batch) override {
        for (std::size_t i = 0; i < batch.envelopes().size(); ++i) {
            for (const MetricRow& row : batch.metrics_of(i)) seen.push_back(row.run_id + "/" + row.key);
        }
        for (const HistogramRow& row : batch.histograms()) seen.push_back(row.run_id + "/" + row.key);
        return {};
    }
    std::vector<std::string> seen;
};

// Batches checked against Alice's run x, stored after x was deleted and Bob made a new x: their
// rows of x go nowhere, with a warning per batch, whether the batches are stored as a group or
// one by one; their other rows are stored, and only those reach the taps.
TEST(IngestionWriter, RowsOfARunDeletedSinceTheCheckAreDroppedWithAWarning) {
    const auto dir = testing::fresh_temp_dir();
    std::vector<StorageHandle> storages = {SqliteStorage::open((dir / "loop.db").string()).value(),
                                           new_file_storage(dir / "files").value(),
                                           std::make_shared<MemoryStorage>()};
    for (const auto& storage : storages) {
        for (bool grouped : {true, false}) {
            SCOPED_TRACE(grouped ? "grouped" : "one by one");
            ASSERT_TRUE(storage->upsert_run(testing::file_run("x")));
            ASSERT_TRUE(storage->upsert_run(testing::file_run("kept")));
            const auto alices = storage->get_run("x").value()->stamp;
            const auto kept = storage->get_run("kept").value()->stamp;
            auto checked = [](Envelope envelope, std::int64_t stamp) {
                envelope.run_stamp = stamp;
                return envelope;
            };
            const std::vector<EnvelopeBatch> batches = {
                {checked(stamped_metric("x", 1, {{"loss", 9.0}}), alices), checked(histogram("x", 1, "w"), alices),
                 checked(stamped_metric("kept", 1, {{"loss", 1.0}}), kept)},
                {checked(stamped_metric("x", 2, {{"loss", 8.0}}), alices)},
            };
            ASSERT_TRUE(storage->delete_run("x"));
            ASSERT_TRUE(storage->upsert_run(testing::file_run("x")));

            CapturedFileLog log;
            auto rows = std::make_unique<RowsTap>();
            auto* seen = rows.get();
            TapList taps;
            taps.push_back(std::move(rows));
            taps.push_back(std::make_unique<SummaryTap>(storage));
            {
                IngestionWriter writer(storage, std::move(taps));
                auto session = storage->open_write_session().value();
                if (grouped) {
                    writer.process_group(batches, *session);
                } else {
                    for (const auto& batch : batches) writer.process(batch);
                }
                EXPECT_EQ(seen->seen, (std::vector<std::string>{"kept/loss"}));
            }
            EXPECT_EQ(log.lines(),
                      (std::vector<std::string>{
                          " WARN vondrik_core::ingest: rows dropped: their run was deleted after the batch was "
                          "checked run_id=\"x\" count=2",
                          " WARN vondrik_core::ingest: rows dropped: their run was deleted after the batch was "
                          "checked run_id=\"x\" count=1"}));
            EXPECT_TRUE(storage->query_metrics(MetricQuery{.run_id = "x"}).value().empty());
            EXPECT_TRUE(storage->query_histograms("x", std::nullopt, std::nullopt).value().empty());
            EXPECT_TRUE(storage->get_summary(std::vector<std::string>{"x"}).value().empty());
            EXPECT_EQ(storage->query_metrics(MetricQuery{.run_id = "kept"}).value().size(), 1u);
            EXPECT_EQ(storage->get_summary(std::vector<std::string>{"kept"}).value().size(), 1u);
            ASSERT_TRUE(storage->delete_run("x"));
            ASSERT_TRUE(storage->delete_run("kept"));
        }
    }
    storages.clear();
    std::filesystem::remove_all(dir);
}

// The file store refuses a name too long for a file name; the writer says which, as a warning
// (the client's fault), and stores the batch's other series.
TEST(IngestionWriter, NameTooLongForTheFileStoreIsAWarningNamingIt) {
    const auto dir = testing::fresh_temp_dir();
    {
        StorageHandle storage = new_file_storage(dir / "files").value();
        ASSERT_TRUE(storage->upsert_run(testing::file_run("r")));
        const std::string long_key(300, 'k');
        CapturedFileLog log;
        {
            IngestionWriter writer(storage, {});
            writer.process({stamped_metric("r", 1, {{long_key, 1.0}, {"loss", 2.0}})});
        }
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with(" WARN vondrik_core::ingest: insert_metrics failed e=")) << lines[0];
        EXPECT_NE(lines[0].find("too long for a file name"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(long_key), std::string::npos) << lines[0];
        EXPECT_EQ(storage->query_metrics(MetricQuery{.run_id = "r", .key = "loss"})->size(), 1u);
    }
    std::filesystem::remove_all(dir);
}

// Connections opened while it lives wait this long for a lock, so that a test's lock outlasts
// their busy wait at once.
struct ShortBusyWait {
    std::chrono::milliseconds before = sqlite::set_busy_timeout(std::chrono::milliseconds(20));
    ~ShortBusyWait() { sqlite::set_busy_timeout(before); }
};

constexpr std::string_view kWaitsForTheLock = "storage locked by another connection, the writer tries again";

// Run "r" in a database file whose write lock another connection (`holder_`) holds, longer than
// the busy wait of the connections opened meanwhile.
class IngestionWriterOnALockedFile : public ::testing::Test {
protected:
    void SetUp() override {
        storage_ = SqliteStorage::open(file_.string()).value();
        ASSERT_TRUE(storage_->upsert_run(testing::file_run("r")));
        holder_.emplace(file_);
        holder_->exec("BEGIN IMMEDIATE");
    }
    void TearDown() override {
        holder_.reset();
        storage_.reset();
        std::filesystem::remove_all(dir_);
    }

    const fs::path dir_ = testing::fresh_temp_dir();
    const fs::path file_ = dir_ / "locked.db";
    ShortBusyWait short_wait_;
    std::shared_ptr<SqliteStorage> storage_;
    std::optional<testing::RawDb> holder_;
};

// Another program holds the write lock longer than the writer's busy wait: the acknowledged
// batch stays with the writer, which says once that it waits and once that it goes on, and is
// stored, once, when the lock is let go.
TEST_F(IngestionWriterOnALockedFile, ABatchWaitsOutALockHeldPastTheBusyWaitAndIsStoredOnce) {
    testing::LogPipe log;
    auto queue = std::make_shared<IngestQueue>(8);
    TapList taps;
    taps.push_back(std::make_unique<SummaryTap>(storage_));
    std::thread writer([queue, storage = storage_, taps = std::move(taps)]() mutable {
        run_ingestion_writer_with_taps(queue, storage, std::move(taps));
    });
    ASSERT_TRUE(queue->send({stamped_metric("r", 1, {{"loss", 2.0}, {"acc", 0.5}}), histogram("r", 1, "w")}, 1));
    ASSERT_EQ(log.wait_for({kWaitsForTheLock, "insert_metrics failed"}), kWaitsForTheLock);
    EXPECT_EQ(queue->settled(), 0u);
    holder_->exec("COMMIT");
    EXPECT_EQ(queue->wait_settled(1), IngestQueue::WaitResult::Settled);
    queue->close();
    writer.join();

    const auto lines = log.rest();
    ASSERT_EQ(lines.size(), 2u) << fmt::format("{}", fmt::join(lines, ""));
    EXPECT_NE(lines[0].find("storage lock free again, the writer goes on"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("ingestion writer finished total=2"), std::string::npos) << lines[1];
    testing::RawDb reader(file_);
    EXPECT_EQ(reader.scalar("SELECT group_concat(key, ' ') FROM (SELECT key FROM metrics ORDER BY key)"), "acc loss");
    EXPECT_EQ(reader.scalar("SELECT COUNT(*) FROM histograms"), "1");
    EXPECT_EQ(reader.scalar("SELECT COUNT(*) FROM run_summary"), "2");
}

// A writer waiting for a lock holds up no end: once the wait for it gives up (a shutdown past
// its limit, a tracker's release), the queue's receiver is closed and the writer ends, its
// batches unstored and said so.
TEST_F(IngestionWriterOnALockedFile, AWriterWaitingForALockEndsOnceItsQueueIsGivenUp) {
    testing::LogPipe log;
    auto queue = std::make_shared<IngestQueue>(8);
    std::thread writer([queue, storage = storage_] { run_ingestion_writer_with_taps(queue, storage, {}); });
    ASSERT_TRUE(queue->send({stamped_metric("r", 1, {{"loss", 2.0}})}, 1));
    ASSERT_EQ(log.wait_for({kWaitsForTheLock, "insert_metrics failed"}), kWaitsForTheLock);
    queue->close();
    EXPECT_EQ(queue->wait_settled(1, std::chrono::milliseconds(1)), IngestQueue::WaitResult::Stalled);
    queue->close_receiver();
    writer.join();
    holder_->exec("ROLLBACK");

    const auto lines = log.rest();
    ASSERT_EQ(lines.size(), 2u) << fmt::format("{}", fmt::join(lines, ""));
    EXPECT_NE(lines[0].find("ERROR insert_metrics failed"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("database is locked"), std::string::npos) << lines[0];
    EXPECT_EQ(testing::RawDb(file_).scalar("SELECT COUNT(*) FROM metrics"), "0");
}

// A disk that fills up holds the writer as a lock does, on both stores: the acknowledged batch
// stays in its hands, unsettled and counted nowhere, the queue hears that the writer is held,
// and once space returns the batch is stored whole, said once each way.
// A full disk (a file-size limit standing in: SQLite sees it as a write error, the file store as
// no space) with a single batch: the file store's is set aside and tried again, SQLite's holds
// the writer; both are stored once space returns.
TEST(IngestionWriter, ABatchRefusedForTheDiskIsStoredWhenSpaceReturns) {
    constexpr std::int64_t kPoints = 20'000;
    for (const bool file_store : {false, true}) {
        SCOPED_TRACE(file_store ? "file store" : "sqlite");
        const auto dir = testing::fresh_temp_dir();
        StorageHandle storage = file_store ? new_file_storage(dir / "files").value()
                                           : StorageHandle(SqliteStorage::open((dir / "full.db").string()).value());
        ASSERT_TRUE(storage->upsert_run(testing::file_run("r")));
        EnvelopeBatch batch;
        for (std::int64_t step = 0; step < kPoints; ++step)
            batch.push_back(stamped_metric("r", step, {{"loss", static_cast<double>(step)}}));
        auto queue = std::make_shared<IngestQueue>(8);
        testing::LogPipe log;
        std::optional<testing::FileSizeLimit> full(testing::FileSizeLimit::above_files_in(dir, 64 << 10));
        TapList taps;
        taps.push_back(std::make_unique<SummaryTap>(storage));
        std::thread writer([queue, storage, taps = std::move(taps)]() mutable {
            run_ingestion_writer_with_taps(queue, storage, std::move(taps));
        });
        ASSERT_TRUE(queue->send(std::move(batch), 1));
        const std::string refused = file_store ? "storage has no space for a batch, the writer sets it aside"
                                               : "storage cannot write, the writer tries again";
        ASSERT_EQ(log.wait_for({refused, "insert_metrics failed"}), refused);
        EXPECT_EQ(queue->settled(), 0u);
        // Set aside, the writer is not held: the next batch is tried, and may be smaller.
        EXPECT_EQ(queue->consumer_held_for(std::chrono::milliseconds(0)), !file_store);
        full->lift();
        EXPECT_EQ(queue->wait_settled(1), IngestQueue::WaitResult::Settled);
        EXPECT_FALSE(queue->consumer_held_for(std::chrono::milliseconds(0)));
        queue->close();
        writer.join();
        full.reset();

        const auto lines = log.rest();
        ASSERT_EQ(lines.size(), 2u) << fmt::format("{}", fmt::join(lines, ""));
        EXPECT_NE(lines[0].find(file_store ? "a batch set aside for want of space is stored"
                                           : "storage writes again, the writer goes on"),
                  std::string::npos)
            << lines[0];
        EXPECT_NE(lines[1].find(fmt::format("ingestion writer finished total={}", kPoints)), std::string::npos)
            << lines[1];
        EXPECT_EQ(storage->query_metrics(MetricQuery{.run_id = "r"}).value().size(), static_cast<std::size_t>(kPoints));
        EXPECT_EQ(storage->get_summary(std::vector<std::string>{"r"}).value().size(), 1u);
        storage.reset();
        std::filesystem::remove_all(dir);
    }
}

// Names of files a write leaves behind when it does not finish: temporary files and the second
// names of replaced files.
std::vector<std::string> leftover_files(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".tmp") || name.ends_with(".old")) found.push_back(name);
    }
    return found;
}

// Two series in one acknowledged batch, where only the one written first fits on the disk (a
// file-size limit standing in for a full disk): the batch is refused whole, nothing of it shows,
// no temporary file holds the space left, and once space returns every row is stored once, the
// summaries and the writer's total saying the same. On both stores; as one batch, and as three
// batches stored in one group that fails and is stored again batch by batch.
TEST(IngestionWriter, TwoSeriesOfWhichOnlyTheFirstFitsAreStoredOnceWhenSpaceReturns) {
    struct Case {
        std::string_view name;
        std::int64_t stored_big;  // rows of the big series before the batch
        std::int64_t more_big;    // rows of the big series the batch adds after its three steps
        rlim_t room;              // above the largest file
        std::size_t batches;
        bool sqlite_too;          // a database file grows by pages: a long series alone fills none
    };
    const Case cases[] = {
        {"a long series grows past the limit", 9'000, 0, 64, 1, false},
        {"a long series grows past the limit, three batches", 9'000, 0, 64, 3, false},
        {"a large batch", 0, 5'000, 64 << 10, 1, true},
        {"a large batch, three batches", 0, 5'000, 64 << 10, 3, true},
    };
    for (const Case& c : cases) {
        for (const bool file_store : {false, true}) {
            if (!file_store && !c.sqlite_too) continue;
            SCOPED_TRACE(fmt::format("{}, {}", c.name, file_store ? "file store" : "sqlite"));
            const auto dir = testing::fresh_temp_dir();
            StorageHandle storage = file_store ? new_file_storage(dir / "files").value()
                                               : StorageHandle(SqliteStorage::open((dir / "full.db").string()).value());
            ASSERT_TRUE(storage->upsert_run(testing::file_run("r")));
            std::vector<MetricRow> stored;
            for (std::int64_t step = 0; step < c.stored_big; ++step)
                stored.push_back(MetricRow{"r", -1 - step, 1.0, "zbig", "", 0.5});
            if (!stored.empty()) {
                ASSERT_TRUE(storage->insert_metrics(stored));
            }

            // Steps 1 to 3 of both series, then the big series' further rows.
            std::vector<Envelope> envelopes;
            for (std::int64_t step = 1; step <= 3; ++step)
                envelopes.push_back(stamped_metric("r", step, {{"asmall", 1.0 * step}, {"zbig", 2.0 * step}}));
            for (std::int64_t step = 4; step < 4 + c.more_big; ++step)
                envelopes.push_back(stamped_metric("r", step, {{"zbig", 2.0 * step}}));
            std::vector<EnvelopeBatch> batches(c.batches);
            for (std::size_t i = 0; i < envelopes.size(); ++i)
                batches[std::min(i, c.batches - 1)].push_back(envelopes[i]);

            auto queue = std::make_shared<IngestQueue>(8);
            for (auto& batch : batches) ASSERT_TRUE(queue->send(std::move(batch), 1));
            testing::LogPipe log;
            std::optional<testing::FileSizeLimit> full(testing::FileSizeLimit::above_files_in(dir, c.room));
            TapList taps;
            taps.push_back(std::make_unique<SummaryTap>(storage));
            std::thread writer([queue, storage, taps = std::move(taps)]() mutable {
                run_ingestion_writer_with_taps(queue, storage, std::move(taps));
            });
            const std::string refused = file_store ? "storage has no space for a batch, the writer sets it aside"
                                                   : "storage cannot write, the writer tries again";
            ASSERT_EQ(log.wait_for({refused, "failed"}), refused);
            // Batches before the refused one may be stored (once each); the refused one not at all.
            const auto meanwhile = storage->query_metrics(MetricQuery{.run_id = "r", .key = "asmall"}).value();
            EXPECT_LT(meanwhile.size(), c.batches);
            for (std::size_t i = 0; i < meanwhile.size(); ++i)
                EXPECT_EQ(meanwhile[i].step, static_cast<std::int64_t>(i + 1));
            // Set aside, the refused one lets those before it finish (their summaries written).
            if (file_store) {
                EXPECT_EQ(queue->wait_settled(meanwhile.size()), IngestQueue::WaitResult::Settled);
            }
            EXPECT_EQ(leftover_files(dir), std::vector<std::string>{});
            full->lift();
            EXPECT_EQ(queue->wait_settled(c.batches), IngestQueue::WaitResult::Settled);
            queue->close();
            writer.join();
            full.reset();

            const auto small = storage->query_metrics(MetricQuery{.run_id = "r", .key = "asmall"}).value();
            ASSERT_EQ(small.size(), 3u);
            for (std::size_t i = 0; i < small.size(); ++i) EXPECT_EQ(small[i].step, static_cast<std::int64_t>(i + 1));
            const auto big = storage->query_metrics(MetricQuery{.run_id = "r", .key = "zbig"}).value();
            EXPECT_EQ(big.size(), static_cast<std::size_t>(c.stored_big + 3 + c.more_big));
            const auto lines = log.rest();
            ASSERT_FALSE(lines.empty());
            EXPECT_NE(lines.back().find(fmt::format("ingestion writer finished total={}", 6 + c.more_big)),
                      std::string::npos)
                << lines.back();
            for (const auto& line : lines) EXPECT_EQ(line.find("failed"), std::string::npos) << line;
            auto summaries = storage->get_summary(std::vector<std::string>{"r"}).value();
            std::ranges::sort(summaries, {}, &SummaryRow::key);
            ASSERT_EQ(summaries.size(), 2u);
            EXPECT_EQ(summaries[0].last, 3.0);
            EXPECT_EQ(summaries[1].last, 2.0 * static_cast<double>(3 + c.more_big));
            EXPECT_EQ(leftover_files(dir), std::vector<std::string>{});
            storage.reset();
            std::filesystem::remove_all(dir);
        }
    }
}

// Tells `seen` of each batch that holds rows of the run, once the writer has stored it.
class RunSeenTap final : public BatchTap {
public:
    RunSeenTap(std::string run_id, std::latch& seen) : run_id_(std::move(run_id)), seen_(seen) {}
    StorageResult<void> on_batch(const ConvertedBatch& batch) override {
        if (std::ranges::any_of(batch.envelopes(), [&](const Envelope& e) { return e.run_id == run_id_; }))
            seen_.count_down();
        return {};
    }

private:
    std::string run_id_;
    std::latch& seen_;
};

// A batch of run "big" that the disk has no room for (a file-size limit standing in for a full
// disk: a long series the file store must copy whole) is set aside
// with the next batch of its run behind it, untried, while the batches of run "small" are stored.
// Then, as cases: space returns and both are stored in order, the summary taking the later one's
// value; or the writer, given up at shutdown, holds only those two; or, with no wait allowed once
// others were stored, both are given up (logged as failed): the long series still cannot be copied.
TEST(IngestionWriter, ABatchWithoutSpaceIsSetAsideWhileOtherRunsBatchesAreStored) {
    enum class End { SpaceReturns, Shutdown, GivenUp };
    struct Case {
        const char* name;
        std::int64_t stored_big;  // rows of the big series before
        std::int64_t batch_big;   // rows of the big series the first batch adds
        rlim_t room;              // above the largest file
        End end;
        std::int64_t big_rows;    // stored in the end
        long given_up;
    };
    const Case cases[] = {
        {"space returns", 9'000, 3, 64, End::SpaceReturns, 9'004, 0},
        {"shutdown", 9'000, 3, 64, End::Shutdown, 9'000, 0},
        {"given up", 9'000, 3, 64, End::GivenUp, 9'000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dir = testing::fresh_temp_dir();
        StorageHandle storage = new_file_storage(dir / "files").value();
        ASSERT_TRUE(storage->upsert_run(testing::file_run("big")));
        ASSERT_TRUE(storage->upsert_run(testing::file_run("small")));
        std::vector<MetricRow> stored;
        for (std::int64_t step = 0; step < c.stored_big; ++step) stored.push_back(MetricRow{"big", -1 - step, 1.0, "zbig", "", 0.5});
        if (!stored.empty()) {
            ASSERT_TRUE(storage->insert_metrics(stored));
        }
        EnvelopeBatch first_big;
        for (std::int64_t step = 1; step <= c.batch_big; ++step) first_big.push_back(stamped_metric("big", step, {{"zbig", 1.0}}));

        auto queue = std::make_shared<IngestQueue>(16);
        testing::LogPipe log;
        std::optional<testing::FileSizeLimit> full(testing::FileSizeLimit::above_files_in(dir, c.room));
        std::latch small_seen(2);
        TapList taps;
        taps.push_back(std::make_unique<SummaryTap>(storage));
        taps.push_back(std::make_unique<RunSeenTap>("small", small_seen));
        const auto aside_limit = c.end == End::GivenUp ? std::chrono::milliseconds(0) : std::chrono::hours(1);
        std::thread writer([queue, storage, aside_limit, taps = std::move(taps)]() mutable {
            run_ingestion_writer_with_taps(queue, storage, std::move(taps), aside_limit);
        });
        ASSERT_TRUE(queue->send(std::move(first_big), 1));
        ASSERT_EQ(log.wait_for({"storage has no space for a batch, the writer sets it aside", "failed"}),
                  "storage has no space for a batch, the writer sets it aside");
        ASSERT_TRUE(queue->send({stamped_metric("small", 1, {{"loss", 1.0}})}, 1));
        ASSERT_TRUE(queue->send({stamped_metric("big", c.batch_big + 1, {{"zbig", 7.0}})}, 1));
        ASSERT_TRUE(queue->send({stamped_metric("small", 2, {{"loss", 2.0}})}, 1));
        small_seen.wait();
        EXPECT_EQ(storage->query_metrics(MetricQuery{.run_id = "small"}).value().size(), 2u);
        EXPECT_FALSE(queue->consumer_held_for(std::chrono::milliseconds(0)));

        if (c.end == End::SpaceReturns) {
            full->lift();
            EXPECT_EQ(queue->wait_settled(4), IngestQueue::WaitResult::Settled);
            queue->close();
        } else if (c.end == End::Shutdown) {
            queue->close();
            EXPECT_EQ(queue->close_receiver(), 0u);  // nothing queued: only the big run's two in hand
        } else {
            EXPECT_EQ(queue->wait_settled(4), IngestQueue::WaitResult::Settled);
            queue->close();
        }
        writer.join();
        full.reset();

        EXPECT_EQ(storage->query_metrics(MetricQuery{.run_id = "big"}).value().size(), static_cast<std::size_t>(c.big_rows));
        const auto lines = log.rest();
        const auto count = [&](std::string_view text) {
            return std::ranges::count_if(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; });
        };
        EXPECT_EQ(count("storage cannot write"), 0);
        EXPECT_EQ(count("given up"), c.given_up);
        EXPECT_EQ(count("insert_metrics failed"), c.given_up);
        if (c.end == End::SpaceReturns) {
            EXPECT_EQ(count("storage has no space for a batch"), 0);  // the second waited, untried
            EXPECT_EQ(count("a batch set aside for want of space is stored"), 2);
        }
        const auto summaries = storage->get_summary(std::vector<std::string>{"big"}).value();
        if (c.big_rows > c.stored_big) {
            ASSERT_EQ(summaries.size(), 1u);
            EXPECT_EQ(summaries[0].last, 7.0);
        } else {
            EXPECT_TRUE(summaries.empty());
        }
        storage.reset();
        std::filesystem::remove_all(dir);
    }
}

// A summary write that storage refuses for its state (a full disk) is made again with its batch,
// as the rows are, rather than logged and dropped: the summary is never left behind its rows.
TEST(IngestionWriter, ASummaryWriteRefusedOnceForTheDiskIsMadeAgain) {
    auto storage = std::make_shared<MemoryStorage>();
    storage->fail("upsert_summary", StorageError::io("No space left on device").unwritable(), 1);
    CapturedFileLog log;
    auto queue = std::make_shared<IngestQueue>(8);
    TapList taps;
    taps.push_back(std::make_unique<SummaryTap>(storage));
    ASSERT_TRUE(queue->send({stamped_metric("r", 1, {{"loss", 3.0}}), stamped_metric("r", 2, {{"loss", 1.0}})}, 1));
    ASSERT_TRUE(queue->send({stamped_metric("r", 3, {{"loss", 2.0}})}, 1));
    queue->close();
    run_ingestion_writer_with_taps(queue, storage, std::move(taps));

    EXPECT_EQ(storage->call_count("upsert_summary"), 3u);  // each batch's, the first once more
    const auto summaries = storage->get_summary(std::vector<std::string>{"r"}).value();
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].last, 2.0);
    EXPECT_EQ(summaries[0].best, 1.0);
    EXPECT_EQ(summaries[0].best_step, 2);
    // Taken at the next try: nothing to say but the total.
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_NE(lines[0].find("ingestion writer finished total=3"), std::string::npos) << lines[0];
}

// Given up while storage cannot write (a shutdown or a release past its limit), the batches in
// the writer's hands cost no further try and reach no tap; the total counts no row of them.
TEST(IngestionWriter, BatchesGivenUpUnstoredReachNoTapAndCountNothing) {
    auto storage = std::make_shared<MemoryStorage>();
    storage->fail("insert_metrics", StorageError::database("database or disk is full (code 13)").unwritable());
    std::latch tried(1);
    std::atomic<bool> told{false};
    storage->before("insert_metrics", [&] {
        if (!told.exchange(true)) tried.count_down();
    });
    Journal journal{storage, {}};
    TapList taps;
    taps.push_back(std::make_unique<RecordingTap>("summary", journal));
    CapturedFileLog log;
    auto queue = std::make_shared<IngestQueue>(8);
    std::thread writer([queue, storage, taps = std::move(taps)]() mutable {
        run_ingestion_writer_with_taps(queue, storage, std::move(taps));
    });
    ASSERT_TRUE(queue->send({stamped_metric("r", 1, {{"loss", 1.0}})}, 1));
    tried.wait();
    ASSERT_TRUE(queue->send({stamped_metric("r", 2, {{"loss", 2.0}})}, 1));
    queue->close();
    EXPECT_EQ(queue->close_receiver(), 1u);  // the queued one; the one in hand is given up
    writer.join();

    const auto calls = journal.sequence();
    EXPECT_TRUE(std::ranges::none_of(calls, [](const std::string& c) { return c.starts_with("summary"); }))
        << fmt::format("{}", fmt::join(calls, " "));
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("ingestion writer finished total=0"), std::string::npos) << lines.back();
}

// Batches of one run checked before it was created (no stamp, stored into it as its owner's)
// and after (its stamp), stored in one group: the summaries hold the values of all of them,
// though the first ones' summaries were not yet stored when the later ones began their series.
TEST(IngestionWriter, ARunsBatchesCheckedBeforeAndAfterItWasCreatedMakeOneSummary) {
    const auto dir = testing::fresh_temp_dir();
    std::vector<StorageHandle> storages = {SqliteStorage::open((dir / "group.db").string()).value(),
                                           new_file_storage(dir / "files").value()};
    for (const auto& storage : storages) {
        RunMeta run = testing::file_run("r");
        run.owner_id = 7;
        ASSERT_TRUE(storage->upsert_run(run));
        auto checked = [&](Envelope envelope, bool before_creation) {
            if (before_creation) {
                envelope.checked_without_run = RunWriter{7, false};
            } else {
                envelope.run_stamp = storage->get_run("r").value()->stamp;
            }
            return envelope;
        };
        const std::vector<EnvelopeBatch> batches = {{checked(stamped_metric("r", 1, {{"loss", 9.0}}), true)},
                                                    {checked(stamped_metric("r", 2, {{"loss", 1.0}}), true)},
                                                    {checked(stamped_metric("r", 3, {{"loss", 5.0}}), false)},
                                                    {checked(stamped_metric("r", 4, {{"loss", 6.0}}), true)}};
        auto session = storage->open_write_session().value();
        TapList taps;
        taps.push_back(std::make_unique<SummaryTap>(storage));
        IngestionWriter writer(storage, std::move(taps));
        writer.process_group(batches, *session);
        session.reset();

        EXPECT_EQ(storage->query_metrics(MetricQuery{.run_id = "r"}).value().size(), 4u);
        const auto summaries = storage->get_summary(std::vector<std::string>{"r"}).value();
        ASSERT_EQ(summaries.size(), 1u);
        EXPECT_EQ(summaries[0], (SummaryRow{"r", "loss", "", 6.0, 1.0, 2, 1.0, 9.0, std::nullopt, "min"}));
    }
    storages.clear();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vondrik
