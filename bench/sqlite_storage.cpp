// The SQLite backend against a bare prepared statement on the same schema and settings:
// metric inserts in 1,000-row batches (unchecked and checked against their run), a thinned
// 100,000-point chart query, get_run and heartbeat. Each storage figure ("per_s") carries the
// rate of the same work done with a bare prepared statement ("raw_per_s") and their ratio
// ("vs_raw") as counters. For the chart query the bare statement is the plain window-function
// thinning query.

#include "core/storage/sqlite/metric_query.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unistd.h>

namespace vondrik {
namespace {

// Measures the SQLite storage's metric inserts, a thinned chart query, get_run and heartbeat, and
// beside each figure times the same work done through a bare connection on a file with the same
// schema. Each benchmark first times the storage call in its state loop, then opens a Raw
// connection on the storage's file and times an equivalent prepared statement with rate_of. report
// then writes both rates and their ratio. The chart and runs databases are built once by
// function-local statics and shared by the benchmarks that use them, and every database file lives
// under one process-wide temporary directory.
constexpr int kBatch = 1000;
// Rows in a batch are spread over this many keys, so a 1,000-row batch covers 100 steps.
constexpr int kSeries = 10;
// Total points of the "chart" run, 10,000 steps for each of the 10 series.
constexpr int kChartPoints = 100'000;
// Target point count per series for thinning, bound as the query's ?5.
constexpr std::uint64_t kThinTo = 1000;

// The benchmark's files live in one directory removed when the program ends.
struct BenchDir {
    // The process id keeps two concurrent benchmark processes from sharing or deleting each
    // other's files.
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("vondrik-bench-" + std::to_string(::getpid()));
    ~BenchDir() { std::filesystem::remove_all(path); }
};

std::filesystem::path bench_file(const std::string& name) {
    // Static, so the directory object is made on the first call and its destructor removes the
    // whole tree when the program exits.
    static BenchDir bench_dir;
    const auto& dir = bench_dir.path;
    std::filesystem::create_directories(dir);
    auto file = dir / (name + ".db");
    // Deletes any earlier database together with its WAL and shared-memory files, so each caller
    // starts from an empty file and no stale log is replayed into it.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
    return file;
}

// Aborts the process on failure, because every benchmark depends on a working storage and there is
// no way to carry on without one.
std::shared_ptr<SqliteStorage> open_storage(const std::filesystem::path& file) {
    auto s = SqliteStorage::open(file.string());
    if (!s) {
        std::fprintf(stderr, "open failed: %s\n", s.error().display().c_str());
        std::abort();
    }
    return *s;
}

// A bare connection on a file the storage has created, with the storage's own settings.
struct Raw {
    explicit Raw(const std::filesystem::path& file) {
        // The return codes here are not checked, so a failure only shows up later in prepare,
        // which aborts.
        sqlite3_open(file.c_str(), &db);
        sqlite3_busy_timeout(db, 5000);
        sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON", nullptr,
                     nullptr, nullptr);
    }
    ~Raw() { sqlite3_close_v2(db); }
    sqlite3_stmt* prepare(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "prepare failed: %s\n", sqlite3_errmsg(db));
            std::abort();
        }
        return stmt;
    }
    sqlite3* db = nullptr;
};

// Row i of a batch gets step first_step + i / 10 and key "m" + i % 10, so i = 23 gives step
// first_step + 2 and key "m3". The wall_time and value come from i alone.
std::vector<MetricRow> batch(const std::string& run, std::int64_t first_step) {
    std::vector<MetricRow> rows;
    rows.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i) {
        rows.push_back(MetricRow{run, first_step + i / kSeries, 1.7e9 + i, "m" + std::to_string(i % kSeries), "train",
                                 0.001 * i});
    }
    return rows;
}

