// The bare SQLite insert rates of the rows that bench/python_log_batch.py logs through the Python
// module, one prepared statement on a fresh file with the storage's schema and connection
// settings. The Python benchmark runs this program and sets its own rates against "points/s":
//   - BM_RawInsertTrackerRows: 100 runs x 10 series x 1,000 steps, 1,000 rows per transaction;
//   - BM_RawInsertSmallSteps: 1 run x 10 series x 20,000 steps, 10,000 rows per transaction, each
//     with one summary upsert per series.

#include "bench/metric_server_fixture.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace vondrik;

// One iteration writes 100 runs x 10 series x 1,000 steps, so kPoints is 1,000,000 rows;
// batch_rows covers 100 steps at a time, so each run takes 10 batches and kStepsPerBatch has to
// divide kSteps for kPoints to match what is written.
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

// A fresh database with the storage's schema (as the tracker's storage creates it), opened bare
// with the storage's connection settings.
sqlite3* open_bare(const std::filesystem::path& dir) {
    // Called only for the schema it leaves in dir/bench.db; the file is then opened again on its
    // own connection, so the timed inserts go through bare SQLite calls alone.
    bench::open_sqlite(dir);
    sqlite3* db = nullptr;
    sqlite3_open((dir / "bench.db").c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON", nullptr,
                 nullptr, nullptr);
    return db;
}

sqlite3_stmt* prepare_insert(sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    // Context is fixed to 'train', and the parameters ?1 to ?5 follow the bind order used by both
    // benchmarks.
    sqlite3_prepare_v2(db, "INSERT INTO metrics (run_id, step, wall_time, key, context, value) "
                           "VALUES (?1, ?2, ?3, ?4, 'train', ?5)", -1, &stmt, nullptr);
    return stmt;
}

// The rows of one batch in the order the Python benchmark logs them.
std::vector<Row> batch_rows(int run, int first_step) {
    std::vector<Row> rows;
    rows.reserve(kStepsPerBatch * kSeries);
    // Step-major order: all 10 series of step s come before step s+1. Values shrink with s and m,
    // e.g. s=0, m=0 gives 1.0 and s=99, m=9 gives 1/109.
    for (int s = first_step; s < first_step + kStepsPerBatch; ++s) {
        for (int m = 0; m < kSeries; ++m) {
            rows.push_back(Row{"run-" + std::to_string(run), s, 1.7e9 + s, "m" + std::to_string(m),
                               1.0 / (1.0 + s + m)});
        }
    }
    return rows;
}

