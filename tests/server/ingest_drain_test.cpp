// The end of ingestion at shutdown: a writer that keeps storing is waited for past the stall
// limit and joined; one stuck in a tap ends the process on the spot with a failure status, the
// dropped batches logged and the log written out.

#include "server/app/ingest_drain.hpp"

#include "core/ingest/batch_names.hpp"
#include "core/ingest/writer.hpp"
#include "tests/server/gate_tap.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_storage.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <optional>
#include <sstream>

namespace vondrik {
namespace {

using namespace std::chrono_literals;

// Signals when the writer is inside it, then never lets go.
class StuckTap final : public BatchTap {
public:
    explicit StuckTap(std::latch& entered) : entered_(entered) {}
    StorageResult<void> on_batch(const ConvertedBatch&) override {
        entered_.count_down();
        std::promise<void>().get_future().wait();
        return {};
    }

private:
    std::latch& entered_;
};

// A writer slower than the test's stall limit in all, but quick enough batch by batch: each
// batch takes three quarters of the limit on the queue's stall clock.
class SlowTap final : public BatchTap {
public:
    SlowTap(testing::ManualClock& clock, std::chrono::milliseconds each) : clock_(clock), each_(each) {}
    StorageResult<void> on_batch(const ConvertedBatch&) override {
        clock_.advance(each_);
        return {};
    }

private:
    testing::ManualClock& clock_;
    std::chrono::milliseconds each_;
};

std::thread start_writer(std::shared_ptr<IngestQueue> queue, std::shared_ptr<testing::MemoryStorage> storage,
                         TapList taps) {
    return std::thread([queue, storage, taps = std::move(taps)]() mutable {
        run_ingestion_writer_with_taps(queue, storage, std::move(taps));
    });
}

EnvelopeBatch one_point(std::int64_t step) {
    return {Envelope{"metric", "r", step, 1.0, "", {{"loss", JsonValue(1.0)}}}};
}

// A batch as large as a whole group, so that the writer finishes it on its own.
EnvelopeBatch one_group(std::int64_t step) {
    Envelope envelope{"metric", "r", step, 1.0, "", {}};
    for (std::size_t m = 0; m < kMaxGroupValues; ++m) envelope.payload.emplace("m" + std::to_string(m), JsonValue(1.0));
    return {std::move(envelope)};
}

TEST(FinishIngestion, WaitsPastTheStallLimitWhileTheWriterStoresAndLosesNothing) {
    constexpr auto kLimit = 1000ms;
    auto queue = std::make_shared<IngestQueue>();
    testing::ManualClock clock;
    queue->set_stall_clock(clock.reader());
    auto storage = std::make_shared<testing::MemoryStorage>();
    constexpr int kBatches = 10;  // seven and a half limits in all
    for (int i = 0; i < kBatches; ++i) ASSERT_TRUE(queue->send(one_group(i), 1));
    TapList taps;
    taps.push_back(std::make_unique<SlowTap>(clock, kLimit * 3 / 4));
    std::thread writer = start_writer(queue, storage, std::move(taps));
    log::LogGuard guard;
    finish_ingestion(*queue, writer, guard, kLimit);
    EXPECT_FALSE(writer.joinable());
    EXPECT_EQ(storage->metrics().size(), kBatches * kMaxGroupValues);
    EXPECT_EQ(queue->settled(), static_cast<std::uint64_t>(kBatches));
}

// The acknowledged backlog filled to its bound while the writer holds its first batch: each user
// offers two batches; a second batch is refused once users with batches queued hold three
// quarters of the bound, and the first batch of a user holding nothing takes the rest, up to the
// bound less the slice kept for smaller batches, and no further. The shutdown then stores every batch acknowledged, and nothing of those
// refused.
TEST(FinishIngestion, ABacklogAtItsBoundIsStoredWhole) {
    auto storage = std::make_shared<testing::MemoryStorage>();
    storage->batch_series_bound = 10;
    auto queue = std::make_shared<IngestQueue>(100, std::size_t{1} << 20, max_backlog_series(*storage));
    auto gate = std::make_shared<testing::GateTap>();
    TapList taps;
    taps.push_back(std::make_unique<SharedTap>(gate));
    std::thread writer = start_writer(queue, storage, std::move(taps));

    constexpr std::int64_t kUsers = kBacklogBatches / 2 + 2;
    std::size_t acknowledged = 0;
    std::size_t refused = 0;
    for (std::int64_t user = 1; user <= kUsers; ++user) {
        for (int k = 0; k < 2; ++k) {
            Envelope envelope{"metric", "r" + std::to_string(user), k, 1.0, "", {}};
            for (int m = 0; m < 10; ++m) envelope.payload.emplace("m" + std::to_string(m), JsonValue(1.0));
            EnvelopeBatch batch{std::move(envelope)};
            const std::size_t series = batch_series(*storage, batch);
            ASSERT_EQ(series, 10u);
            auto room = queue->try_reserve(1, ClientKey::user(user));
            ASSERT_TRUE(room && *room);
            const auto offered = queue->offer(std::move(batch), std::move(*room), series);
            if (offered == IngestQueue::Offer::Full) {
                ++refused;
                continue;
            }
            ASSERT_EQ(offered, IngestQueue::Offer::Queued) << "user " << user << " batch " << k;
            ++acknowledged;
        }
    }
    EXPECT_EQ(acknowledged, kBacklogBatches - 1);
    EXPECT_EQ(refused, 5u);
    EXPECT_EQ(queue->cost(), queue->max_cost() - 10);

    gate->release();
    log::LogGuard guard;
    finish_ingestion(*queue, writer, guard, 30s);
    EXPECT_FALSE(writer.joinable());
    EXPECT_EQ(storage->metrics().size(), acknowledged * 10);
    EXPECT_EQ(queue->settled(), acknowledged);
    EXPECT_EQ(queue->cost(), 0u);
}

// A store whose writer groups end at a failed call, as SQLite's do, so that a group is stored
// again batch by batch.
class GroupingStorage final : public testing::MemoryStorage {
public:
    StorageResult<std::unique_ptr<WriteSession>> open_write_session() const override {
        struct Session final : WriteSession {
            StorageResult<bool> begin_group() override { return true; }
            bool group_intact() const override { return false; }
        };
        return std::make_unique<Session>();
    }
};

// The group's first call fails on a locked database; then every call of the group stored again
// waits most of the limit, as under a lock another process holds, and the drain looks each
// time. It sees the writer work through the group and loses nothing.
TEST(FinishIngestion, AGroupStoredAgainBatchByBatchKeepsTheDrainWaiting) {
    constexpr auto kLimit = 1000ms;
    constexpr int kBatches = 8;
    auto queue = std::make_shared<IngestQueue>();
    testing::ManualClock clock;
    queue->set_stall_clock(clock.reader());
    auto storage = std::make_shared<GroupingStorage>();
    storage->fail("insert_metrics", StorageError::database("database is locked"), 1);
    storage->before("insert_metrics", [&] {
        clock.advance(kLimit * 3 / 4);
        testing::check_stalls(*queue, 1);  // the drain's wait
    });
    for (int i = 0; i < kBatches; ++i) ASSERT_TRUE(queue->send(one_point(i), 1));

    std::latch draining(1);
    std::thread writer([&, queue, storage] {
        draining.wait();
        run_ingestion_writer_with_taps(queue, storage, {});
    });
    std::thread drain([&] {
        log::LogGuard guard;
        finish_ingestion(*queue, writer, guard, kLimit);
    });
    while (queue->settle_waiters() == 0) std::this_thread::yield();
    draining.count_down();
    drain.join();
    EXPECT_FALSE(writer.joinable());
    EXPECT_EQ(storage->call_count("insert_metrics"), 1u + kBatches);  // the group, then each batch
    EXPECT_EQ(storage->metrics().size(), static_cast<std::size_t>(kBatches));
    EXPECT_EQ(queue->settled(), static_cast<std::uint64_t>(kBatches));
}

std::string read_logs(const std::filesystem::path& dir) {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    return all;
}

// A writer stuck in a tap, waiting for a lock another program keeps or for a full disk to
// take its batch, stores nothing: its tries are no progress.
TEST(FinishIngestionDeathTest, AStuckWriterEndsTheProcessWithAFailureAndTheTrueCountLogged) {
    struct Case {
        const char* name;
        std::optional<StorageError> failure;  // none: stuck in a tap
    };
    const Case cases[] = {
        {"stuck in a tap", std::nullopt},
        {"waiting for a lock", StorageError::database("database is locked").busy()},
        {"waiting for a full disk", StorageError::database("database or disk is full (code 13)").unwritable()},
        {"waiting for a read-only file", StorageError::io("Read-only file system").unwritable()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool locked = c.failure.has_value();
        const auto dir = testing::fresh_temp_dir();
        EXPECT_EXIT(
            {
                auto guard = log::init_logging(dir);
                if (!guard) std::abort();
                auto queue = std::make_shared<IngestQueue>();
                auto storage = std::make_shared<testing::MemoryStorage>();
                std::latch entered(1);
                std::atomic<bool> told{false};
                TapList taps;
                if (locked) {
                    storage->fail("insert_metrics", *c.failure);
                    storage->before("insert_metrics", [&] {
                        if (!told.exchange(true)) entered.count_down();
                    });
                } else {
                    taps.push_back(std::make_unique<StuckTap>(entered));
                }
                std::thread writer = start_writer(queue, storage, std::move(taps));
                queue->send(one_point(0), 1);
                entered.wait();
                queue->send(one_point(1), 1);
                queue->send(one_point(2), 1);
                finish_ingestion(*queue, writer, *guard, 50ms);
                std::abort();  // never reached
            },
            ::testing::ExitedWithCode(kDroppedBatchesExitStatus), "");
        const std::string logged = read_logs(dir);
        const auto at = logged.find("ingest batches dropped at shutdown");
        ASSERT_NE(at, std::string::npos) << logged;
        // The two queued and the one the writer never finished.
        EXPECT_NE(logged.find("count=3", at), std::string::npos) << logged;
        std::filesystem::remove_all(dir);
    }
}

}  // namespace
}  // namespace vondrik
