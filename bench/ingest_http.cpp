// Sustained ingest over HTTP against what SQLite itself can store. Clients on keep-alive
// connections (1, 4 and 16) POST pre-built batches of 1,000 points (100 steps of 10 metrics) to
// the real server, and the clock stops when every acknowledged point is in SQLite. In the same
// iteration a bare prepared-statement loop inserts the same rows, with the same index and the
// same summary upsert, in 1,000-row transactions into a database of its own; "vs_bare" is the
// ratio of the two rates, measured side by side so that load from elsewhere hits both;
// "acked/stored" is the share of the time the clients took to be answered.

#include "bench/metric_server_fixture.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vondrik;
using namespace vondrik::bench;
using Clock = std::chrono::steady_clock;

constexpr int kBatches = 192;  // per iteration, shared out among the clients
constexpr int kSteps = 100;
constexpr int kMetrics = 10;
constexpr std::int64_t kPointsPerIteration = std::int64_t{kBatches} * kSteps * kMetrics;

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

// The writer's work with nothing around it: per 1,000 rows one transaction holding the inserts
// and one summary upsert per series.
class BareInserter {
public:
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

    void insert_batch(const std::string& run_id, std::int64_t first_step) {
        raw_.exec("BEGIN IMMEDIATE");
        for (int s = 0; s < kSteps; ++s) {
            const std::int64_t step = first_step + s;
            for (int m = 0; m < kMetrics; ++m) {
                sqlite3_bind_text(insert_, 1, run_id.data(), static_cast<int>(run_id.size()), SQLITE_STATIC);
                sqlite3_bind_int64(insert_, 2, step);
                sqlite3_bind_double(insert_, 3, 1.7e9 + static_cast<double>(step));
                sqlite3_bind_text(insert_, 4, kKeys[m], -1, SQLITE_STATIC);
                sqlite3_bind_text(insert_, 5, "train", -1, SQLITE_STATIC);
                sqlite3_bind_double(insert_, 6, 1.0 / (1.0 + static_cast<double>(step + m)));
                step_done(insert_);
            }
        }
        const std::int64_t last_step = first_step + kSteps - 1;
        for (int m = 0; m < kMetrics; ++m) {
            const double last = 1.0 / (1.0 + static_cast<double>(last_step + m));
            sqlite3_bind_text(upsert_, 1, run_id.data(), static_cast<int>(run_id.size()), SQLITE_STATIC);
            sqlite3_bind_text(upsert_, 2, kKeys[m], -1, SQLITE_STATIC);
            sqlite3_bind_text(upsert_, 3, "train", -1, SQLITE_STATIC);
            sqlite3_bind_double(upsert_, 4, last);
            sqlite3_bind_double(upsert_, 5, last);
            sqlite3_bind_int64(upsert_, 6, last_step);
            sqlite3_bind_double(upsert_, 7, last);
            sqlite3_bind_double(upsert_, 8, 1.0 / (1.0 + static_cast<double>(first_step + m)));
            step_done(upsert_);
        }
        raw_.exec("COMMIT");
    }

private:
    static constexpr const char* kKeys[kMetrics] = {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"};

    StorageHandle storage_;  // made the schema; kept open like the server keeps its pool
    RawConnection raw_;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* upsert_ = nullptr;
};

void BM_IngestHttpVsBare(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    const int per_client = kBatches / clients;
    const auto dir = fresh_dir("vondrik-ingest-http");
    const auto bare_dir = fresh_dir("vondrik-ingest-bare");
    double http_seconds = 0;
    double bare_seconds = 0;
    double ack_seconds = 0;
    {
        MetricServer server(open_sqlite(dir));
        RawConnection watcher(dir / "bench.db");
        BareInserter bare(bare_dir);
        std::vector<std::vector<std::string>> bodies(static_cast<std::size_t>(clients));
        for (int c = 0; c < clients; ++c) {
            server.add_run(run_of(c));
            for (int b = 0; b < per_client; ++b)
                bodies[c].push_back(metric_batch(run_of(c), std::int64_t{b} * kSteps, kSteps, kMetrics));
        }
        std::vector<std::unique_ptr<Client>> connections;
        for (int c = 0; c < clients; ++c) connections.push_back(std::make_unique<Client>(server.port()));

        for (auto _ : state) {
            const auto bare_start = Clock::now();
            // Round the clients, as their batches reach the server side by side.
            for (int b = 0; b < per_client; ++b)
                for (int c = 0; c < clients; ++c) bare.insert_batch(run_of(c), std::int64_t{b} * kSteps);
            const auto bare_end = Clock::now();

            const std::int64_t target = watcher.max_metric_rowid() + kPointsPerIteration;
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
            // Stored means committed and visible to another connection; a minute is far beyond need.
            const auto give_up = Clock::now() + std::chrono::minutes(1);
            while (watcher.max_metric_rowid() < target) {
                if (Clock::now() > give_up) throw std::runtime_error("points never arrived");
                // Seldom enough not to take time from the writer, often enough to stop near the end.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            const auto end = Clock::now();

            const double seconds = std::chrono::duration<double>(end - start).count();
            state.SetIterationTime(seconds);
            http_seconds += seconds;
            ack_seconds += std::chrono::duration<double>(acked - start).count();
            bare_seconds += std::chrono::duration<double>(bare_end - bare_start).count();
        }
    }
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(bare_dir);
    const double points = static_cast<double>(kPointsPerIteration * state.iterations());
    state.counters["points/s"] = points / http_seconds;
    state.counters["bare rows/s"] = points / bare_seconds;
    state.counters["vs_bare"] = bare_seconds / http_seconds;
    // Near 1: the writer was still busy when the last answer went out, as it should be.
    state.counters["acked/stored"] = ack_seconds / http_seconds;
    if (clients == 4) {
        std::printf("4 connections: %.0f points/s stored, bare %.0f rows/s: vs_bare %.2f (target >= 0.90)\n",
                    points / http_seconds, points / bare_seconds, bare_seconds / http_seconds);
    }
}
BENCHMARK(BM_IngestHttpVsBare)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

}  // namespace