void BM_RawInsertTrackerRows(benchmark::State& state) {
    // Built once, outside the timed loop, so string building is not counted: 1,000 batches of
    // 1,000 rows each.
    std::vector<std::vector<Row>> batches;
    for (int run = 0; run < kRuns; ++run)
        for (int step = 0; step < kSteps; step += kStepsPerBatch) batches.push_back(batch_rows(run, step));

    for (auto _ : state) {
        // Directory, schema and statement preparation are kept out of the timing; only the inserts
        // and commits are measured.
        state.PauseTiming();
        const auto dir = bench::fresh_dir("vondrik-raw-insert");
        sqlite3* db = open_bare(dir);
        sqlite3_stmt* stmt = prepare_insert(db);
        state.ResumeTiming();

        for (const auto& rows : batches) {
            // One transaction per batch, so 1,000 rows per commit; BEGIN IMMEDIATE takes the write
            // lock before the first insert.
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            for (const auto& r : rows) {
                // SQLITE_STATIC makes SQLite use the pointer without copying; the strings live in
                // batches for the whole function, so they stay valid until the next bind replaces
                // them.
                sqlite3_bind_text(stmt, 1, r.run_id.data(), static_cast<int>(r.run_id.size()), SQLITE_STATIC);
                sqlite3_bind_int64(stmt, 2, r.step);
                sqlite3_bind_double(stmt, 3, r.wall_time);
                sqlite3_bind_text(stmt, 4, r.key.data(), static_cast<int>(r.key.size()), SQLITE_STATIC);
                sqlite3_bind_double(stmt, 5, r.value);
                // SkipWithError does not leave the loop; the remaining rows are still stepped and
                // the run is reported as an error.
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
    // kIsRate divides by the measured time, here wall time because of UseRealTime: 3 iterations x
    // 1,000,000 points over the timed seconds.
    state.counters["points/s"] =
        benchmark::Counter(static_cast<double>(kPoints * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawInsertTrackerRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// 20,000 steps x 10 series is 200,000 rows; at 10,000 rows per transaction that is 1,000 steps
// each, so 20 commits, each ending with 10 summary upserts.
constexpr int kSmallSteps = 20'000;
constexpr int kRowsPerTransaction = 10'000;

void BM_RawInsertSmallSteps(benchmark::State& state) {
    const std::string run_id = "run-0";
    std::vector<std::string> keys;
    for (int m = 0; m < kSeries; ++m) keys.push_back("m" + std::to_string(m));
    // Running per-series aggregates kept in memory and written to run_summary at each commit; best
    // is the lowest value seen.
    struct Summary {
        double last = 0, best = 0, min = 0, max = 0;
        std::int64_t best_step = 0;
    };

    for (auto _ : state) {
        state.PauseTiming();
        const auto dir = bench::fresh_dir("vondrik-raw-small");
        sqlite3* db = open_bare(dir);
        sqlite3_stmt* insert = prepare_insert(db);
        sqlite3_stmt* upsert = nullptr;
        // On an existing (run_id, key, context) row, COALESCE keeps the stored column wherever the
        // new value is NULL, so user_val, bound NULL, is never overwritten.
        sqlite3_prepare_v2(db,
                           "INSERT INTO run_summary (run_id, key, context, last, best, best_step, min_val, max_val, "
                           "user_val) VALUES (?1, ?2, 'train', ?3, ?4, ?5, ?6, ?7, NULL) ON CONFLICT(run_id, key, "
                           "context) DO UPDATE SET last = COALESCE(excluded.last, run_summary.last), "
                           "best = COALESCE(excluded.best, run_summary.best), "
                           "best_step = COALESCE(excluded.best_step, run_summary.best_step), "
                           "min_val = COALESCE(excluded.min_val, run_summary.min_val), "
                           "max_val = COALESCE(excluded.max_val, run_summary.max_val), "
                           "user_val = COALESCE(excluded.user_val, run_summary.user_val)",
                           -1, &upsert, nullptr);
        std::vector<Summary> summaries(kSeries);
        state.ResumeTiming();

        int rows = 0;
        for (int s = 0; s < kSmallSteps; ++s) {
            // rows == 0 marks the first step of a new transaction.
            if (rows == 0) sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            for (int m = 0; m < kSeries; ++m) {
                const double value = 1.0 / (1.0 + s + m);
                sqlite3_bind_text(insert, 1, run_id.data(), static_cast<int>(run_id.size()), SQLITE_STATIC);
                sqlite3_bind_int64(insert, 2, s);
                sqlite3_bind_double(insert, 3, 1.7e9 + s);
                sqlite3_bind_text(insert, 4, keys[m].data(), static_cast<int>(keys[m].size()), SQLITE_STATIC);
                sqlite3_bind_double(insert, 5, value);
                if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert failed");
                sqlite3_reset(insert);
                Summary& sum = summaries[m];
                // Step 0 seeds every field, since the zero defaults would otherwise win min and
                // best. Values fall with s, so for m=0 max stays 1.0 from step 0 while min and
                // best end at 1/20,000, step 19,999.
                if (s == 0 || value < sum.best) {
                    sum.best = value;
                    sum.best_step = s;
                }
                sum.min = s == 0 ? value : std::min(sum.min, value);
                sum.max = s == 0 ? value : std::max(sum.max, value);
                sum.last = value;
            }
            rows += kSeries;
            // Keeps stepping until 10,000 rows, that is after s = 999, 1,999 and so on; the
            // last-step test also commits a final partial transaction if kSmallSteps is not a
            // multiple of 1,000.
            if (rows < kRowsPerTransaction && s + 1 < kSmallSteps) continue;
            // The summaries are cumulative across transactions, so each upsert writes totals over
            // all steps so far, not just this batch.
            for (int m = 0; m < kSeries; ++m) {
                const Summary& sum = summaries[m];
                sqlite3_bind_text(upsert, 1, run_id.data(), static_cast<int>(run_id.size()), SQLITE_STATIC);
                sqlite3_bind_text(upsert, 2, keys[m].data(), static_cast<int>(keys[m].size()), SQLITE_STATIC);
                sqlite3_bind_double(upsert, 3, sum.last);
                sqlite3_bind_double(upsert, 4, sum.best);
                sqlite3_bind_int64(upsert, 5, sum.best_step);
                sqlite3_bind_double(upsert, 6, sum.min);
                sqlite3_bind_double(upsert, 7, sum.max);
                if (sqlite3_step(upsert) != SQLITE_DONE) state.SkipWithError("upsert failed");
                sqlite3_reset(upsert);
            }
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            rows = 0;
        }

        state.PauseTiming();
        sqlite3_finalize(insert);
        sqlite3_finalize(upsert);
        sqlite3_close_v2(db);
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    // 5 iterations x 200,000 points, divided by the timed wall seconds.
    state.counters["points/s"] = benchmark::Counter(
        static_cast<double>(std::int64_t{kSmallSteps} * kSeries * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawInsertSmallSteps)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