void raw_insert_batch(Raw& raw, sqlite3_stmt* stmt, const std::vector<MetricRow>& rows) {
    // One IMMEDIATE transaction per batch, as the storage uses, so each batch costs a single
    // commit and not 1,000 of them.
    sqlite3_exec(raw.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const auto& r : rows) {
        // SQLITE_STATIC is valid because the rows outlive each step, and the bindings are replaced
        // on every row.
        sqlite3_bind_text(stmt, 1, r.run_id.data(), static_cast<int>(r.run_id.size()), SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 2, r.step);
        sqlite3_bind_double(stmt, 3, r.wall_time);
        sqlite3_bind_text(stmt, 4, r.key.data(), static_cast<int>(r.key.size()), SQLITE_STATIC);
        sqlite3_bind_text(stmt, 5, r.context.data(), static_cast<int>(r.context.size()), SQLITE_STATIC);
        sqlite3_bind_double(stmt, 6, r.value);
        sqlite3_step(stmt);
        // Resetting returns the same prepared statement to its start for the next row, so nothing
        // is prepared again inside the loop.
        sqlite3_reset(stmt);
    }
    sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
}

// Operations per second of fn, timed over at least ~0.3 s.
double rate_of(const std::function<void()>& fn, double ops_per_call = 1.0) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::int64_t calls = 0;
    // Runs fn at least once and stops at the first check past 300 ms. For example, 30 batch calls
    // with ops_per_call 1000 over 0.3 s give 100,000 rows/s.
    while (Clock::now() - start < std::chrono::milliseconds(300)) {
        fn();
        ++calls;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(calls) * ops_per_call / seconds;
}

// Sets per_s (the storage's rate over the timed loop), raw_per_s and vs_raw (their ratio).
void report(benchmark::State& state, double ops, double seconds, double raw_rate) {
    // A zero time yields a rate of 0 instead of a division by zero. vs_raw above 1 means the
    // storage beat the bare statement; 80,000 against 100,000 gives 0.8.
    const double rate = seconds > 0 ? ops / seconds : 0;
    state.counters["per_s"] = rate;
    state.counters["raw_per_s"] = raw_rate;
    state.counters["vs_raw"] = raw_rate > 0 ? rate / raw_rate : 0;
}

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Argument 1: each call checked against the run, as the ingestion writer stores what the ingest
// route accepted (the stamp is looked up inside the insert's transaction).
void BM_InsertMetrics(benchmark::State& state) {
    const auto file = bench_file("insert");
    auto storage = open_storage(file);
    std::optional<RunChecks> checks;
    // A non-zero argument creates the run and records its stamp, so every insert is checked
    // against that run.
    if (state.range(0) != 0) {
        RunMeta run{.run_id = "run", .project = "p", .state = "running"};
        if (!storage->upsert_run(run)) std::abort();
        checks = RunChecks{.expected = {{"run", {storage->get_run("run").value()->stamp}}}};
    }
    std::int64_t step = 0;
    double seconds = 0;
    for (auto _ : state) {
        // Building the batch is left out of the framework's timing, and the separate seconds total
        // covers only the insert call itself.
        state.PauseTiming();
        auto rows = batch("run", step);
        // Advances by 100 steps, so consecutive batches do not reuse steps.
        step += kBatch / kSeries;
        state.ResumeTiming();
        const auto start = Clock::now();
        if (!storage->insert_metrics(rows, checks ? &*checks : nullptr)) state.SkipWithError("insert failed");
        seconds += since(start);
    }

    // The same batches through a bare prepared statement, on a fresh file of the same schema.
    const auto raw_file = bench_file("insert-raw");
    // Called only so the storage creates its schema on the fresh file; the returned pointer is not
    // kept.
    open_storage(raw_file);
    Raw raw(raw_file);
    auto* stmt = raw.prepare("INSERT INTO metrics (run_id, step, wall_time, key, context, value) VALUES (?, ?, ?, ?, ?, ?)");
    std::vector<std::vector<MetricRow>> batches;
    // Fifty batches are built ahead of time so that row building stays out of the timed raw loop.
    for (int i = 0; i < 50; ++i) batches.push_back(batch("run", i * (kBatch / kSeries)));
    std::size_t next = 0;
    // next++ modulo 50 cycles through the prebuilt batches, and kBatch makes the rate count rows
    // and not calls.
    const double raw_rate = rate_of([&] { raw_insert_batch(raw, stmt, batches[next++ % batches.size()]); }, kBatch);
    sqlite3_finalize(stmt);
    report(state, static_cast<double>(state.iterations()) * kBatch, seconds, raw_rate);
}
// Argument 0 inserts without checks and argument 1 checks against the run.
BENCHMARK(BM_InsertMetrics)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 100,000-point run of 10 series, every series thinned to 1,000 points.
struct Chart {
    Chart() : file(bench_file("chart")), storage(open_storage(file)) {
        // Step advances by 100 per 1,000-row batch, so 100 batches fill 10,000 steps of 10 series,
        // 100,000 points in total.
        for (std::int64_t step = 0; step < kChartPoints / kSeries; step += kBatch / kSeries) {
            if (!storage->insert_metrics(batch("chart", step))) std::abort();
        }
        // Other runs in the same table, as a real database would have.
        for (int r = 0; r < 5; ++r) {
            // Each of the five other runs gets 100 batches, 100,000 rows, so the query must pick
            // "chart" out of 600,000 rows.
            for (std::int64_t step = 0; step < 10'000; step += kBatch / kSeries) {
                if (!storage->insert_metrics(batch("other" + std::to_string(r), step))) std::abort();
            }
        }
    }
    std::filesystem::path file;
    std::shared_ptr<SqliteStorage> storage;
};

