// Another connection holds the database's write lock for 12 s (a backup, an sqlite3 shell, a
// script's own transaction) while a client posts a 10-point batch every 0.5 s to the server
// (the real HTTP layer, routes, queue and writer over SQLite, on 127.0.0.1):
//   - BM_IngestThroughALongLock: points acknowledged (200) and points stored once the lock is let
//     go, the points stored more than once, the answers other than 200, and how long after the
//     lock went every point acknowledged while it was held was stored.
// Target: every acknowledged point stored, none twice. The lock outlasts the writer's 5 s busy
// wait more than twice. Every loop is bounded by a count and a time.

#include "bench/metric_server_fixture.hpp"
#include "bench/raw_sqlite.hpp"

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace vondrik;
using namespace vondrik::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPoints = 10;  // per batch
constexpr auto kEvery = 500ms;
constexpr int kBatches = 36;  // 18 s of posting
constexpr auto kLockAt = 2s;
constexpr auto kLockFor = 12s;
constexpr auto kStoreLimit = 60s;  // for the last points to be stored

void BM_IngestThroughALongLock(benchmark::State& state) {
    for (auto _ : state) {
        const auto dir = fresh_dir("vondrik-locked-database");
        std::int64_t acknowledged = 0;
        std::int64_t other = 0;
        std::int64_t stored = 0;
        std::int64_t distinct = 0;
        double stored_after_s = -1;
        {
            MetricServer server(open_sqlite(dir));
            server.add_run("locked");
            const auto start = Clock::now();
            RawConnection holder(dir / "bench.db");
            std::atomic<std::int64_t> acknowledged_now{0};
            std::thread lock([&] {
                std::this_thread::sleep_until(start + kLockAt);
                holder.exec("BEGIN IMMEDIATE");
                std::this_thread::sleep_until(start + kLockAt + kLockFor);
                const std::int64_t backlog = acknowledged_now.load() * kPoints;
                holder.exec("COMMIT");
                const auto freed = Clock::now();
                while (Clock::now() - freed < kStoreLimit) {
                    if (holder.count("SELECT COUNT(*) FROM metrics") >= backlog) {
                        stored_after_s = std::chrono::duration<double>(Clock::now() - freed).count();
                        break;
                    }
                    std::this_thread::sleep_for(5ms);
                }
            });
            {
                Client client(server.port());
                for (int b = 0; b < kBatches; ++b) {
                    std::this_thread::sleep_until(start + b * kEvery);
                    const auto status = client.request("POST", "/api/v1/ingest", metric_batch("locked", b, 1, kPoints),
                                                       "application/msgpack");
                    if (status == 200) {
                        ++acknowledged;
                        ++acknowledged_now;
                    } else {
                        ++other;
                    }
                }
            }
            lock.join();
            RawConnection reader(dir / "bench.db");
            const std::int64_t expected = acknowledged * kPoints;
            const auto posted = Clock::now();
            while (Clock::now() - posted < kStoreLimit) {
                stored = reader.count("SELECT COUNT(*) FROM metrics");
                if (stored >= expected) break;
                std::this_thread::sleep_for(20ms);
            }
            distinct = reader.count("SELECT COUNT(*) FROM (SELECT DISTINCT run_id, step, key, context FROM metrics)");
        }
        std::filesystem::remove_all(dir);
        state.counters["points_acknowledged"] = static_cast<double>(acknowledged * kPoints);
        state.counters["points_stored"] = static_cast<double>(stored);
        state.counters["points_stored_twice"] = static_cast<double>(stored - distinct);
        state.counters["answers_not_200"] = static_cast<double>(other);
        state.counters["stored_after_lock_s"] = stored_after_s;
    }
}
BENCHMARK(BM_IngestThroughALongLock)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
