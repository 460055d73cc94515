// Sustained ingest over HTTP against what SQLite itself can store. Clients on keep-alive
// connections POST pre-built batches to the vondrik-server binary, run as its own process
// (bench/server_process.hpp: VONDRIK_BENCH_SERVER measures another build the same way), and the
// clock stops when every acknowledged point is in SQLite:
//   - BM_IngestHttpVsBare: 1, 4 and 16 clients send batches of 1,000 points (100 steps of 10
//     metrics); target at 4 clients: vs_bare >= 0.85; and 4 clients send batches of 20,000 points
//     (2,000 steps);
//   - BM_IngestHttpSmallBatches: 16 clients send one step of 10 metrics per request for 5 s, to
//     one run or each to a run of its own, the shape of a training loop that logs every step;
//     target: vs_bare >= 0.4. Only the real server shows what each request's trips through its
//     blocking pool cost: its I/O threads and pool are sized by the machine.
// In the same run a bare prepared-statement loop inserts the same rows, with the same index, into
// a database of its own in 10,000-row transactions, each with one summary upsert per series it
// touched; "vs_bare" is the ratio of the two rates, measured side by side so that load from
// elsewhere hits both; "acked/stored" is the share of the time the clients took to be answered;
// "server us/request" and "server us/point" are the server process's processor time per request
// and per stored point, from the first request until every point is stored.

#include "bench/metric_server_fixture.hpp"
#include "bench/server_process.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace vondrik;
using namespace vondrik::bench;
using Clock = std::chrono::steady_clock;

constexpr int kSteps = 100;
constexpr int kMetrics = 10;

// Batches per iteration, shared out among the clients: 192 of 100 steps, 48 of larger ones.
int batches_of(int steps) { return steps <= kSteps ? 192 : 48; }

std::string run_of(int client) { return "bench-run-" + std::to_string(client); }

// A raw connection to the benchmark's database file, with the server's connection pragmas.
class RawConnection {
public:
    explicit RawConnection(const std::filesystem::path& file) {
        if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open failed");
        exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA busy_timeout = 5000");
    }
    ~RawConnection() {
        sqlite3_finalize(max_rowid_);
        sqlite3_close_v2(db_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void exec(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    }
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
        return stmt;
    }
    std::int64_t max_metric_rowid() {
        if (max_rowid_ == nullptr) max_rowid_ = prepare("SELECT COALESCE(MAX(rowid), 0) FROM metrics");
        sqlite3_step(max_rowid_);
        const std::int64_t n = sqlite3_column_int64(max_rowid_, 0);
        sqlite3_reset(max_rowid_);
        return n;
    }

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* max_rowid_ = nullptr;
};

void step_done(sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(sqlite3_db_handle(stmt)));
    sqlite3_reset(stmt);
}

// The writer's work with nothing around it: rows go into one transaction until it holds 10,000,
// which then gets one summary upsert per series it touched and commits.
class BareInserter {
public:
    static constexpr int kRowsPerTransaction = 10'000;

    explicit BareInserter(const std::filesystem::path& dir) : storage_(open_sqlite(dir)), raw_(dir / "bench.db") {
        insert_ = raw_.prepare(
            "INSERT INTO metrics (run_id, step, wall_time, key, context, value) VALUES (?, ?, ?, ?, ?, ?)");
        upsert_ = raw_.prepare(
            "INSERT INTO run_summary (run_id, key, context, last, best, best_step, min_val, max_val, user_val) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL) ON CONFLICT(run_id, key, context) DO UPDATE SET "
            "last = COALESCE(excluded.last, run_summary.last), best = COALESCE(excluded.best, run_summary.best), "
            "best_step = COALESCE(excluded.best_step, run_summary.best_step), "
            "min_val = COALESCE(excluded.min_val, run_summary.min_val), "
            "max_val = COALESCE(excluded.max_val, run_summary.max_val), "
            "user_val = COALESCE(excluded.user_val, run_summary.user_val)");
    }
    ~BareInserter() {
        sqlite3_finalize(insert_);
        sqlite3_finalize(upsert_);
    }

