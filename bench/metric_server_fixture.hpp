#pragma once

// An in-process server over a fresh SQLite file for the metric API benchmarks: the real HTTP
// layer, routes, authentication, ingest queue and writer with the server's taps, and a client
// that sends the session token.

#include "bench/bench_setup.hpp"
#include "bench/http_client.hpp"
#include "bench/msgpack_bodies.hpp"
#include "core/ingest/ingest_queue.hpp"
#include "core/ingest/writer.hpp"
#include "core/taps/sse_tap.hpp"
#include "core/taps/summary_tap.hpp"
#include "server/app/app_state.hpp"
#include "server/app/heap_settings.hpp"
#include "server/app/stream_wakes.hpp"
#include "server/auth/auth_state.hpp"
#include "server/http/server.hpp"
#include "server/http/service.hpp"
#include "server/routes/route_table.hpp"

#include <boost/asio/io_context.hpp>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vondrik::bench {

inline constexpr const char* kToken = "bench-token";

inline StorageHandle open_sqlite(const std::filesystem::path& dir) {
    auto storage = new_sqlite_storage((dir / "bench.db").string());
    if (!storage) throw std::runtime_error(storage.error().display());
    return *storage;
}

// Waits until `rows` metric rows are committed to the database of open_sqlite(dir), polling a
// connection of its own now and then so the wait takes no CPU from the writer.
inline void wait_metric_rows(const std::filesystem::path& dir, std::int64_t rows) {
    sqlite3* db = nullptr;
    if (sqlite3_open((dir / "bench.db").c_str(), &db) != SQLITE_OK) throw std::runtime_error("open failed");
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

// The rows of `table` in the database of open_sqlite(dir).
inline std::int64_t count_rows(const std::filesystem::path& dir, const char* table) {
    sqlite3* db = nullptr;
    if (sqlite3_open((dir / "bench.db").c_str(), &db) != SQLITE_OK) throw std::runtime_error("open failed");
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, (std::string("SELECT COUNT(*) FROM ") + table).c_str(), -1, &stmt, nullptr);
    sqlite3_step(stmt);
    const std::int64_t n = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
    return n;
}

// A user of role "experimenter" with the API token `token`; its id.
inline std::int64_t add_user(const Storage& storage, const std::string& name, const std::string& token) {
    UserRow user;
    user.username = name;
    user.password = "-";
    user.role = "experimenter";
    const std::int64_t id = storage.insert_user(user).value();
    if (!storage.create_api_token(token, id, std::string("bench"), std::nullopt))
        throw std::runtime_error("create_api_token failed");
    return id;
}

