// The project checks every run write makes, through the real server binary on 127.0.0.1, in one
// user's project that holds many runs with large configs:
//   - BM_ProjectChecksSqlite/<runs>/<config KB>: alice owns project "big" (one run made over HTTP,
//     the rest written straight into the database with SQL, as the API would take hours). Counted:
//     one heartbeat of a small run of hers and of one of the large ones, one run creation in the
//     project (medians of a few, sequential); then bob's requests (his GET /auth/me, last_step,
//     heartbeat and a small ingest, from another address) while 32 and then 96 threads send her
//     heartbeats, their median and slowest; then 4 threads of her creations in the project beside
//     bob's creations in his own project: bob's median, 90th percentile and slowest, and the
//     answers that were neither 201 nor 403 nor 503.
//   - BM_ProjectChecksFile/<runs>/<config KB>: the file store, her project of as many runs (one
//     made over HTTP, the others copies of its file, written beside the server, so that its first
//     check rebuilds the project's owner record; counted apart): one heartbeat and one creation,
//     their medians and the bytes the server read for each (rchar); then bob's requests beside 96
//     threads of her heartbeats, as above. A project of two small runs gives the floor.
// Targets: bob within 0.1 s, a heartbeat and a creation within 10 ms, whatever the project holds;
// no 500. VONDRIK_BENCH_SERVER names the binary to measure (an older build, say). Every load loop
// stops after its count or its time; the data directory is removed at the end.

#include "bench/bench_setup.hpp"
#include "bench/http_client.hpp"
#include "bench/msgpack_bodies.hpp"
#include "bench/raw_sqlite.hpp"
#include "bench/server_process.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vondrik::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t kDescriptors = 4096;  // room for 96 connections from one address
constexpr auto kLoadFor = 8s;
constexpr int kLoadCount = 2'000;  // each loading thread's requests, at most
constexpr int kSequential = 9;     // requests timed one after another

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double quantile(std::vector<double> values, double q) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))];
}

std::string request(const std::string& method, const std::string& target, const std::string& token,
                    const std::string& body = "", const std::string& type = "application/json") {
    std::string head = method + " " + target + " HTTP/1.1\r\nhost: bench\r\nauthorization: Bearer " + token + "\r\n";
    if (!body.empty()) head += "content-type: " + type + "\r\n";
    head += "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
    return head + body;
}

std::string create_body(const std::string& project, const std::string& config = "{}") {
    return R"({"project":")" + project + R"(","config":)" + config + "}";
}

// A config of about `bytes` bytes: one member holding hexadecimal text.
std::string big_config(std::size_t bytes) {
    std::string text = R"({"blob":")";
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes; ++i) text.push_back(kHex[(i * 7919 + i / 13) % 16]);
    return text + "\"}";
}

// The median seconds of `count` requests made one after another; throws on an unexpected status.
double median_of(HttpClient& client, int count, unsigned want, const std::function<std::string(int)>& make) {
    std::vector<double> took;
    for (int i = 0; i < count; ++i) {
        const std::string raw = make(i);
        const auto start = Clock::now();
        const unsigned status = client.exchange(raw);
        took.push_back(seconds_since(start));
        if (status != want) throw std::runtime_error("status " + std::to_string(status) + " for " + raw.substr(0, 60));
    }
    return quantile(took, 0.5);
}