    // The rows of metric_batch(run_id, first_step, steps, kMetrics).
    void add(const std::string& run_id, std::int64_t first_step, int steps) {
        if (rows_ == 0) raw_.exec("BEGIN IMMEDIATE");
        for (int s = 0; s < steps; ++s) {
            const std::int64_t step = first_step + s;
            for (int m = 0; m < kMetrics; ++m) {
                const double value = 1.0 / (1.0 + static_cast<double>(step + m));
                sqlite3_bind_text(insert_, 1, run_id.data(), static_cast<int>(run_id.size()), SQLITE_STATIC);
                sqlite3_bind_int64(insert_, 2, step);
                sqlite3_bind_double(insert_, 3, 1.7e9 + static_cast<double>(step));
                sqlite3_bind_text(insert_, 4, kKeys[m], -1, SQLITE_STATIC);
                sqlite3_bind_text(insert_, 5, "train", -1, SQLITE_STATIC);
                sqlite3_bind_double(insert_, 6, value);
                step_done(insert_);
                Summary& summary = touched_[{run_id, m}];
                if (!summary.seen || value < summary.best) {
                    summary.best = value;
                    summary.best_step = step;
                }
                summary.max = summary.seen ? std::max(summary.max, value) : value;
                summary.min = summary.seen ? std::min(summary.min, value) : value;
                summary.last = value;
                summary.seen = true;
            }
        }
        rows_ += steps * kMetrics;
        if (rows_ >= kRowsPerTransaction) finish();
    }

