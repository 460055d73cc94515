// Large deletions beside another project's steady writes (SQLite):
//   - BM_ProjectDeletionBesideWrites: a project of 32 finished runs of 400,000 points each (4 keys
//     x 100,000 steps);
//   - BM_RunDeletionBesideWrites: one finished run of 4,000,000 points (4 keys x 1,000,000 steps).
// A client of another project posts 10-point batches every 5 ms over HTTP, and a second writer on
// its own connection commits one row every 5 ms and times how long it waits for the write lock.
// Reported:
//   - acked_points / stored_points: every acknowledged point must be stored;
//   - lock_wait_max_s: the longest a writer waited for the write lock during the deletion;
//   - deletion_s: the deletion's answer time, with its status.
// Target: nothing acknowledged is lost and no writer waits as much as a second. Every loop is
// bounded by a count and a time; everything runs on 127.0.0.1.

#include "bench/metric_server_fixture.hpp"
#include "bench/raw_sqlite.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using namespace vondrik;
using namespace vondrik::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kKeys = 4;
constexpr int kPointsPerBatch = 10;
constexpr auto kPace = 5ms;
constexpr auto kBefore = 1s;             // writes before the deletion goes out
constexpr auto kAfter = 1s;              // and after its answer
constexpr auto kDrainLimit = 30s;        // for the writer to store what was acknowledged
constexpr int kMaxBatches = 200'000;     // bounds the client whatever happens

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

sqlite3* open_raw(const std::filesystem::path& dir) {
    sqlite3* db = nullptr;
    if (sqlite3_open((dir / "bench.db").c_str(), &db) != SQLITE_OK) throw std::runtime_error("open failed");
    sqlite3_busy_timeout(db, 5000);  // as the server's connections
    return db;
}

struct Outcome {
    std::int64_t acked = 0;
    std::int64_t stored = 0;
    double lock_wait_max_s = 0;
    int lock_wait_failures = 0;  // gave up after the busy time-out
    double deletion_s = 0;
    unsigned status = 0;
};

// Deletes `runs` runs of `steps_per_key` steps per key: their project when there are several, the
// run itself when there is one.
Outcome run_once(int runs, int steps_per_key) {
    const auto dir = fresh_dir("vondrik-project-deletion");
    Outcome out;
    {
        MetricServer server(open_sqlite(dir));
        server.add_run("live");
        const std::int64_t owner = server.storage()->get_user_by_username("bench").value()->id.value();
        for (int r = 0; r < runs; ++r) {
            RunMeta run;
            run.run_id = "doomed-" + std::to_string(r);
            run.project = "doomed";
            run.state = "finished";
            run.config = JsonValue::object();
            run.env = JsonValue::object();
            run.created_at = 1.7e9;
            run.owner_id = owner;
            if (!server.storage()->upsert_run(run)) throw std::runtime_error("upsert_run failed");
        }
        sqlite3* raw = open_raw(dir);
        for (int r = 0; r < runs; ++r) {
            exec(raw, "WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i + 1 < " +
                          std::to_string(std::int64_t{kKeys} * steps_per_key) +
                          ") INSERT INTO metrics (run_id, step, wall_time, key, context, value) SELECT 'doomed-" +
                          std::to_string(r) + "', i / " + std::to_string(kKeys) + ", 1.7e9, 'k' || (i % " +
                          std::to_string(kKeys) + "), '', i * 0.001 FROM s");
        }
        exec(raw, "CREATE TABLE IF NOT EXISTS lock_probe (at REAL)");

        std::atomic<bool> stop{false};
        std::atomic<std::int64_t> acked{0};
        std::thread client([&] {
            Client c(server.port());
            auto next = Clock::now();
            for (int b = 0; b < kMaxBatches && !stop.load(); ++b) {
                if (c.request("POST", "/api/v1/ingest", metric_batch("live", b, 1, kPointsPerBatch),
                              "application/msgpack") == 200)
                    acked += kPointsPerBatch;
                next += kPace;
                std::this_thread::sleep_until(next);
            }
        });
        std::atomic<bool> deleting{false};
        std::thread probe([&] {
            sqlite3* db = open_raw(dir);
            for (int i = 0; i < kMaxBatches && !stop.load(); ++i) {
                const auto begin = Clock::now();
                const bool locked = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
                const double waited = seconds(Clock::now() - begin);
                if (locked) {
                    exec(db, "INSERT INTO lock_probe VALUES (1); COMMIT");
                } else {
                    ++out.lock_wait_failures;
                }
                if (deleting.load()) out.lock_wait_max_s = std::max(out.lock_wait_max_s, waited);
                std::this_thread::sleep_for(kPace);
            }
            sqlite3_close_v2(db);
        });

        std::this_thread::sleep_for(kBefore);
        {
            Client c(server.port());
            deleting = true;
            const auto begin = Clock::now();
            const std::string target = runs > 1 ? "/api/v1/projects/doomed/delete" : "/api/v1/runs/doomed-0/delete";
            out.status = c.request("POST", target);
            out.deletion_s = seconds(Clock::now() - begin);
        }
        std::this_thread::sleep_for(kAfter);
        deleting = false;
        stop = true;
        client.join();
        probe.join();
        out.acked = acked.load();
        out.stored = count_until(raw, "SELECT COUNT(*) FROM metrics WHERE run_id = 'live'", out.acked, kDrainLimit);
        sqlite3_close_v2(raw);
    }
    std::filesystem::remove_all(dir);
    return out;
}

void report(benchmark::State& state, const Outcome& o) {
    state.SetIterationTime(o.deletion_s);
    state.counters["acked_points"] = static_cast<double>(o.acked);
    state.counters["stored_points"] = static_cast<double>(o.stored);
    state.counters["lost_points"] = static_cast<double>(o.acked - o.stored);
    state.counters["lock_wait_max_s"] = o.lock_wait_max_s;
    state.counters["lock_wait_failures"] = o.lock_wait_failures;
    state.counters["deletion_s"] = o.deletion_s;
    state.counters["status"] = o.status;
}

void BM_ProjectDeletionBesideWrites(benchmark::State& state) {
    for (auto _ : state) report(state, run_once(32, 100'000));
}
BENCHMARK(BM_ProjectDeletionBesideWrites)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_RunDeletionBesideWrites(benchmark::State& state) {
    for (auto _ : state) report(state, run_once(1, 1'000'000));
}
BENCHMARK(BM_RunDeletionBesideWrites)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
