// Memory of the server when clients ask for large answers and never read them: 150 connections
// each pipeline three requests for a 200,000-point metric answer (about 14 MB of JSON) to the
// real server over SQLite, then read nothing. Meanwhile another client asks for the server's
// version now and then. Reported: the process's peak resident size over 30 s ("peak RSS MiB"),
// and how many version requests were answered and how slowly at worst.

#include "bench/metric_server_fixture.hpp"
#include "bench/process_memory.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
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

}  // namespace
