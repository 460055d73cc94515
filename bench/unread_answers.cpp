// Memory of the server when clients ask for large answers and never read them: 150 connections
// each pipeline three requests for a 200,000-point metric answer (about 14 MB of JSON) to the
// real server over SQLite, then read nothing. Meanwhile another client asks for the server's
// version now and then. Reported: the process's peak resident size over 30 s ("peak RSS MiB"),
// and how many version requests were answered and how slowly at worst.
//
// Beside it, one user keeps asking for such answers and never reads them, for 60 s, while
// another user queries 50,000 points of his own 5,000-point run (each query its own max_points,
// so none is served from the cache). Reported: how many of his queries were answered 200.
//
// Then the same with a share link: its holder asks for answers of about 1 MB of the shared run
// on four threads, each request with a fresh made-up bearer token, over connections that read
// nothing and take in little, while the other user queries his run on eight threads, for 120 s
// (VONDRIK_BENCH_SECONDS to change it). Reported: how many of his queries were answered 200
// (target 9 in 10).

#include "bench/metric_server_fixture.hpp"
#include "bench/process_memory.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace vondrik;
using namespace vondrik::bench;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 150;
constexpr int kPipelined = 3;
constexpr int kPoints = 200'000;
constexpr auto kDuration = std::chrono::seconds(30);