// Bob's requests while `threads` threads send alice's heartbeats: per request kind, every time.
std::map<std::string, std::vector<double>> bob_under_load(const ServerProcess& server, int threads,
                                                          const std::string& alice, const std::string& alice_run,
                                                          const std::string& bob, const std::string& bob_run,
                                                          std::int64_t& load_answers, std::int64_t& load_failed) {
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> answers{0};
    std::atomic<std::int64_t> failed{0};
    std::vector<std::thread> load;
    const auto until = Clock::now() + kLoadFor;
    for (int t = 0; t < threads; ++t) {
        load.emplace_back([&] {
            try {
                HttpClient client(server.port(), "127.0.0.1", 120);
                const std::string beat = request("POST", "/api/v1/runs/" + alice_run + "/heartbeat", alice);
                for (int i = 0; i < kLoadCount && !stop && Clock::now() < until; ++i) {
                    if (client.exchange(beat) != 200) ++failed;
                    ++answers;
                }
            } catch (const std::exception&) {
                ++failed;
            }
        });
    }
    std::this_thread::sleep_for(1s);  // the load under way
    std::map<std::string, std::vector<double>> took;
    {
        HttpClient client(server.port(), "127.0.0.2", 120);
        const std::pair<std::string, std::string> kinds[] = {
            {"me", request("GET", "/api/v1/auth/me", bob)},
            {"last_step", request("GET", "/api/v1/runs/" + bob_run + "/last_step", bob)},
            {"heartbeat", request("POST", "/api/v1/runs/" + bob_run + "/heartbeat", bob)},
        };
        for (std::int64_t step = 0; Clock::now() < until; ++step) {
            for (const auto& [kind, raw] : kinds) {
                const auto start = Clock::now();
                client.exchange(raw);
                took[kind].push_back(seconds_since(start));
            }
            const auto start = Clock::now();
            client.exchange(request("POST", "/api/v1/ingest", bob, metric_names_body(bob_run, step, 3),
                                    "application/msgpack"));
            took["ingest"].push_back(seconds_since(start));
        }
    }
    stop = true;
    for (auto& t : load) t.join();
    load_answers = answers;
    load_failed = failed;
    return took;
}

// Alice's creations in her project from 4 threads beside bob's in his own: bob's times, and the
// answers that were neither 201 nor 403 nor 503 (a 500 among them).
std::vector<double> creations_side_by_side(const ServerProcess& server, const std::string& alice,
                                           const std::string& bob, std::int64_t& others_bad, std::int64_t& bobs_bad,
                                           std::int64_t& alices) {
    std::atomic<std::int64_t> bad{0};
    std::atomic<std::int64_t> made{0};
    std::vector<std::thread> load;
    const auto until = Clock::now() + kLoadFor;
    for (int t = 0; t < 4; ++t) {
        load.emplace_back([&] {
            HttpClient client(server.port(), "127.0.0.1", 120);
            const std::string create = request("POST", "/api/v1/runs", alice, create_body("big"));
            for (int i = 0; i < kLoadCount && Clock::now() < until; ++i) {
                const unsigned status = client.exchange(create);
                if (status == 201) ++made;
                if (status != 201 && status != 403 && status != 503) ++bad;
            }
        });
    }
    std::vector<double> took;
    bobs_bad = 0;
    {
        HttpClient client(server.port(), "127.0.0.2", 120);
        const std::string create = request("POST", "/api/v1/runs", bob, create_body("bobs"));
        while (Clock::now() < until) {
            const auto start = Clock::now();
            const unsigned status = client.exchange(create);
            took.push_back(seconds_since(start));
            if (status != 201) ++bobs_bad;
        }
    }
    for (auto& t : load) t.join();
    others_bad = bad;
    alices = made;
    return took;
}

std::string member(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\":\"";
    const auto at = json.find(key);
    if (at == std::string::npos) throw std::runtime_error("no " + name + " in " + json);
    return json.substr(at + key.size(), json.find('"', at + key.size()) - at - key.size());
}

std::string create_run(HttpClient& client, const std::string& token, const std::string& body) {
    if (client.exchange(request("POST", "/api/v1/runs", token, body)) != 201) throw std::runtime_error("run refused");
    return member(client.body(), "run_id");
}

