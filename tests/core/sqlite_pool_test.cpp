// Operations run on the calling thread, on a pooled connection or on the one the thread holds.
// Reading on several pooled connections at once: all parts run side by side on one snapshot,
// and a call that cannot get its workers, or whose snapshot check fails, runs nothing.

#include "core/storage/sqlite/connection_pool.hpp"
#include "core/storage/sqlite/database_url.hpp"
#include "core/storage/sqlite/operation_support.hpp"
#include "tests/core/sqlite_test_fixture.hpp"

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace vondrik::testing {
namespace {

using sqlite::Connection;
using sqlite::ConnectionPool;

class SqlitePoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fresh_temp_dir();
        file_ = dir_ / "pool.db";
        RawDb raw(file_);
        raw.exec("PRAGMA journal_mode = WAL");
        raw.exec("CREATE TABLE t (v INTEGER)");
        raw.exec("INSERT INTO t VALUES (1), (2)");
        // Helpers that open their connections slowly (a loaded or sanitized build) must not turn
        // a split read into a lone one here; only the test of busy workers wants the short wait.
        open_pool({.helper_start_wait = std::chrono::seconds(30)});
    }
    void open_pool(sqlite::PoolLimits limits) {
        pool_.reset();
        auto settings = sqlite::parse_database_url(file_.string());
        ASSERT_TRUE(settings);
        auto pool = ConnectionPool::create(*settings, limits);
        ASSERT_TRUE(pool);
        pool_ = std::move(*pool);
    }
    void TearDown() override {
        pool_.reset();
        std::filesystem::remove_all(dir_);
    }

    // Runs the group from inside a pool job, as storage operations do.
    template <typename Part, typename Agreed>
    StorageResult<bool> run_group(std::size_t parts, Part& part, Agreed& agreed) {
        return pool_->run([&](Connection&) { return pool_->run_in_read_transactions(parts, part, agreed); });
    }

    static std::int64_t rows_in_t(Connection& conn) { return *sqlite::fetch_count(conn, "SELECT COUNT(*) FROM t"); }

    std::filesystem::path dir_;
    std::filesystem::path file_;
    std::unique_ptr<ConnectionPool> pool_;
};

