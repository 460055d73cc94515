// The bare SQLite insert rate of the rows that bench/python_log_batch.py logs through the Python
// module: 100 runs x 10 series x 1,000 steps, 1,000 rows per transaction, one prepared statement
// on a fresh file with the storage's schema and connection settings. The Python benchmark runs
// this program and sets its own rate against "points/s".

#include "bench/metric_server_fixture.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace vondrik;

constexpr int kRuns = 100;
constexpr int kSeries = 10;
constexpr int kSteps = 1000;
constexpr int kStepsPerBatch = 100;
constexpr std::int64_t kPoints = std::int64_t{kRuns} * kSeries * kSteps;

struct Row {
    std::string run_id;
    std::int64_t step;
    double wall_time;
    std::string key;
    double value;
};

// The rows of one batch in the order the Python benchmark logs them.
std::vector<Row> batch_rows(int run, int first_step) {
    std::vector<Row> rows;
    rows.reserve(kStepsPerBatch * kSeries);
    for (int s = first_step; s < first_step + kStepsPerBatch; ++s) {
        for (int m = 0; m < kSeries; ++m) {
            rows.push_back(Row{"run-" + std::to_string(run), s, 1.7e9 + s, "m" + std::to_string(m),
                               1.0 / (1.0 + s + m)});
        }
    }
    return rows;
}

void BM_RawInsertTrackerRows(benchmark::State& state) {
    std::vector<std::vector<Row>> batches;
    for (int run = 0; run < kRuns; ++run)
        for (int step = 0; step < kSteps; step += kStepsPerBatch) batches.push_back(batch_rows(run, step));

    for (auto _ : state) {
        state.PauseTiming();
        const auto dir = bench::fresh_dir("vondrik-raw-insert");
        bench::open_sqlite(dir);  // the schema, as the tracker's storage creates it
        sqlite3* db = nullptr;
        sqlite3_open((dir / "bench.db").c_str(), &db);
        sqlite3_busy_timeout(db, 5000);
        sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO metrics (run_id, step, wall_time, key, context, value) "
                               "VALUES (?1, ?2, ?3, ?4, 'train', ?5)", -1, &stmt, nullptr);
        state.ResumeTiming();

        for (const auto& rows : batches) {
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            for (const auto& r : rows) {
                sqlite3_bind_text(stmt, 1, r.run_id.data(), static_cast<int>(r.run_id.size()), SQLITE_STATIC);
                sqlite3_bind_int64(stmt, 2, r.step);
                sqlite3_bind_double(stmt, 3, r.wall_time);
                sqlite3_bind_text(stmt, 4, r.key.data(), static_cast<int>(r.key.size()), SQLITE_STATIC);
                sqlite3_bind_double(stmt, 5, r.value);
                if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("insert failed");
                sqlite3_reset(stmt);
            }
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }

        state.PauseTiming();
        sqlite3_finalize(stmt);
        sqlite3_close_v2(db);
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.counters["points/s"] =
        benchmark::Counter(static_cast<double>(kPoints * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawInsertTrackerRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
