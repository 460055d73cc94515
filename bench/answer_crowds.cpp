// One person's crowd of clients that never read their answers, beside another user, against the
// real server binary (VONDRIK_BENCH_SERVER to measure another build): a user's run "wide" of
// 2,000 series of 50 steps is read whole (about 7 MB of JSON an answer, each its own query, never
// from the cache) on connections that take in little and never read, four threads each opening
// ten more every two seconds (at most 150 each), three requests pipelined on each. Meanwhile
// another user queries all 5,000 points of his own run on eight threads, every 200 ms each, for
// 60 s (VONDRIK_BENCH_SECONDS to change it).
//
// The crowd is one user's 128 share links of "wide" (no token at all), or 128 registered
// accounts reading it through one link with their own tokens. Reported: how many of the other
// user's queries were answered 200 (target 9 in 10), and the server's peak resident size and
// peak heap (RssAnon).

#include "bench/process_memory.hpp"
#include "bench/server_process.hpp"
#include "core/storage/storage.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vondrik;
using namespace vondrik::bench;
using Clock = std::chrono::steady_clock;

constexpr int kLinks = 128;
constexpr int kSeries = 2'000;
constexpr int kSteps = 50;
constexpr int kPipelined = 3;

std::filesystem::path fresh_dir() {
    auto dir = std::filesystem::temp_directory_path() /
               ("vondrik-answer-crowds-" + std::to_string(::getpid()) + "-" +
                std::to_string(Clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir);
    return dir;
}

unsigned post(HttpClient& client, const std::string& target, const std::string& token, const std::string& json) {
    std::string head = "POST " + target + " HTTP/1.1\r\nhost: bench\r\ncontent-type: application/json\r\n";
    if (!token.empty()) head += "authorization: Bearer " + token + "\r\n";
    head += "content-length: " + std::to_string(json.size()) + "\r\n\r\n";
    return client.exchange(head, json);
}

std::string member(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\":\"";
    const auto at = json.find(key);
    if (at == std::string::npos) throw std::runtime_error("no " + name + " in " + json);
    const auto from = at + key.size();
    return json.substr(from, json.find('"', from) - from);
}

// accounts: the crowd is 128 accounts; else one user's 128 share links.
void crowd_beside_another_user(benchmark::State& state, bool accounts) {
    const char* seconds = std::getenv("VONDRIK_BENCH_SECONDS");
    const auto duration = std::chrono::seconds(seconds ? std::atoi(seconds) : 60);
    const auto dir = fresh_dir();
    std::atomic<int> answered{0}, asked{0}, connections{0};
    double peak_rss = 0, peak_heap = 0;
    {
        ServerProcess server(dir);
        const std::string sharer = server.user_token("sharer");
        server.add_run(sharer, "wide");
        const std::string victim = server.user_token("victim");
        {
            // A project of his own: "bench" is the sharer's.
            HttpClient client(server.port());
            if (post(client, "/api/v1/runs", victim, R"({"project":"own","run_id":"own"})") != 201)
                throw std::runtime_error("run refused");
        }
        {
            auto storage = new_sqlite_storage(server.database().string());
            if (!storage) throw std::runtime_error(storage.error().display());
            std::vector<MetricRow> rows;
            for (int s = 0; s < kSeries; ++s)
                for (int i = 0; i < kSteps; ++i)
                    rows.push_back(MetricRow{"wide", i, 1.7e9 + i, "m" + std::to_string(s), "", 1.0 / (1 + i + s)});
            for (int i = 0; i < 5'000; ++i) rows.push_back(MetricRow{"own", i, 1.7e9 + i, "loss", "", 2.0 / (1 + i)});
            if (!(*storage)->insert_metrics(rows)) throw std::runtime_error("insert_metrics failed");
        }
        std::vector<std::string> links, tokens;
        {
            HttpClient client(server.port());
            for (int l = 0; l < (accounts ? 1 : kLinks); ++l) {
                if (post(client, "/api/v1/share", sharer, R"({"resource_type":"run","resource_id":"wide"})") != 201)
                    throw std::runtime_error("share refused");
                links.push_back(member(client.body(), "token"));
            }
        }
        if (accounts)
            for (int a = 0; a < kLinks; ++a) tokens.push_back(server.user_token("reader" + std::to_string(a)));
        {
            HttpClient probe(server.port());
            const unsigned status = probe.exchange("GET /api/v1/metrics?run_id=wide&max_points=50&token=" + links[0] +
                                                   " HTTP/1.1\r\nhost: bench\r\n\r\n");
            std::printf("one answer of the crowd: %u, %.1f MB\n", status, static_cast<double>(probe.body().size()) / 1e6);
        }

        for (auto _ : state) {
            const auto start = Clock::now();
            const auto until = start + duration;
            std::atomic<bool> done{false};
            AnonPeak heap(std::chrono::milliseconds(50), server.pid());
            std::vector<std::thread> crowd;
            for (int t = 0; t < 4; ++t) {
                crowd.emplace_back([&, t] {
                    std::vector<int> sockets;
                    int made = 0;
                    while (!done && Clock::now() < until && sockets.size() < 150) {
                        for (int c = 0; c < 10; ++c) {
                            std::string pipelined;
                            for (int i = 0; i < kPipelined; ++i) {
                                const int n = 4 * (made++) + t;
                                pipelined += "GET /api/v1/metrics?run_id=wide&max_points=" + std::to_string(50 + n) +
                                             "&token=" + links[accounts ? 0 : n % kLinks] +
                                             " HTTP/1.1\r\nhost: bench\r\n";
                                if (accounts) pipelined += "authorization: Bearer " + tokens[n % kLinks] + "\r\n";
                                pipelined += "\r\n";
                            }
                            const int fd = connect_slow_reader(server.port());
                            if (fd < 0) continue;
                            (void)::send(fd, pipelined.data(), pipelined.size(), MSG_NOSIGNAL);
                            sockets.push_back(fd);
                        }
                        std::this_thread::sleep_for(std::chrono::seconds(2));
                    }
                    connections += static_cast<int>(sockets.size());
                    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    for (int fd : sockets) ::close(fd);
                });
            }
            std::vector<std::thread> askers;
            for (int t = 0; t < 8; ++t) {
                askers.emplace_back([&, t] {
                    std::unique_ptr<HttpClient> client;
                    for (int i = 0; Clock::now() < until; ++i) {
                        ++asked;
                        try {
                            if (!client) {
                                client = std::make_unique<HttpClient>(server.port());
                                client->discard_bodies();
                            }
                            const std::string target = "/api/v1/metrics?run_id=own&key=loss&max_points=" +
                                                       std::to_string(50'000 + 8 * i + t);
                            if (client->exchange("GET " + target + " HTTP/1.1\r\nhost: bench\r\nauthorization: Bearer " +
                                                 victim + "\r\n\r\n") == 200)
                                ++answered;
                        } catch (const std::runtime_error&) {
                            client.reset();  // closed: the next query on a new connection
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    }
                });
            }
            for (auto& a : askers) a.join();
            peak_rss = static_cast<double>(status_bytes(server.pid(), "VmHWM")) / (1 << 20);
            peak_heap = heap.stop();
            done = true;
            for (auto& c : crowd) c.join();
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        }
    }
    std::filesystem::remove_all(dir);
    state.counters["answered"] = answered.load();
    state.counters["asked"] = asked.load();
    state.counters["peak RSS MiB"] = peak_rss;
    state.counters["peak heap MiB"] = peak_heap;
    std::printf("%s beside another user: %d of %d of his queries answered 200 (target 9 in 10); %d unread "
                "connections; server peak resident %.0f MiB, peak heap %.0f MiB\n",
                accounts ? "128 accounts" : "one user's 128 share links", answered.load(), asked.load(),
                connections.load(), peak_rss, peak_heap);
}

void BM_ShareLinksOfOneUserBesideAnotherUser(benchmark::State& state) { crowd_beside_another_user(state, false); }
BENCHMARK(BM_ShareLinksOfOneUserBesideAnotherUser)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

void BM_AccountsBesideAnotherUser(benchmark::State& state) { crowd_beside_another_user(state, true); }
BENCHMARK(BM_AccountsBesideAnotherUser)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace
