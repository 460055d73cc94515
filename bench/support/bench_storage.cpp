// The metric benchmarks' storage helpers (bench/metric_server_fixture.hpp): apart from the
// server, so that a benchmark that uses only these does not link the server.

#include "bench/metric_server_fixture.hpp"

#include <sqlite3.h>

#include <stdexcept>
#include <thread>

namespace vondrik::bench {

// Opens a SQLite storage at dir/bench.db and fills it with users, tokens, runs, metric rows and
// histogram rows in chunked inserts. Separate raw connections to the same file wait for or count
// the rows written. Callers open the storage with open_sqlite first; the raw helpers assume the
// file and its metrics table already exist.
StorageHandle open_sqlite(const std::filesystem::path& dir) {
    auto storage = new_sqlite_storage((dir / "bench.db").string());
    if (!storage) throw std::runtime_error(storage.error().display());
    return *storage;
}

// Polls every 5 ms on its own connection until the largest rowid in metrics reaches rows. COALESCE
// turns an empty table into 0, and there is no deadline.
void wait_metric_rows(const std::filesystem::path& dir, std::int64_t rows) {
    sqlite3* db = nullptr;
    if (sqlite3_open((dir / "bench.db").c_str(), &db) != SQLITE_OK) throw std::runtime_error("open failed");
    // The busy timeout lets the poll wait out the writer's locks instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT COALESCE(MAX(rowid), 0) FROM metrics", -1, &stmt, nullptr);
    for (;;) {
        sqlite3_step(stmt);
        const std::int64_t n = sqlite3_column_int64(stmt, 0);
        sqlite3_reset(stmt);
        if (n >= rows) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
}

std::int64_t count_rows(const std::filesystem::path& dir, const char* table) {
    sqlite3* db = nullptr;
    if (sqlite3_open((dir / "bench.db").c_str(), &db) != SQLITE_OK) throw std::runtime_error("open failed");
    sqlite3_stmt* stmt = nullptr;
    // The table name is placed straight into the SQL, so it must be a plain identifier.
    sqlite3_prepare_v2(db, (std::string("SELECT COUNT(*) FROM ") + table).c_str(), -1, &stmt, nullptr);
    sqlite3_step(stmt);
    const std::int64_t n = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
    return n;
}

std::int64_t add_user(const Storage& storage, const std::string& name, const std::string& token) {
    UserRow user;
    user.username = name;
    user.password = "-";
    user.role = "experimenter";
    // value() throws if the insert fails, so the token is only created for a user who exists.
    const std::int64_t id = storage.insert_user(user).value();
    if (!storage.create_api_token(token, id, std::string("bench"), std::nullopt))
        throw std::runtime_error("create_api_token failed");
    return id;
}

void add_run(const Storage& storage, const std::string& run_id, std::int64_t owner) {
    RunMeta run;
    run.run_id = run_id;
    run.project = "bench";
    run.state = "running";
    run.config = JsonValue::object();
    run.env = JsonValue::object();
    run.created_at = 1.7e9;
    run.owner_id = owner;
    if (!storage.upsert_run(run)) throw std::runtime_error("upsert_run failed");
}

void fill_run(const Storage& storage, const std::string& run_id, int series, int steps) {
    std::vector<MetricRow> rows;
    // Rows are flushed whenever they fill the reserved capacity. clear keeps that capacity, so
    // every flush is the same size. For 10 series × 50,000 steps that is five inserts of 100,000
    // rows.
    rows.reserve(100'000);
    for (int s = 0; s < series; ++s) {
        const std::string key = "m" + std::to_string(s);
        for (int step = 0; step < steps; ++step) {
            rows.push_back(MetricRow{run_id, step, 1.7e9 + step, key, "", 1.0 / (1.0 + step + s)});
            if (rows.size() == rows.capacity()) {
                if (!storage.insert_metrics(rows)) throw std::runtime_error("insert_metrics failed");
                rows.clear();
            }
        }
    }
    if (!rows.empty() && !storage.insert_metrics(rows)) throw std::runtime_error("insert_metrics failed");
}

void fill_histograms(const Storage& storage, const std::string& run_id, int steps) {
    std::vector<HistogramRow> rows;
    for (int step = 0; step < steps; ++step) {
        HistogramRow h{.run_id = run_id, .step = step, .wall_time = 1.7e9 + step, .key = "weights", .context = ""};
        // Gives 65 bucket limits from -1 to 1 in steps of 1/32, all shifted by step × 1e-6, and 64
        // counts, one per bucket.
        for (int b = 0; b <= 64; ++b) h.bucket_limits.push_back(-1.0 + b / 32.0 + step * 1e-6);
        for (int b = 0; b < 64; ++b) h.bucket_counts.push_back((step + b * 7919) % 100'003);
        h.min = -1.0;
        h.max = 1.0;
        h.num = 1'000'000;
        h.sum = 0.5 * step;
        h.sum_squares = 1.5 * step;
        rows.push_back(std::move(h));
        // Flushes every 5,000 histograms, and the remainder is inserted after the loop.
        if (rows.size() == 5'000) {
            if (!storage.insert_histograms(rows)) throw std::runtime_error("insert_histograms failed");
            rows.clear();
        }
    }
    if (!rows.empty() && !storage.insert_histograms(rows)) throw std::runtime_error("insert_histograms failed");
}

}  // namespace vondrik::bench
