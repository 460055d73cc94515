// A script's tracker writing a database another program holds locked past the busy wait: its
// writer keeps the logged batches until the lock is let go, and a release that gives up on it
// still ends.

#include "core/storage/sqlite/connection.hpp"
#include "python/tracker/tracker.hpp"
#include "tests/core/sqlite_test_fixture.hpp"
#include "tests/support/log_pipe.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vondrik {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kWaitsForTheLock = "storage locked by another connection, the writer tries again";

// MessagePack of one array-form metric envelope of run "r" holding `value` under "loss".
std::vector<std::uint8_t> loss_batch(std::uint8_t step, std::uint8_t value) {
    const std::string bytes = std::string("\x91\x96\xA6metric\xA1r", 11) + static_cast<char>(step) +
                              std::string("\xCB\x40\x8F\x40\0\0\0\0\0", 9) + "\xA0\x81\xA4loss" +
                              static_cast<char>(value);
    return {bytes.begin(), bytes.end()};
}

class TrackerUnderALock : public ::testing::Test {
protected:
    ~TrackerUnderALock() override { sqlite::set_busy_timeout(busy_before); }

    void SetUp() override {
        dir = testing::fresh_temp_dir();
        file = dir / "locked.db";
        auto opened = tracker::Tracker::open(tracker::TrackerOptions{.db_path = file.string()});
        ASSERT_TRUE(opened);
        tracker = std::move(*opened);
        ASSERT_TRUE(tracker->create_run(tracker::NewRun{.run_id = "r", .project = "p", .name = "n"}));
    }
    void TearDown() override {
        tracker.reset();
        std::filesystem::remove_all(dir);
    }

    std::string count_of(const char* table) {
        return testing::RawDb(file).scalar(std::string("SELECT COUNT(*) FROM ") + table);
    }

    // Short for every connection the tracker opens, its writer's among them.
    std::chrono::milliseconds busy_before = sqlite::set_busy_timeout(20ms);
    std::filesystem::path dir;
    std::filesystem::path file;
    std::unique_ptr<tracker::Tracker> tracker;
};

TEST_F(TrackerUnderALock, LoggedBatchesAreStoredOnceTheLockIsLetGo) {
    testing::RawDb holder(file);
    holder.exec("BEGIN IMMEDIATE");
    testing::LogPipe log;
    for (std::uint8_t step = 1; step <= 3; ++step) ASSERT_TRUE(tracker->log_batch(loss_batch(step, step)));
    ASSERT_EQ(log.wait_for({kWaitsForTheLock, "insert_metrics failed"}), kWaitsForTheLock);
    holder.exec("COMMIT");
    EXPECT_EQ(tracker->drain(), 0u);
    tracker->close();
    const auto lines = log.rest();
    for (const auto& line : lines) EXPECT_EQ(line.find("failed"), std::string::npos) << line;
    EXPECT_EQ(count_of("metrics"), "3");
    EXPECT_EQ(testing::RawDb(file).scalar("SELECT min_val || ' ' || max_val FROM run_summary"), "1.0 3.0");
}

// The count says every batch not stored, the one in the writer's hands with those queued, and
// the batch given up reaches no tap, whose summary write would only wait for the lock again.
TEST_F(TrackerUnderALock, AReleaseThatGivesUpOnTheLockEndsAndCountsEveryBatchNotStored) {
    testing::RawDb holder(file);
    holder.exec("BEGIN IMMEDIATE");
    testing::LogPipe log;
    ASSERT_TRUE(tracker->log_batch(loss_batch(1, 1)));
    ASSERT_EQ(log.wait_for({kWaitsForTheLock, "insert_metrics failed"}), kWaitsForTheLock);
    for (std::uint8_t step = 2; step <= 4; ++step) ASSERT_TRUE(tracker->log_batch(loss_batch(step, step)));  // queued
    const auto limit_before = tracker::set_drain_limit(0ms);
    EXPECT_EQ(tracker->drain(), 4u);
    tracker::set_drain_limit(limit_before);
    tracker->close();  // returns: the writer gave the batch in hand up
    holder.exec("ROLLBACK");
    for (const auto& line : log.rest()) EXPECT_EQ(line.find("tap processing failed"), std::string::npos) << line;
    EXPECT_EQ(count_of("metrics"), "0");
}

}  // namespace
}  // namespace vondrik
