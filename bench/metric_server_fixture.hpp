#pragma once

// An in-process server over a fresh SQLite file for the metric API benchmarks: the real HTTP
// layer, routes, authentication, ingest queue and writer with the server's taps, and a client
// that sends the session token. The server and the storage helpers are compiled once, in the
// benchmarks' own library (bench/support/), not in every benchmark that uses them.

#include "bench/bench_setup.hpp"
#include "bench/http_client.hpp"
#include "bench/msgpack_bodies.hpp"
#include "core/storage/storage.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vondrik::bench {

inline constexpr const char* kToken = "bench-token";

StorageHandle open_sqlite(const std::filesystem::path& dir);

// Waits until `rows` metric rows are committed to the database of open_sqlite(dir), polling a
// connection of its own now and then so the wait takes no CPU from the writer.
void wait_metric_rows(const std::filesystem::path& dir, std::int64_t rows);

// The rows of `table` in the database of open_sqlite(dir).
std::int64_t count_rows(const std::filesystem::path& dir, const char* table);

// A user of role "experimenter" with the API token `token`; its id.
std::int64_t add_user(const Storage& storage, const std::string& name, const std::string& token);

// A running run of project "bench" owned by `owner`.
void add_run(const Storage& storage, const std::string& run_id, std::int64_t owner);

// `series` series ("m0", ...) of `steps` steps each in run `run_id`, inserted a chunk at a time.
void fill_run(const Storage& storage, const std::string& run_id, int series, int steps);

// `steps` histograms of 64 buckets ("weights") in run `run_id`, inserted 5,000 at a time.
void fill_histograms(const Storage& storage, const std::string& run_id, int steps);

class MetricServer {
public:
    // `cache_ttl` of zero makes every metric query read storage.
    explicit MetricServer(StorageHandle storage, std::chrono::nanoseconds cache_ttl = std::chrono::seconds(10));
    ~MetricServer();
    MetricServer(const MetricServer&) = delete;
    MetricServer& operator=(const MetricServer&) = delete;

    unsigned short port() const;

    // Another user of role "experimenter" with the API token `token`; its id.
    std::int64_t add_user(const std::string& name, const std::string& token);

    // A run owned by the client's user, or by `owner`.
    void add_run(const std::string& run_id, std::optional<std::int64_t> owner = std::nullopt);
    const StorageHandle& storage() const;
    // Decoded bytes waiting in the ingest queue now.
    std::size_t queued_bytes() const;

private:
    struct Running;
    std::unique_ptr<Running> running_;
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