void BM_ProjectChecksSqlite(benchmark::State& state) {
    const auto runs = state.range(0);
    const auto config_bytes = static_cast<std::size_t>(state.range(1)) * 1000;
    for (auto _ : state) {
        const auto dir = fresh_dir("vondrik-project-checks");
        {
            ServerProcess server(dir, {}, {}, kDescriptors);
            const std::string alice = server.user_token("alice");
            const std::string bob = server.user_token("bob");
            HttpClient client(server.port());
            const std::string alice_run = create_run(client, alice, create_body("big"));
            const std::string bob_run = create_run(client, bob, create_body("bobs"));

            // Her other runs, older than the first, written straight in batches of about 64 MB.
            const auto filled = Clock::now();
            {
                RawConnection raw(server.database());
                const std::int64_t owner =
                    raw.count("SELECT id FROM vondrik_users WHERE username = 'alice'");
                const std::int64_t batch = std::max<std::int64_t>(1, 64'000'000 / static_cast<std::int64_t>(config_bytes));
                for (std::int64_t from = 0; from < runs; from += batch) {
                    const std::int64_t to = std::min(runs, from + batch);
                    const std::string sql =
                        "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT i + 1 FROM n "
                        "WHERE i + 1 < " + std::to_string(to) + ") INSERT INTO runs (run_id, project, state, config, "
                        "env, created_at, heartbeat_at, tags, owner_id) SELECT 'bulk_' || i, 'big', 'finished', "
                        "'{\"blob\":\"' || hex(randomblob(" + std::to_string(config_bytes / 2) + ")) || '\"}', '{}', "
                        "1000.0 + i, 1000.0 + i, '[]', " + std::to_string(owner) + " FROM n";
                    raw.exec("BEGIN");
                    raw.exec(sql.c_str());
                    raw.exec("COMMIT");
                }
                raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
            }
            state.counters["fill_s"] = seconds_since(filled);

            const std::string beat = request("POST", "/api/v1/runs/" + alice_run + "/heartbeat", alice);
            state.counters["heartbeat_ms"] = 1e3 * median_of(client, kSequential, 200, [&](int) { return beat; });
            const std::string big_beat = request("POST", "/api/v1/runs/bulk_0/heartbeat", alice);
            state.counters["heartbeat_large_run_ms"] =
                1e3 * median_of(client, kSequential, 200, [&](int) { return big_beat; });
            state.counters["create_ms"] = 1e3 * median_of(client, kSequential, 201, [&](int) {
                return request("POST", "/api/v1/runs", alice, create_body("big"));
            });

            for (const int threads : {32, 96}) {
                std::int64_t answers = 0;
                std::int64_t failed = 0;
                const auto took = bob_under_load(server, threads, alice, alice_run, bob, bob_run, answers, failed);
                const std::string at = "_" + std::to_string(threads) + "t";
                for (const auto& [kind, times] : took) {
                    state.counters["bob_" + kind + at + "_median_ms"] = 1e3 * quantile(times, 0.5);
                    state.counters["bob_" + kind + at + "_max_ms"] = 1e3 * quantile(times, 1.0);
                }
                state.counters["alice_heartbeats" + at] = static_cast<double>(answers);
                state.counters["alice_heartbeats_failed" + at] = static_cast<double>(failed);
            }

            std::int64_t others_bad = 0;
            std::int64_t bobs_bad = 0;
            std::int64_t alices = 0;
            const auto bobs = creations_side_by_side(server, alice, bob, others_bad, bobs_bad, alices);
            state.counters["bob_create_median_ms"] = 1e3 * quantile(bobs, 0.5);
            state.counters["bob_create_p90_ms"] = 1e3 * quantile(bobs, 0.9);
            state.counters["bob_create_max_ms"] = 1e3 * quantile(bobs, 1.0);
            state.counters["bob_creations"] = static_cast<double>(bobs.size());
            state.counters["bob_create_not_201"] = static_cast<double>(bobs_bad);
            state.counters["alice_creations"] = static_cast<double>(alices);
            state.counters["alice_create_bad_status"] = static_cast<double>(others_bad);
        }
        std::filesystem::remove_all(dir);
    }
}
BENCHMARK(BM_ProjectChecksSqlite)
    ->Args({500, 1900})
    ->Args({50'000, 20})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The bytes the process has read so far, from files and sockets alike (rchar).
std::int64_t bytes_read(const ServerProcess& server) {
    std::ifstream io("/proc/" + std::to_string(server.pid()) + "/io");
    std::string name;
    std::int64_t value = 0;
    while (io >> name >> value) {
        if (name == "rchar:") return value;
    }
    throw std::runtime_error("no rchar for the server");
}

// The median seconds of `count` requests made one after another, and the bytes the server read for
// each, on average.
std::pair<double, double> timed_and_read(HttpClient& client, const ServerProcess& server, int count, unsigned want,
                                         const std::function<std::string(int)>& make) {
    const std::int64_t before = bytes_read(server);
    const double median = median_of(client, count, want, make);
    return {median, static_cast<double>(bytes_read(server) - before) / count};
}

void BM_ProjectChecksFile(benchmark::State& state) {
    const auto runs = state.range(0);
    const auto config_bytes = static_cast<std::size_t>(state.range(1)) * 1000;
    for (auto _ : state) {
        const auto dir = fresh_dir("vondrik-project-checks-file");
        {
            ServerProcess server(dir, {}, {"--storage", "file", "--data-dir", (dir / "data").string()}, kDescriptors);
            const std::string alice = server.user_token("alice");
            const std::string bob = server.user_token("bob");
            HttpClient client(server.port());
            const std::string seed = create_run(client, alice, create_body("big", big_config(config_bytes)));
            const std::string small = create_run(client, alice, create_body("big"));
            const std::string bob_run = create_run(client, bob, create_body("bobs"));
            // Copies of the large run's file under other ids.
            std::stringstream read;
            read << std::ifstream(dir / "data" / "big" / seed / "run.json").rdbuf();
            const std::string text = read.str();
            const std::string id_member = "\"run_id\":\"" + seed + "\"";
            for (std::int64_t i = 2; i < runs; ++i) {
                const std::string id = "copy_" + std::to_string(i);
                std::string copy = text;
                copy.replace(copy.find(id_member), id_member.size(), "\"run_id\":\"" + id + "\"");
                std::filesystem::create_directories(dir / "data" / "big" / id);
                std::ofstream(dir / "data" / "big" / id / "run.json", std::ios::binary) << copy;
            }
            const std::string beat = request("POST", "/api/v1/runs/" + small + "/heartbeat", alice);
            const auto [first_s, first_read] = timed_and_read(client, server, 1, 200, [&](int) { return beat; });
            state.counters["first_heartbeat_ms"] = 1e3 * first_s;
            state.counters["first_heartbeat_read_MB"] = first_read / 1e6;
            const auto [beat_s, beat_read] = timed_and_read(client, server, kSequential, 200, [&](int) { return beat; });
            state.counters["heartbeat_ms"] = 1e3 * beat_s;
            state.counters["heartbeat_read_KB"] = beat_read / 1e3;
            const auto [create_s, create_read] = timed_and_read(client, server, kSequential, 201, [&](int) {
                return request("POST", "/api/v1/runs", alice, create_body("big"));
            });
            state.counters["create_ms"] = 1e3 * create_s;
            state.counters["create_read_KB"] = create_read / 1e3;

            std::int64_t answers = 0;
            std::int64_t failed = 0;
            const auto took = bob_under_load(server, 96, alice, small, bob, bob_run, answers, failed);
            for (const auto& [kind, times] : took) {
                state.counters["bob_" + kind + "_96t_median_ms"] = 1e3 * quantile(times, 0.5);
                state.counters["bob_" + kind + "_96t_max_ms"] = 1e3 * quantile(times, 1.0);
            }
            state.counters["alice_heartbeats_96t"] = static_cast<double>(answers);
            state.counters["alice_heartbeats_failed_96t"] = static_cast<double>(failed);
        }
        std::filesystem::remove_all(dir);
    }
}
BENCHMARK(BM_ProjectChecksFile)
    ->Args({2, 1})  // the floor: what the writes cost without a project to check
    ->Args({150, 1900})
    ->Args({400, 1900})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