Chart& chart() {
    // Built on first use, before either benchmark's start time is taken, so the fill is never part
    // of any timed figure.
    static Chart c;
    return c;
}

std::size_t raw_query(Raw& raw, sqlite3_stmt* stmt, bool numbered_all) {
    // Parameter 1 restricts to the "chart" run and parameter 5 is the per-series point target.
    sqlite3_bind_text(stmt, 1, "chart", -1, SQLITE_STATIC);
    if (numbered_all) {
        // NULL makes the generic query's (?N IS NULL OR ...) filters let every key, context and
        // step through.
        sqlite3_bind_null(stmt, 2);
        sqlite3_bind_null(stmt, 3);
        sqlite3_bind_null(stmt, 4);
    }
    sqlite3_bind_int64(stmt, 5, static_cast<sqlite3_int64>(kThinTo));
    std::size_t rows = 0;
    // Converting each row costs the same as the storage's own conversion, so both sides do equal
    // work.
    std::vector<MetricRow> out;  // converted like the storage converts, for a fair comparison
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        out.push_back(MetricRow{reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), sqlite3_column_int64(stmt, 1),
                                sqlite3_column_double(stmt, 2),
                                reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)),
                                reinterpret_cast<const char*>(sqlite3_column_text(stmt, 4)),
                                sqlite3_column_double(stmt, 5)});
        ++rows;
    }
    // Reset keeps the bindings, so the same statement can be run again by the next rate_of call.
    sqlite3_reset(stmt);
    (void)raw;
    return rows;
}

// Ranks each key and context series by step and keeps every row when total is 5 or fewer, keeps
// the last row, and otherwise keeps every ceil(total/?5)-th row. For 10,000 rows and ?5 = 1000 the
// stride is 10, which keeps rn 1, 11, …, 9991 plus rn 10000, 1,001 rows in all.
const char* kGenericQuery =
    "SELECT run_id, step, wall_time, key, context, value FROM ( SELECT run_id, step, wall_time, key, context, value, "
    "ROW_NUMBER() OVER (PARTITION BY key, context ORDER BY step ASC) AS rn, COUNT(*) OVER (PARTITION BY key, context) "
    "AS total FROM metrics WHERE (?1 IS NULL OR run_id = ?1) AND (?2 IS NULL OR key = ?2) AND (?3 IS NULL OR context = "
    "?3) AND (?4 IS NULL OR step > ?4 OR key LIKE 'system/%') ) WHERE total <= ?5 OR rn = total OR (rn - 1) % ((total + "
    "?5 - 1) / ?5) = 0 ORDER BY step ASC";