    // Writes the summaries and commits what is open.
    void finish() {
        if (rows_ == 0) return;
        for (const auto& [series, s] : touched_) {
            const std::string& run_id = series.first;
            sqlite3_bind_text(upsert_, 1, run_id.data(), static_cast<int>(run_id.size()), SQLITE_STATIC);
            sqlite3_bind_text(upsert_, 2, kKeys[series.second], -1, SQLITE_STATIC);
            sqlite3_bind_text(upsert_, 3, "train", -1, SQLITE_STATIC);
            sqlite3_bind_double(upsert_, 4, s.last);
            sqlite3_bind_double(upsert_, 5, s.best);
            sqlite3_bind_int64(upsert_, 6, s.best_step);
            sqlite3_bind_double(upsert_, 7, s.min);
            sqlite3_bind_double(upsert_, 8, s.max);
            step_done(upsert_);
        }
        raw_.exec("COMMIT");
        touched_.clear();
        rows_ = 0;
    }

private:
    static constexpr const char* kKeys[kMetrics] = {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"};
    struct Summary {
        bool seen = false;
        double last = 0, best = 0, min = 0, max = 0;
        std::int64_t best_step = 0;
    };

    StorageHandle storage_;  // made the schema; kept open like the server keeps its pool
    RawConnection raw_;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* upsert_ = nullptr;
    int rows_ = 0;  // in the open transaction
    std::map<std::pair<std::string, int>, Summary> touched_;
};

// Waits until the database holds `target` metric rows; throws when they never arrive.
void wait_stored(RawConnection& watcher, std::int64_t target) {
    const auto give_up = Clock::now() + std::chrono::minutes(1);
    while (watcher.max_metric_rowid() < target) {
        if (Clock::now() > give_up) throw std::runtime_error("points never arrived");
        // Seldom enough not to take time from the writer, often enough to stop near the end.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void BM_IngestHttpVsBare(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    const int steps = static_cast<int>(state.range(1));
    const int per_client = batches_of(steps) / clients;
    const std::int64_t points_per_iteration = std::int64_t{per_client} * clients * steps * kMetrics;
    const auto dir = fresh_dir("vondrik-ingest-http");
    const auto bare_dir = fresh_dir("vondrik-ingest-bare");
    double http_seconds = 0;
    double bare_seconds = 0;
    double ack_seconds = 0;
    double server_cpu = 0;
    {
        ServerProcess server(dir);
        const std::string token = server.user_token("bench");
        RawConnection watcher(server.database());
        BareInserter bare(bare_dir);
        std::vector<std::vector<std::string>> bodies(static_cast<std::size_t>(clients));
        for (int c = 0; c < clients; ++c) {
            server.add_run(token, run_of(c));
            for (int b = 0; b < per_client; ++b)
                bodies[c].push_back(metric_batch(run_of(c), std::int64_t{b} * steps, steps, kMetrics));
        }
        std::vector<std::unique_ptr<Client>> connections;
        for (int c = 0; c < clients; ++c) connections.push_back(std::make_unique<Client>(server.port(), token));

        for (auto _ : state) {
            const auto bare_start = Clock::now();
            // Round the clients, as their batches reach the server side by side.
            for (int b = 0; b < per_client; ++b)
                for (int c = 0; c < clients; ++c) bare.add(run_of(c), std::int64_t{b} * steps, steps);
            bare.finish();
            const auto bare_end = Clock::now();

            const std::int64_t target = watcher.max_metric_rowid() + points_per_iteration;
            const double cpu_before = server.cpu_seconds();
            const auto start = Clock::now();
            std::vector<std::thread> senders;
            for (int c = 0; c < clients; ++c) {
                senders.emplace_back([&, c] {
                    for (const auto& body : bodies[c]) {
                        if (connections[c]->request("POST", "/api/v1/ingest", body, "application/msgpack") != 200)
                            throw std::runtime_error("ingest refused");
                    }
                });
            }
            for (auto& t : senders) t.join();
            const auto acked = Clock::now();
            wait_stored(watcher, target);
            const auto end = Clock::now();
            server_cpu += server.cpu_seconds() - cpu_before;

            const double seconds = std::chrono::duration<double>(end - start).count();
            state.SetIterationTime(seconds);
            http_seconds += seconds;
            ack_seconds += std::chrono::duration<double>(acked - start).count();
            bare_seconds += std::chrono::duration<double>(bare_end - bare_start).count();
        }
    }
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(bare_dir);
    const double points = static_cast<double>(points_per_iteration * state.iterations());
    state.counters["points/s"] = points / http_seconds;
    state.counters["server us/point"] = 1e6 * server_cpu / points;
    state.counters["bare rows/s"] = points / bare_seconds;
    state.counters["vs_bare"] = bare_seconds / http_seconds;
    // Near 1: the writer was still busy when the last answer went out, as it should be.
    state.counters["acked/stored"] = ack_seconds / http_seconds;
    if (clients == 4) {
        std::printf("%d-point batches, 4 connections: %.0f points/s stored, bare %.0f rows/s: vs_bare %.2f "
                    "(target >= 0.85), server %.2f us/point\n",
                    steps * kMetrics, points / http_seconds, points / bare_seconds, bare_seconds / http_seconds,
                    1e6 * server_cpu / points);
    }
}
BENCHMARK(BM_IngestHttpVsBare)
    ->ArgNames({"clients", "steps"})
    ->Args({1, kSteps})
    ->Args({4, kSteps})
    ->Args({16, kSteps})
    ->Args({4, 2'000})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

// One step of 10 metrics per request from 16 connections for 5 s, then until every acknowledged
// point is stored; the bare loop then inserts the same rows, the clients' steps taken in turn.
// All clients write one run (each its own steps), or each its own run.
void BM_IngestHttpSmallBatches(benchmark::State& state) {
    constexpr int kClients = 16;
    constexpr auto kSending = std::chrono::seconds(5);
    const int runs = static_cast<int>(state.range(0));
    const auto run_of_client = [&](int c) { return run_of(runs == 1 ? 0 : c); };
    const auto step_of = [&](int c, int b) { return runs == 1 ? std::int64_t{b} * kClients + c : std::int64_t{b}; };
    const auto dir = fresh_dir("vondrik-ingest-small");
    const auto bare_dir = fresh_dir("vondrik-ingest-small-bare");
    double http_seconds = 0;
    double bare_seconds = 0;
    double ack_seconds = 0;
    double server_cpu = 0;
    std::int64_t points = 0;
    std::int64_t requests = 0;
    {
        ServerProcess server(dir);
        const std::string token = server.user_token("bench");
        RawConnection watcher(server.database());
        BareInserter bare(bare_dir);
        for (int r = 0; r < runs; ++r) server.add_run(token, run_of(r));
        std::vector<std::unique_ptr<Client>> connections;
        for (int c = 0; c < kClients; ++c) connections.push_back(std::make_unique<Client>(server.port(), token));
        // Bodies are made ahead of time, far more than 5 s can send.
        constexpr int kPrepared = 20'000;
        std::vector<std::vector<std::string>> bodies(kClients);
        for (int c = 0; c < kClients; ++c)
            for (int b = 0; b < kPrepared; ++b)
                bodies[c].push_back(metric_batch(run_of_client(c), step_of(c, b), 1, kMetrics));

        for (auto _ : state) {
            const std::int64_t before = watcher.max_metric_rowid();
            const double cpu_before = server.cpu_seconds();
            std::vector<int> sent(kClients, 0);
            const auto start = Clock::now();
            const auto stop = start + kSending;
            std::vector<std::thread> senders;
            for (int c = 0; c < kClients; ++c) {
                senders.emplace_back([&, c] {
                    for (const auto& body : bodies[c]) {
                        if (Clock::now() >= stop) break;
                        if (connections[c]->request("POST", "/api/v1/ingest", body, "application/msgpack") != 200)
                            throw std::runtime_error("ingest refused");
                        ++sent[c];
                    }
                });
            }
            for (auto& t : senders) t.join();
            const auto acked = Clock::now();
            std::int64_t batches = 0;
            for (int n : sent) batches += n;
            wait_stored(watcher, before + batches * kMetrics);
            const auto end = Clock::now();
            server_cpu += server.cpu_seconds() - cpu_before;

            const auto bare_start = Clock::now();
            const int most = *std::max_element(sent.begin(), sent.end());
            for (int b = 0; b < most; ++b)
                for (int c = 0; c < kClients; ++c)
                    if (b < sent[c]) bare.add(run_of_client(c), step_of(c, b), 1);
            bare.finish();
            const auto bare_end = Clock::now();

            const double seconds = std::chrono::duration<double>(end - start).count();
            state.SetIterationTime(seconds);
            http_seconds += seconds;
            ack_seconds += std::chrono::duration<double>(acked - start).count();
            bare_seconds += std::chrono::duration<double>(bare_end - bare_start).count();
            points += batches * kMetrics;
            requests += batches;
        }
    }
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(bare_dir);
    state.counters["requests/s"] = static_cast<double>(requests) / http_seconds;
    state.counters["points/s"] = static_cast<double>(points) / http_seconds;
    state.counters["bare rows/s"] = static_cast<double>(points) / bare_seconds;
    state.counters["vs_bare"] = bare_seconds / http_seconds;
    state.counters["acked/stored"] = ack_seconds / http_seconds;
    state.counters["server us/request"] = 1e6 * server_cpu / static_cast<double>(requests);
    state.counters["server us/point"] = 1e6 * server_cpu / static_cast<double>(points);
    std::printf("10-point batches, 16 connections, %d run(s): %.0f requests/s, %.0f points/s stored, bare %.0f "
                "rows/s: vs_bare %.2f (target >= 0.4), server %.2f us/point\n",
                runs, static_cast<double>(requests) / http_seconds, static_cast<double>(points) / http_seconds,
                static_cast<double>(points) / bare_seconds, bare_seconds / http_seconds,
                1e6 * server_cpu / static_cast<double>(points));
}
BENCHMARK(BM_IngestHttpSmallBatches)
    ->ArgName("runs")
    ->Arg(1)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
