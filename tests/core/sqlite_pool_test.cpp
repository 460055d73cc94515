// Operations run on the calling thread, on a pooled connection or on the one the thread holds.
// Reading on several pooled connections at once: all parts run side by side on one snapshot,
// and a call that cannot get its workers, or whose snapshot check fails, runs nothing. Long reads
// and split reads get connections that keep a file map, every other job one without, within the
// same limit and wait.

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

    // Runs the group from inside a pool job, as storage operations do, that job's connection
    // taking part 0.
    template <typename Part, typename Agreed>
    StorageResult<bool> run_group(std::size_t parts, Part& part, Agreed& agreed) {
        return pool_->run([&](Connection& own) { return pool_->run_in_read_transactions(own, parts, part, agreed); });
    }

    static std::int64_t rows_in_t(Connection& conn) { return *sqlite::fetch_count(conn, "SELECT COUNT(*) FROM t"); }
    static std::int64_t map_size(Connection& conn) { return *sqlite::fetch_count(conn, "PRAGMA mmap_size"); }

    // The connection a job of each kind runs on, and the size of its file map.
    StorageResult<std::pair<sqlite3*, std::int64_t>> lookup() {
        return pool_->run([](Connection& conn) -> StorageResult<std::pair<sqlite3*, std::int64_t>> {
            return std::pair(conn.handle(), map_size(conn));
        });
    }
    StorageResult<std::pair<sqlite3*, std::int64_t>> long_read() {
        return pool_->run_long_read([](Connection& conn) -> StorageResult<std::pair<sqlite3*, std::int64_t>> {
            return std::pair(conn.handle(), map_size(conn));
        });
    }

    // An observer keeping in `most` the most connections ever open at once.
    static std::function<void(std::size_t, std::size_t)> keep_most_open(std::atomic<std::size_t>& most) {
        return [&most](std::size_t open, std::size_t) {
            for (auto seen = most.load(); open > seen && !most.compare_exchange_weak(seen, open);) {
            }
        };
    }

    // Two jobs of one kind side by side: in a pool of two, both connections open for that kind.
    void open_both(bool long_reads) {
        std::latch both(2);
        std::vector<std::thread> jobs;
        for (int i = 0; i < 2; ++i) {
            jobs.emplace_back([&] {
                auto job = [&](Connection&) -> StorageResult<void> {
                    both.arrive_and_wait();
                    return {};
                };
                (void)(long_reads ? pool_->run_long_read(job) : pool_->run(job));
            });
        }
        for (auto& t : jobs) t.join();
    }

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

TEST_F(SqlitePoolTest, PartsRunSideBySideOnOneSnapshotTheFirstOnTheCallersConnection) {
    constexpr std::size_t kParts = 4;
    Rendezvous together(kParts);
    std::mutex mutex;
    std::set<sqlite3*> connections;
    std::vector<std::int64_t> counts;
    std::atomic<int> met{0};
    sqlite3* first_on = nullptr;
    std::thread::id first_thread;
    auto part = [&](std::size_t i, Connection& conn) {
        if (together.arrive_and_wait()) ++met;
        std::lock_guard lock(mutex);
        connections.insert(conn.handle());
        counts.push_back(rows_in_t(conn));
        if (i == 0) {
            first_on = conn.handle();
            first_thread = std::this_thread::get_id();
        }
    };
    // Every part has begun its transaction by now, the caller's last: this commit lands after
    // their snapshot.
    auto agreed = [&] {
        RawDb(file_).exec("INSERT INTO t VALUES (3)");
        return true;
    };
    sqlite3* own_handle = nullptr;
    auto ran = pool_->run([&](Connection& own) {
        own_handle = own.handle();
        return pool_->run_in_read_transactions(own, kParts, part, agreed);
    });
    ASSERT_TRUE(ran) << ran.error().display();
    EXPECT_TRUE(*ran);
    EXPECT_EQ(met, static_cast<int>(kParts));
    EXPECT_EQ(connections.size(), kParts);
    EXPECT_EQ(counts, std::vector<std::int64_t>(kParts, 2));
    EXPECT_EQ(first_on, own_handle);
    EXPECT_EQ(first_thread, std::this_thread::get_id());
    // The caller's snapshot ended with the call.
    auto after = pool_->run([](Connection& conn) -> StorageResult<std::int64_t> { return rows_in_t(conn); });
    EXPECT_EQ(*after, 3);
}