void BM_QueryThinnedChart(benchmark::State& state) {
    auto& c = chart();
    std::size_t points = 0;
    // A single span covers all iterations, and it is divided by the iteration count in report.
    const auto start = Clock::now();
    for (auto _ : state) {
        auto rows = c.storage->query_metrics(MetricQuery{.run_id = "chart", .max_points = kThinTo});
        if (!rows) state.SkipWithError("query failed");
        points = rows->size();
        benchmark::DoNotOptimize(rows);
    }
    const double seconds = since(start);
    // Reports the size of the last result, which shows the thinned point count.
    state.counters["points"] = static_cast<double>(points);
    // The bare comparison: the one thinning statement with (?N IS NULL OR ...) filters and
    // window functions, and the same ranking specialised to the run filter.
    Raw raw(c.file);
    auto* generic = raw.prepare(kGenericQuery);
    auto* window = raw.prepare(sqlite::metric_query_sql(sqlite::kFilterRun));
    // The generic query's rate is the one reported as raw_per_s.
    report(state, static_cast<double>(state.iterations()), seconds, rate_of([&] { raw_query(raw, generic, true); }));
    // The statement built for the run filter alone is reported separately, so the cost of the
    // generic NULL checks can be seen.
    state.counters["window_raw_per_s"] = rate_of([&] { raw_query(raw, window, false); });
    sqlite3_finalize(generic);
    sqlite3_finalize(window);
}
BENCHMARK(BM_QueryThinnedChart)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Runs {
    Runs() : file(bench_file("runs")), storage(open_storage(file)) {
        // A thousand runs, each with a small nested config, env and tag list, so a lookup reads a
        // realistic row from a table that is not trivial.
        for (int i = 0; i < 1000; ++i) {
            RunMeta run{.run_id = "run_" + std::to_string(i), .project = "p", .state = "running",
                        .config = JsonValue{{"lr", 0.001}, {"layers", {64, 64, 10}}, {"optimizer", "adam"}},
                        .env = JsonValue{{"host", "node-1"}}, .created_at = 1.7e9 + i,
                        .tags = std::vector<std::string>{"baseline"}};
            if (!storage->upsert_run(run)) std::abort();
        }
    }
    std::filesystem::path file;
    std::shared_ptr<SqliteStorage> storage;
};

Runs& runs() {
    static Runs r;
    return r;
}

void BM_GetRun(benchmark::State& state) {
    auto& r = runs();
    const auto start = Clock::now();
    for (auto _ : state) {
        auto run = r.storage->get_run("run_500");
        // Fails when the call errors or when it finds no run.
        if (!run || !*run) state.SkipWithError("get_run failed");
        benchmark::DoNotOptimize(run);
    }
    const double seconds = since(start);
    Raw raw(r.file);
    auto* stmt = raw.prepare(
        "SELECT run_id, project, group_name, name, state, config, env, git_commit, sweep_id, created_at, heartbeat_at, "
        "tags, owner_id FROM runs WHERE run_id = ?");
    report(state, static_cast<double>(state.iterations()), seconds, rate_of([&] {
               sqlite3_bind_text(stmt, 1, "run_500", -1, SQLITE_STATIC);
               sqlite3_step(stmt);
               std::string config(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 5)));
               benchmark::DoNotOptimize(config);
               sqlite3_reset(stmt);
           }));
    sqlite3_finalize(stmt);
}
BENCHMARK(BM_GetRun)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Heartbeat(benchmark::State& state) {
    auto& r = runs();
    double ts = 1.8e9;
    const auto start = Clock::now();
    for (auto _ : state) {
        // ts keeps increasing, so each heartbeat writes a new value, and the raw loop below
        // continues from where this loop stopped.
        if (!r.storage->heartbeat("run_500", ts += 1.0)) state.SkipWithError("heartbeat failed");
    }
    const double seconds = since(start);
    Raw raw(r.file);
    auto* stmt = raw.prepare("UPDATE runs SET heartbeat_at = ? WHERE run_id = ?");
    report(state, static_cast<double>(state.iterations()), seconds, rate_of([&] {
               sqlite3_bind_double(stmt, 1, ts += 1.0);
               sqlite3_bind_text(stmt, 2, "run_500", -1, SQLITE_STATIC);
               sqlite3_step(stmt);
               sqlite3_reset(stmt);
           }));
    sqlite3_finalize(stmt);
}
BENCHMARK(BM_Heartbeat)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace vondrik