// A running run of project "bench" owned by `owner`.
inline void add_run(const Storage& storage, const std::string& run_id, std::int64_t owner) {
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

// `series` series ("m0", ...) of `steps` steps each in run `run_id`, inserted a chunk at a time.
inline void fill_run(const Storage& storage, const std::string& run_id, int series, int steps) {
    std::vector<MetricRow> rows;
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

// `steps` histograms of 64 buckets ("weights") in run `run_id`, inserted 5,000 at a time.
inline void fill_histograms(const Storage& storage, const std::string& run_id, int steps) {
    std::vector<HistogramRow> rows;
    for (int step = 0; step < steps; ++step) {
        HistogramRow h{.run_id = run_id, .step = step, .wall_time = 1.7e9 + step, .key = "weights", .context = ""};
        for (int b = 0; b <= 64; ++b) h.bucket_limits.push_back(-1.0 + b / 32.0 + step * 1e-6);
        for (int b = 0; b < 64; ++b) h.bucket_counts.push_back((step + b * 7919) % 100'003);
        h.min = -1.0;
        h.max = 1.0;
        h.num = 1'000'000;
        h.sum = 0.5 * step;
        h.sum_squares = 1.5 * step;
        rows.push_back(std::move(h));
        if (rows.size() == 5'000) {
            if (!storage.insert_histograms(rows)) throw std::runtime_error("insert_histograms failed");
            rows.clear();
        }
    }
    if (!rows.empty() && !storage.insert_histograms(rows)) throw std::runtime_error("insert_histograms failed");
}

class MetricServer {
public:
    // `cache_ttl` of zero makes every metric query read storage.
    explicit MetricServer(StorageHandle storage, std::chrono::nanoseconds cache_ttl = std::chrono::seconds(10))
        : storage_(std::move(storage)), io_(4) {
        keep_freed_memory_for_reuse();  // as the server's start-up does
        auto auth = std::make_shared<AuthState>(storage_, "bench-admin");
        // The client is an ordinary user writing its own runs, so ingest checks ownership.
        if (auto known = storage_->get_user_by_username("bench"); known && *known) {
            user_id_ = (*known)->id.value();
        } else {
            UserRow user;
            user.username = "bench";
            user.password = "-";
            user.role = "experimenter";
            user_id_ = storage_->insert_user(user).value();
            (void)storage_->create_api_token(kToken, user_id_, std::string("bench"), std::nullopt);
        }

        queue_ = std::make_shared<IngestQueue>(kIngestQueueCapacity);
        state_.ingest_tx = queue_;
        state_.storage = storage_;
        state_.sse_tx = std::make_shared<LiveEventSender>(make_live_event_channel());
        stream_wakes_.emplace(state_.sse_tx, io_.get_executor());  // as the server does
        state_.lttb_cache = std::make_shared<http::Mutexed<LttbCache>>(500, cache_ttl);
        state_.auth = auth;
        state_.blocking = std::make_shared<http::BlockingPool>(16);
        state_.shutdown = std::make_shared<http::ShutdownSignal>();

        TapList taps;
        taps.push_back(std::make_unique<SummaryTap>(storage_));
        taps.push_back(std::make_unique<SseTap>(*state_.sse_tx));
        writer_ = std::thread([queue = queue_, storage = storage_, taps = std::move(taps)]() mutable {
            run_ingestion_writer_with_taps(std::move(queue), std::move(storage), std::move(taps));
        });

        service_ = std::make_unique<http::Service>(
            routes::router(state_), [](http::Request&) -> boost::asio::awaitable<http::Response> {
                co_return http::Response::empty(404);
            });
        server_ = std::make_unique<http::HttpServer>(io_, *service_, state_.shutdown);
        if (auto bound = server_->bind("127.0.0.1:0"); !bound) throw std::runtime_error(bound.error());
        server_->start();
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
    }

    ~MetricServer() {
        server_->begin_shutdown();
        server_->wait_closed(std::chrono::seconds(5));
        io_.stop();
        for (auto& t : threads_) t.join();
        queue_->close();
        writer_.join();
        state_.blocking->join();
    }

    unsigned short port() const { return server_->local_port(); }

    // Another user of role "experimenter" with the API token `token`; its id.
    std::int64_t add_user(const std::string& name, const std::string& token) {
        return bench::add_user(*storage_, name, token);
    }

    // A run owned by the client's user, or by `owner`.
    void add_run(const std::string& run_id, std::optional<std::int64_t> owner = std::nullopt) {
        bench::add_run(*storage_, run_id, owner.value_or(user_id_));
    }
    const StorageHandle& storage() const { return storage_; }
    // Decoded bytes waiting in the ingest queue now.
    std::size_t queued_bytes() const { return queue_->bytes(); }

private:
    StorageHandle storage_;
    std::int64_t user_id_ = 0;
    boost::asio::io_context io_;
    std::shared_ptr<IngestQueue> queue_;
    AppState state_;
    std::unique_ptr<http::Service> service_;
    std::unique_ptr<http::HttpServer> server_;
    std::vector<std::thread> threads_;
    std::thread writer_;
    std::optional<StreamWakeRouting> stream_wakes_;
};

// A keep-alive connection that sends the benchmark session token (or `token`) with every request.
class Client : public HttpClient {
public:
    explicit Client(unsigned short port, std::string token = kToken) : HttpClient(port), token_(std::move(token)) {}

    // The status; the body is left in body().
    unsigned request(const std::string& method, const std::string& target, const std::string& body = "",
                     const std::string& content_type = "") {
        std::string req = method + " " + target + " HTTP/1.1\r\nhost: bench\r\nauthorization: Bearer " + token_ + "\r\n";
        if (!content_type.empty()) req += "content-type: " + content_type + "\r\n";
        req += "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
        return exchange(req, body);
    }

private:
    std::string token_;
};

// `steps` envelopes from `first_step`, each with every key of `keys` valued value(step, index).
template <typename Value>
std::string keyed_batch(const std::string& run_id, std::int64_t first_step, int steps,
                        const std::vector<std::string>& keys, Value&& value) {
    std::string out;
    mp::array(out, static_cast<std::size_t>(steps));
    for (int s = 0; s < steps; ++s) {
        const std::int64_t step = first_step + s;
        mp::array(out, 6);
        mp::str(out, "metric");
        mp::str(out, run_id);
        mp::i64(out, step);
        mp::f64(out, 1.7e9 + static_cast<double>(step));
        mp::str(out, "");
        mp::map(out, keys.size());
        for (std::size_t k = 0; k < keys.size(); ++k) {
            mp::str(out, keys[k]);
            mp::f64(out, value(step, k));
        }
    }
    return out;
}

// `steps` envelopes of `metrics` metrics each ("train/m0", ...), steps from `first_step`.
inline std::string metric_batch(const std::string& run_id, std::int64_t first_step, int steps, int metrics) {
    std::vector<std::string> keys;
    for (int m = 0; m < metrics; ++m) keys.push_back("train/m" + std::to_string(m));
    return keyed_batch(run_id, first_step, steps, keys, [](std::int64_t step, std::size_t m) {
        return 1.0 / (1.0 + static_cast<double>(step + static_cast<std::int64_t>(m)));
    });
}

}  // namespace vondrik::bench