// A commit after the snapshot the caller wants, before its own snapshot began: the check made in
// that snapshot sees it, and no part runs.
TEST_F(SqlitePoolTest, TheSnapshotCheckRunsInTheCallersSnapshotBegunAfterTheOthers) {
    std::atomic<int> parts_run{0};
    auto part = [&](std::size_t, Connection&) { ++parts_run; };
    StorageResult<bool> ran = false;
    (void)pool_->run([&](Connection& own) -> StorageResult<void> {
        auto before = sqlite::fetch_count(own, "PRAGMA data_version");
        RawDb(file_).exec("INSERT INTO t VALUES (3)");
        auto same_version = [&] { return *sqlite::fetch_count(own, "PRAGMA data_version") == *before; };
        ran = pool_->run_in_read_transactions(own, 3, part, same_version);
        return {};
    });
    ASSERT_TRUE(ran);
    EXPECT_FALSE(*ran);
    EXPECT_EQ(parts_run, 0);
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
    // Three of the five connections are held and the caller has a fourth; the group needs three
    // besides its caller.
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

TEST_F(SqlitePoolTest, LongReadsAndSplitReadsKeepAFileMapLookupsNone) {
    auto first_lookup = lookup();
    auto first_long = long_read();
    ASSERT_TRUE(first_lookup && first_long);
    EXPECT_EQ(first_lookup->second, 0);
    EXPECT_GT(first_long->second, 0);
    EXPECT_NE(first_lookup->first, first_long->first);
    // Each kind comes back to its own idle connection, whatever was used last.
    EXPECT_EQ(lookup()->first, first_lookup->first);
    EXPECT_EQ(long_read()->first, first_long->first);
    EXPECT_EQ(lookup()->first, first_lookup->first);

    std::mutex mutex;
    std::vector<std::int64_t> part_maps;
    auto part = [&](std::size_t, Connection& conn) {
        const auto size = map_size(conn);
        std::lock_guard lock(mutex);
        part_maps.push_back(size);
    };
    auto agreed = [] { return true; };
    auto ran = pool_->run_long_read([&](Connection& own) { return pool_->run_in_read_transactions(own, 3, part, agreed); });
    ASSERT_TRUE(ran && *ran);
    ASSERT_EQ(part_maps.size(), 3u);
    for (auto size : part_maps) EXPECT_GT(size, 0);
}

// With every connection open and idle for the other kind, a lookup closes a mapped one and opens
// its own in its place, while a long read takes a connection without a map as it is: the limit
// holds either way and no connection changes its map.
TEST_F(SqlitePoolTest, AFullPoolLendsLookupsNoMapAndLongReadsWhatIsIdle) {
    std::atomic<std::size_t> most_open{0};
    open_pool({.max_connections = 2, .observer = keep_most_open(most_open)});
    open_both(true);
    auto plain = lookup();
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->second, 0);
    auto mapped = long_read();
    ASSERT_TRUE(mapped);
    EXPECT_GT(mapped->second, 0);
    EXPECT_NE(mapped->first, plain->first);
    EXPECT_EQ(lookup()->first, plain->first);

    // Lookups needed their connections just now, however slow the machine.
    open_pool({.max_connections = 2, .ping_after_idle = std::chrono::hours(1), .observer = keep_most_open(most_open)});
    open_both(false);
    auto unmapped_read = long_read();
    ASSERT_TRUE(unmapped_read);
    EXPECT_EQ(unmapped_read->second, 0);
    EXPECT_EQ(most_open, 2u);
}

// Connections lookups opened in a burst and have not needed since (past the ping limit, here
// none) make way for mapped ones, one each time a long read finds the pool full; lookups then get
// one back without a map.
TEST_F(SqlitePoolTest, ALongReadReplacesAConnectionLookupsNoLongerNeed) {
    std::atomic<std::size_t> most_open{0};
    open_pool({.max_connections = 2,
               .ping_after_idle = std::chrono::milliseconds(0),
               .observer = keep_most_open(most_open)});
    open_both(false);

    auto mapped = long_read();
    ASSERT_TRUE(mapped);
    EXPECT_GT(mapped->second, 0);
    EXPECT_EQ(long_read()->first, mapped->first);
    auto plain = lookup();
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->second, 0);
    EXPECT_NE(plain->first, mapped->first);
    EXPECT_EQ(most_open, 2u);
}

TEST_F(SqlitePoolTest, ALongReadWaitsForAConnectionWithinTheAcquireLimit) {
    for (bool given_back : {true, false}) {
        SCOPED_TRACE(given_back ? "given back" : "kept past the limit");
        open_pool({.max_connections = 1,
                   .acquire_timeout = given_back ? std::chrono::milliseconds(30'000) : std::chrono::milliseconds(100)});
        std::latch holding(1);
        std::latch release(1);
        std::thread holder([&] {
            (void)pool_->run([&](Connection&) -> StorageResult<void> {
                holding.count_down();
                release.wait();
                return {};
            });
        });
        holding.wait();
        StorageResult<std::pair<sqlite3*, std::int64_t>> got = std::unexpected(StorageError::database("not run"));
        std::thread reader([&] { got = long_read(); });
        if (given_back) release.count_down();
        reader.join();
        if (!given_back) release.count_down();
        holder.join();
        if (given_back) {
            ASSERT_TRUE(got) << got.error().display();
        } else {
            ASSERT_FALSE(got);
            EXPECT_NE(got.error().display().find("timed out"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace vondrik::testing