// The client's run "big" of kPoints points of "loss", and run "own" of 5,000 of user "victim"
// (token "victim-token").
void add_big_run_and_victims_run(MetricServer& server) {
    server.add_run("big");
    const std::int64_t victim = server.add_user("victim", "victim-token");
    server.add_run("own", victim);
    std::vector<MetricRow> rows;
    for (int i = 0; i < kPoints; ++i) rows.push_back(MetricRow{"big", i, 1.7e9 + i, "loss", "", 1.0 / (1 + i)});
    for (int i = 0; i < 5'000; ++i) rows.push_back(MetricRow{"own", i, 1.7e9 + i, "loss", "", 2.0 / (1 + i)});
    if (!server.storage()->insert_metrics(rows)) throw std::runtime_error("insert_metrics failed");
}

void BM_UnreadMetricAnswers(benchmark::State& state) {
    const auto dir = fresh_dir("vondrik-unread-answers");
    double peak_mib = 0;
    int versions = 0;
    double slowest_ms = 0;
    {
        MetricServer server(open_sqlite(dir), std::chrono::nanoseconds(0));
        server.add_run("big");
        std::vector<MetricRow> rows;
        rows.reserve(kPoints);
        for (int i = 0; i < kPoints; ++i) rows.push_back(MetricRow{"big", i, 1.7e9 + i, "loss", "", 1.0 / (1 + i)});
        if (!server.storage()->insert_metrics(rows)) throw std::runtime_error("insert_metrics failed");
        rows = {};
        std::string request = "GET /api/v1/metrics?run_id=big&key=loss&max_points=" + std::to_string(kPoints) +
                              " HTTP/1.1\r\nhost: bench\r\nauthorization: Bearer " + kToken + "\r\n\r\n";
        std::string pipelined;
        for (int i = 0; i < kPipelined; ++i) pipelined += request;
        {
            Client probe(server.port());
            if (probe.request("GET", "/api/v1/metrics?run_id=big&key=loss&max_points=" + std::to_string(kPoints)) != 200)
                throw std::runtime_error("metric query failed");
            std::printf("one answer: %.1f MB\n", static_cast<double>(probe.body().size()) / 1e6);
        }

        for (auto _ : state) {
            reset_peak();
            const auto start = Clock::now();
            std::vector<int> sockets;
            for (int c = 0; c < kConnections; ++c) {
                const int fd = connect_loopback(server.port());
                std::size_t sent = 0;
                while (sent < pipelined.size()) {
                    const auto n = ::send(fd, pipelined.data() + sent, pipelined.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    sent += static_cast<std::size_t>(n);
                }
                sockets.push_back(fd);
            }
            // A fresh connection each time, as a monitoring probe would make.
            while (Clock::now() - start < kDuration) {
                const auto asked = Clock::now();
                Client client(server.port());
                if (client.request("GET", "/api/v1/version") == 200) ++versions;
                slowest_ms = std::max(slowest_ms, std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
            peak_mib = static_cast<double>(status_bytes("VmHWM")) / (1 << 20);
            for (int fd : sockets) ::close(fd);
        }
    }
    std::filesystem::remove_all(dir);
    state.counters["peak RSS MiB"] = peak_mib;
    state.counters["versions answered"] = versions;
    state.counters["slowest version ms"] = slowest_ms;
    std::printf("peak resident size %.0f MiB (target under 1024 MiB); %d version requests answered, slowest %.0f ms\n",
                peak_mib, versions, slowest_ms);
}
BENCHMARK(BM_UnreadMetricAnswers)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

void BM_UnreadAnswersBesideAnotherUser(benchmark::State& state) {
    const auto dir = fresh_dir("vondrik-unread-answers");
    int answered = 0, asked = 0, connections = 0;
    double peak_mib = 0;
    {
        MetricServer server(open_sqlite(dir), std::chrono::seconds(10));
        add_big_run_and_victims_run(server);
        const std::string request = "GET /api/v1/metrics?run_id=big&key=loss&max_points=" + std::to_string(kPoints) +
                                    " HTTP/1.1\r\nhost: bench\r\nauthorization: Bearer " + kToken + "\r\n\r\n";
        std::string pipelined;
        for (int i = 0; i < kPipelined; ++i) pipelined += request;

        for (auto _ : state) {
            reset_peak();
            const auto start = Clock::now();
            const auto until = start + std::chrono::seconds(60);
            std::atomic<bool> done{false};
            // Twenty more connections every two seconds, none ever read: at most 600.
            std::thread abuser([&] {
                std::vector<int> sockets;
                while (!done && Clock::now() < until && sockets.size() < 600) {
                    for (int c = 0; c < 20; ++c) {
                        const int fd = connect_loopback(server.port());
                        (void)::send(fd, pipelined.data(), pipelined.size(), MSG_NOSIGNAL);
                        sockets.push_back(fd);
                    }
                    std::this_thread::sleep_for(std::chrono::seconds(2));
                }
                connections = static_cast<int>(sockets.size());
                while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                for (int fd : sockets) ::close(fd);
            });
            {
                Client client(server.port(), "victim-token");
                for (int i = 0; Clock::now() < until; ++i) {
                    ++asked;
                    if (client.request("GET", "/api/v1/metrics?run_id=own&key=loss&max_points=" +
                                                  std::to_string(50'000 + i)) == 200)
                        ++answered;
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                }
            }
            peak_mib = static_cast<double>(status_bytes("VmHWM")) / (1 << 20);
            done = true;
            abuser.join();
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        }
    }
    std::filesystem::remove_all(dir);
    state.counters["answered"] = answered;
    state.counters["asked"] = asked;
    state.counters["peak RSS MiB"] = peak_mib;
    std::printf("the other user: %d of %d queries answered 200 (target 9 in 10); %d unread connections; "
                "peak resident %.0f MiB\n", answered, asked, connections, peak_mib);
}
BENCHMARK(BM_UnreadAnswersBesideAnotherUser)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

void BM_ShareLinkWithMadeUpTokensBesideAnotherUser(benchmark::State& state) {
    const char* seconds = std::getenv("VONDRIK_BENCH_SECONDS");
    const auto duration = std::chrono::seconds(seconds ? std::atoi(seconds) : 120);
    const auto dir = fresh_dir("vondrik-unread-answers");
    std::atomic<int> answered{0}, asked{0}, connections{0};
    double peak_mib = 0;
    {
        MetricServer server(open_sqlite(dir), std::chrono::seconds(10));
        add_big_run_and_victims_run(server);
        if (!server.storage()->create_share("share-of-big", "run", "big", std::nullopt))
            throw std::runtime_error("create_share failed");

        for (auto _ : state) {
            reset_peak();
            const auto start = Clock::now();
            const auto until = start + duration;
            std::atomic<bool> done{false};
            // Four threads, each ten more connections every two seconds, never read: at most 600.
            // Each answer is its own query (never from the cache) of about 1 MB.
            std::vector<std::thread> holders;
            for (int t = 0; t < 4; ++t) {
                holders.emplace_back([&, t] {
                    std::vector<int> sockets;
                    std::uint64_t made_up = 0;
                    while (!done && Clock::now() < until && sockets.size() < 150) {
                        for (int c = 0; c < 10; ++c) {
                            std::string pipelined;
                            for (int i = 0; i < kPipelined; ++i) {
                                ++made_up;
                                pipelined += "GET /api/v1/metrics?run_id=big&key=loss&token=share-of-big&max_points=" +
                                             std::to_string(15'000 + 10'000 * t + made_up) +
                                             " HTTP/1.1\r\nhost: bench\r\nauthorization: Bearer made-up-" +
                                             std::to_string(t) + "-" + std::to_string(made_up) + "\r\n\r\n";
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
                    Client client(server.port(), "victim-token");
                    client.discard_bodies();
                    for (int i = 0; Clock::now() < until; ++i) {
                        ++asked;
                        if (client.request("GET", "/api/v1/metrics?run_id=own&key=loss&max_points=" +
                                                      std::to_string(50'000 + 8 * i + t)) == 200)
                            ++answered;
                        std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    }
                });
            }
            for (auto& a : askers) a.join();
            peak_mib = static_cast<double>(status_bytes("VmHWM")) / (1 << 20);
            done = true;
            for (auto& h : holders) h.join();
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        }
    }
    std::filesystem::remove_all(dir);
    state.counters["answered"] = answered.load();
    state.counters["asked"] = asked.load();
    state.counters["peak RSS MiB"] = peak_mib;
    std::printf("a share link with made-up tokens beside another user: %d of %d of his queries answered 200 "
                "(target 9 in 10); %d unread connections; peak resident %.0f MiB\n",
                answered.load(), asked.load(), connections.load(), peak_mib);
}
BENCHMARK(BM_ShareLinkWithMadeUpTokensBesideAnotherUser)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace
