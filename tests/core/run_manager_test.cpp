#include "core/run_manager/run_manager.hpp"
#include "core/run_manager/sweep.hpp"

#include "core/log/logger.hpp"
#include "tests/support/memory_storage.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vondrik {
namespace {

using testing::MemoryStorage;

constexpr double kNow = 1'000'000.0;

RunMeta run_meta(std::string id, std::string state, std::optional<double> heartbeat_at, double created_at = 1.0) {
    RunMeta run;
    run.run_id = std::move(id);
    run.project = "p";
    run.state = std::move(state);
    run.config = JsonValue::object();
    run.env = JsonValue::object();
    run.created_at = created_at;
    run.heartbeat_at = heartbeat_at;
    return run;
}

// Captures every log line in memory for the duration of a test.
class CapturedLog {
public:
    CapturedLog() {
        stream_ = open_memstream(&buffer_, &length_);
        logger_ = std::make_unique<log::Logger>(
            log::LoggerOptions{.filter = *log::LevelFilter::parse("info"), .console = stream_});
        previous_ = log::replace_global_for_testing(logger_.get());
    }
    ~CapturedLog() {
        log::replace_global_for_testing(previous_);
        std::fclose(stream_);
        std::free(buffer_);
    }
    std::vector<std::string> lines() {
        std::fflush(stream_);
        std::vector<std::string> out;
        std::string text(buffer_, length_);
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find('\n', start);
            out.push_back(text.substr(start, end - start));
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return out;
    }
    std::size_t count(const std::string& needle) {
        std::size_t n = 0;
        for (const auto& line : lines()) n += line.find(needle) != std::string::npos ? 1 : 0;
        return n;
    }

private:
    std::FILE* stream_ = nullptr;
    char* buffer_ = nullptr;
    std::size_t length_ = 0;
    std::unique_ptr<log::Logger> logger_;
    log::Logger* previous_ = nullptr;
};

class RunManagerTest : public ::testing::Test {
protected:
    std::shared_ptr<MemoryStorage> storage_ = std::make_shared<MemoryStorage>();
    double now_ = kNow;
    RunManager manager_{storage_, std::chrono::seconds(60), [this] { return now_; }};

    void add(const RunMeta& run) { ASSERT_TRUE(storage_->upsert_run(run).has_value()); }
    std::string state_of(const std::string& id) { return (*storage_->get_run(id))->state; }
};

TEST(RunState, StoredNames) {
    struct Case { std::string stored; RunState state; };
    for (const Case& c : {Case{"running", RunState::Running}, Case{"finished", RunState::Finished},
                          Case{"crashed", RunState::Crashed}, Case{"killed", RunState::Killed},
                          Case{"archived", RunState::Running}, Case{"Finished", RunState::Running},
                          Case{"", RunState::Running}}) {
        EXPECT_EQ(run_state_from_stored(c.stored), c.state) << c.stored;
    }
    for (RunState s : {RunState::Running, RunState::Finished, RunState::Crashed, RunState::Killed}) {
        EXPECT_EQ(run_state_from_stored(run_state_name(s)), s);
    }
}

TEST_F(RunManagerTest, TransitionsFromEveryState) {
    struct Case { std::string stored; RunState target; std::string expected; };
    const std::vector<Case> cases = {
        {"running", RunState::Finished, "finished"},
        {"running", RunState::Crashed, "crashed"},
        {"running", RunState::Killed, "killed"},
        {"running", RunState::Running, "running"},
        {"archived", RunState::Finished, "finished"},
        {"unheard-of", RunState::Finished, "finished"},
        {"finished", RunState::Crashed, "finished"},
        {"finished", RunState::Running, "finished"},
        {"crashed", RunState::Finished, "crashed"},
        {"crashed", RunState::Running, "crashed"},
        {"killed", RunState::Finished, "killed"},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string id = "run_" + std::to_string(i++);
        add(run_meta(id, c.stored, 10.0));
        const std::size_t writes = storage_->call_count("upsert_run");
        ASSERT_TRUE(manager_.transition(id, c.target).has_value()) << c.stored;
        EXPECT_EQ(state_of(id), c.expected) << c.stored << " -> " << run_state_name(c.target);
        // One state change that finds the run; never an upsert that could write a deleted run back.
        EXPECT_EQ(storage_->call_count("upsert_run"), writes) << c.stored;
    }
}

TEST_F(RunManagerTest, TransitionOfUnknownRunIsNotFoundAndStoresNothing) {
    EXPECT_EQ(manager_.transition("nope", RunState::Finished).error(), StorageError::not_found("nope"));
    EXPECT_EQ(storage_->call_count("upsert_run"), 0u);
    EXPECT_TRUE(storage_->runs().empty());
}

TEST_F(RunManagerTest, TransitionReturnsStorageFailures) {
    add(run_meta("r", "running", 10.0));
    storage_->fail("set_run_state", StorageError::database("write"), 1);
    EXPECT_EQ(manager_.transition("r", RunState::Finished).error(), StorageError::database("write"));
    EXPECT_EQ(state_of("r"), "running");
}

TEST_F(RunManagerTest, HeartbeatStoresTheClockTime) {
    add(run_meta("r", "running", std::nullopt));
    ASSERT_TRUE(manager_.heartbeat("r").has_value());
    EXPECT_EQ((*storage_->get_run("r"))->heartbeat_at, kNow);
    const auto missing = manager_.heartbeat("nope");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), StorageError::Kind::NotFound);
}