// Waits until `n` threads have arrived, or gives up after a while: parts that did not run side by
// side would otherwise hang the test.
class Rendezvous {
public:
    explicit Rendezvous(std::size_t n) : left_(n) {}
    bool arrive_and_wait() {
        std::unique_lock lock(mutex_);
        if (--left_ == 0) all_.notify_all();
        return all_.wait_for(lock, std::chrono::seconds(10), [&] { return left_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable all_;
    std::size_t left_;
};

TEST_F(SqlitePoolTest, JobsRunOnTheCallingThreadAndAHeldConnectionIsThatThreadsAlone) {
    auto where = [&] {
        return pool_->run([](Connection& conn) -> StorageResult<std::pair<std::thread::id, sqlite3*>> {
            return std::pair(std::this_thread::get_id(), conn.handle());
        });
    };
    auto pooled = where();
    ASSERT_TRUE(pooled);
    EXPECT_EQ(pooled->first, std::this_thread::get_id());

    auto held = pool_->hold_for_this_thread();
    ASSERT_TRUE(held);
    EXPECT_FALSE(pool_->hold_for_this_thread());
    auto own = where();
    EXPECT_EQ(own->second, (*held)->connection().handle());
    // A write transaction left open on the held connection does not reach other threads' jobs.
    (*held)->connection().execute("BEGIN IMMEDIATE").value();
    (*held)->connection().execute("INSERT INTO t VALUES (9)").value();
    std::pair<std::thread::id, sqlite3*> other;
    std::int64_t seen_elsewhere = 0;
    std::thread([&] {
        other = where().value();
        seen_elsewhere = pool_->run([](Connection& conn) -> StorageResult<std::int64_t> { return rows_in_t(conn); }).value();
    }).join();
    EXPECT_NE(other.second, (*held)->connection().handle());
    EXPECT_EQ(seen_elsewhere, 2);
    (*held)->connection().execute("ROLLBACK").value();

    held->reset();
    EXPECT_NE(where()->second, own->second);
}

TEST_F(SqlitePoolTest, PartsRunSideBySideOnOneSnapshot) {
    constexpr std::size_t kParts = 4;
    Rendezvous together(kParts);
    std::mutex mutex;
    std::set<sqlite3*> connections;
    std::vector<std::int64_t> counts;
    std::atomic<int> met{0};
    auto part = [&](std::size_t, Connection& conn) {
        if (together.arrive_and_wait()) ++met;
        std::lock_guard lock(mutex);
        connections.insert(conn.handle());
        counts.push_back(rows_in_t(conn));
    };
    // Every part has begun its transaction by now: this commit lands after their snapshot.
    auto agreed = [&] {
        RawDb(file_).exec("INSERT INTO t VALUES (3)");
        return true;
    };
    auto ran = run_group(kParts, part, agreed);
    ASSERT_TRUE(ran) << ran.error().display();
    EXPECT_TRUE(*ran);
    EXPECT_EQ(met, static_cast<int>(kParts));
    EXPECT_EQ(connections.size(), kParts);
    EXPECT_EQ(counts, std::vector<std::int64_t>(kParts, 2));
    auto after = pool_->run([](Connection& conn) -> StorageResult<std::int64_t> { return rows_in_t(conn); });
    EXPECT_EQ(*after, 3);
}

TEST_F(SqlitePoolTest, NothingRunsWhenTheSnapshotCheckFails) {
    std::atomic<int> parts_run{0};
    auto part = [&](std::size_t, Connection&) { ++parts_run; };
    auto disagree = [] { return false; };
    auto ran = run_group(3, part, disagree);
    ASSERT_TRUE(ran);
    EXPECT_FALSE(*ran);

    auto throws = []() -> bool { throw std::runtime_error("no memory"); };
    ran = run_group(3, part, throws);
    ASSERT_TRUE(ran);
    EXPECT_FALSE(*ran);
    EXPECT_EQ(parts_run, 0);
    // The helpers gave their workers back.
    auto agreed = [] { return true; };
    ran = run_group(4, part, agreed);
    ASSERT_TRUE(ran);
    EXPECT_TRUE(*ran);
    EXPECT_EQ(parts_run, 4);
}

TEST_F(SqlitePoolTest, TooFewIdleWorkersAnswerFalseInsteadOfWaiting) {
    open_pool({});
    // Three of the five workers are held; the group needs four besides its caller.
    std::latch release(1);
    std::latch held(3);
    std::vector<std::thread> holders;
    for (int i = 0; i < 3; ++i) {
        holders.emplace_back([&] {
            (void)pool_->run([&](Connection&) -> StorageResult<void> {
                held.count_down();
                release.wait();
                return {};
            });
        });
    }
    held.wait();
    std::atomic<int> parts_run{0};
    auto part = [&](std::size_t, Connection&) { ++parts_run; };
    auto agreed = [] { return true; };
    auto ran = run_group(4, part, agreed);
    release.count_down();
    for (auto& t : holders) t.join();
    ASSERT_TRUE(ran);
    EXPECT_FALSE(*ran);
    EXPECT_EQ(parts_run, 0);
}

TEST_F(SqlitePoolTest, APartThatThrowsFailsTheCall) {
    std::atomic<int> parts_done{0};
    auto part = [&](std::size_t i, Connection&) {
        if (i == 1) throw std::runtime_error("part failed");
        ++parts_done;
    };
    auto agreed = [] { return true; };
    auto ran = run_group(3, part, agreed);
    ASSERT_FALSE(ran);
    EXPECT_NE(ran.error().display().find("part failed"), std::string::npos);
    EXPECT_EQ(parts_done, 2);
}

}  // namespace
}  // namespace vondrik::testing