TEST_F(RunManagerTest, TimeoutBoundaryIsStrict) {
    CapturedLog log;
    add(run_meta("exactly_60", "running", kNow - 60.0));
    add(run_meta("over_60", "running", kNow - 60.001));
    add(run_meta("fresh", "running", kNow - 1.0));
    add(run_meta("never_beat", "running", std::nullopt, 0.0));
    add(run_meta("archived", "archived", 0.0));
    add(run_meta("finished", "finished", 0.0));

    const auto crashed = manager_.check_timeouts();
    ASSERT_TRUE(crashed.has_value());
    EXPECT_EQ(*crashed, 1u);
    EXPECT_EQ(state_of("over_60"), "crashed");
    for (const char* id : {"exactly_60", "fresh", "never_beat"}) EXPECT_EQ(state_of(id), "running") << id;
    EXPECT_EQ(state_of("archived"), "archived");
    EXPECT_EQ(state_of("finished"), "finished");

    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("WARN"), std::string::npos);
    EXPECT_NE(lines[0].find("run marked crashed: heartbeat timeout"), std::string::npos);
    EXPECT_NE(lines[0].find("over_60"), std::string::npos);
}

TEST_F(RunManagerTest, SweepLogsTheCountOnlyWhenRunsCrashed) {
    CapturedLog log;
    add(run_meta("old", "running", kNow - 61.0));
    run_heartbeat_sweep_once(manager_);
    EXPECT_EQ(log.count("run marked crashed: heartbeat timeout"), 1u);
    EXPECT_EQ(log.count("runs timed out and marked crashed"), 1u);
    EXPECT_EQ(log.count("crashed=1"), 1u);

    run_heartbeat_sweep_once(manager_);  // nothing left to time out
    EXPECT_EQ(log.lines().size(), 2u);
}

// Over more than two pages, stale runs among fresh, silent and finished ones: every stale one is
// found, and the sweep reads only ids and heartbeats, never a run whole.
TEST_F(RunManagerTest, SweepSeesEveryRunningRunAndReadsNoRunWhole) {
    const int runs = 2 * static_cast<int>(kSweepPageRuns) + 7;
    int stale = 0;
    for (int i = 0; i < runs; ++i) {
        RunMeta run = run_meta("r" + std::to_string(i), "running", kNow - 100.0, i);
        if (i % 3 == 1) run.heartbeat_at = kNow - 1.0;
        if (i % 5 == 2) run.heartbeat_at.reset();
        if (i % 7 == 3) run.state = "finished";
        run.config = JsonValue::object({{"big", std::string(1000, 'x')}});
        stale += run.state == "running" && run.heartbeat_at == kNow - 100.0 ? 1 : 0;
        add(run);
    }
    const auto calls_before = storage_->calls().size();
    const auto crashed = manager_.check_timeouts();
    const auto calls = storage_->calls();
    ASSERT_TRUE(crashed.has_value());
    EXPECT_EQ(*crashed, static_cast<std::uint64_t>(stale));
    for (int i = 0; i < runs; ++i) {
        const auto run = *storage_->get_run("r" + std::to_string(i));
        const bool was_stale = i % 3 != 1 && i % 5 != 2 && i % 7 != 3;
        EXPECT_EQ(run->state, was_stale ? "crashed" : (i % 7 == 3 ? "finished" : "running")) << run->run_id;
    }
    for (auto it = calls.begin() + static_cast<std::ptrdiff_t>(calls_before); it != calls.end(); ++it) {
        EXPECT_TRUE(*it == "list_running_heartbeats" || *it == "set_run_state") << *it;
    }
}

TEST_F(RunManagerTest, SweepFailures) {
    CapturedLog log;
    add(run_meta("a", "running", kNow - 100.0, 2.0));
    add(run_meta("b", "running", kNow - 100.0, 1.0));

    storage_->fail("list_running_heartbeats", StorageError::database("locked"), 1);
    run_heartbeat_sweep_once(manager_);
    EXPECT_EQ(log.count("check_timeouts failed: database error: locked"), 1u);

    // The first failed write ends the sweep; the other run waits for the next one.
    storage_->fail("set_run_state", StorageError::io("disk full"), 1);
    const auto failed = manager_.check_timeouts();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), StorageError::io("disk full"));
    EXPECT_EQ(state_of("a"), "running");
    EXPECT_EQ(state_of("b"), "running");

    const auto retried = manager_.check_timeouts();
    ASSERT_TRUE(retried.has_value());
    EXPECT_EQ(*retried, 2u);
}

// Storage failing for its resources (descriptors, a read error, a lock) holds the sweep for a
// whole time-out, so that runs whose heartbeats failed meanwhile are not marked crashed for it;
// another failure does not.
TEST_F(RunManagerTest, ASweepFailingForResourcesHoldsTheNextForATimeOut) {
    CapturedLog log;
    add(run_meta("a", "running", kNow - 100.0));
    struct Case {
        const char* what;
        StorageError error;
        SweepOutcome outcome;
    };
    const Case cases[] = {
        {"descriptors", StorageError::io("Too many open files").unwritable(), SweepOutcome::Passing},
        {"a read error", StorageError::io("Input/output error"), SweepOutcome::Passing},
        {"a lock", StorageError::database("database is locked").busy(), SweepOutcome::Passing},
        {"a broken record", StorageError::json("expected value"), SweepOutcome::Failed},
    };
    for (const auto& c : cases) {
        storage_->fail("list_running_heartbeats", c.error, 1);
        EXPECT_EQ(run_heartbeat_sweep_once(manager_), c.outcome) << c.what;
    }
    EXPECT_EQ(state_of("a"), "running");

    const std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    const auto due = now + kHeartbeatSweepInterval;
    EXPECT_EQ(sweep_held_until(SweepOutcome::Passing, due, now, kDefaultRunTimeout), now + kDefaultRunTimeout);
    EXPECT_EQ(sweep_held_until(SweepOutcome::Failed, due, now, kDefaultRunTimeout), due);
    EXPECT_EQ(sweep_held_until(SweepOutcome::Done, due, now, kDefaultRunTimeout), due);

    EXPECT_EQ(run_heartbeat_sweep_once(manager_), SweepOutcome::Done);
    EXPECT_EQ(state_of("a"), "crashed");
}

TEST_F(RunManagerTest, SweepRechecksRunsThatChangedAfterTheListing) {
    add(run_meta("finished_meanwhile", "running", kNow - 100.0));
    add(run_meta("beat_meanwhile", "running", kNow - 100.0));
    add(run_meta("deleted_meanwhile", "running", kNow - 100.0));
    add(run_meta("still_silent", "running", kNow - 100.0));
    // The clock is read right after the listing: change the runs there, as a finish request,
    // a heartbeat request and a deletion running alongside the sweep would.
    bool interleaved = false;
    RunManager manager(storage_, std::chrono::seconds(60), [&] {
        if (!interleaved) {
            interleaved = true;
            EXPECT_TRUE(manager_.transition("finished_meanwhile", RunState::Finished).has_value());
            EXPECT_TRUE(storage_->heartbeat("beat_meanwhile", kNow).has_value());
            EXPECT_TRUE(storage_->delete_run("deleted_meanwhile").has_value());
        }
        return kNow;
    });
    const auto crashed = manager.check_timeouts();
    ASSERT_TRUE(crashed.has_value());
    EXPECT_EQ(*crashed, 1u);
    EXPECT_EQ(state_of("finished_meanwhile"), "finished");
    EXPECT_EQ(state_of("beat_meanwhile"), "running");
    EXPECT_EQ(state_of("still_silent"), "crashed");
    EXPECT_FALSE(storage_->get_run("deleted_meanwhile")->has_value());
}

}  // namespace
}  // namespace vondrik
