// Memory of the server under sustained ingest of the largest batches: 8 or 256 clients on
// keep-alive connections POST 2 MiB batches (about 9,500 steps of 10 metrics) for 30 s to the
// real server over SQLite. The writer stores far less than the clients send, so the ingest queue
// fills up to its bound and the clients wait for room, their bodies unread. Reported: the
// process's peak resident size over the run ("peak RSS MiB", the clients' own prepared bodies
// included, 64 MiB), the largest heap and mapped-file parts of it seen, the largest decoded size
// the queue held (reservations of requests being read or decoded included), the rate at which the
// server accepted points, and whether every accepted point was stored once the server stopped.
// A request that waited a minute for room is answered 503 with Retry-After; its client waits as
// told on a new connection and sends it again (counted as "deferred").

#include "bench/metric_server_fixture.hpp"
#include "bench/process_memory.hpp"
#include "server/http/request.hpp"

#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace vondrik;
using namespace vondrik::bench;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 8;  // clients share the runs and their bodies, c writing run c % kRuns
constexpr int kMetrics = 10;
constexpr int kBodiesPerRun = 4;  // different steps, sent round and round
constexpr auto kDuration = std::chrono::seconds(30);

std::string run_of(int run) { return "mem-run-" + std::to_string(run); }

// Steps of one batch that keep its body just under the request limit.
int steps_for_limit(const std::string& run_id) {
    const std::size_t one = metric_batch(run_id, 0, 1, kMetrics).size();
    const std::size_t header = metric_batch(run_id, 0, 16, kMetrics).size() - 16 * (one - 1);
    return static_cast<int>((http::kBodyLimit - header) / (one - 1));
}


std::int64_t stored_rows(const std::filesystem::path& dir) {
    sqlite3* db = nullptr;
    if (sqlite3_open((dir / "bench.db").c_str(), &db) != SQLITE_OK) throw std::runtime_error("open failed");
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM metrics", -1, &stmt, nullptr);
    sqlite3_step(stmt);
    const std::int64_t n = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
    return n;
}

void BM_IngestMemoryUnderFullQueue(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    const auto dir = fresh_dir("vondrik-ingest-memory");
    std::int64_t accepted_points = 0;
    double peak_mib = 0;
    double queued_mib = 0;
    double anon_mib = 0;
    double file_mib = 0;
    double points_per_second = 0;
    {
        MetricServer server(open_sqlite(dir));
        const int steps = steps_for_limit(run_of(0));
        std::vector<std::vector<std::string>> bodies(kRuns);
        for (int r = 0; r < kRuns; ++r) {
            server.add_run(run_of(r));
            for (int b = 0; b < kBodiesPerRun; ++b)
                bodies[r].push_back(metric_batch(run_of(r), std::int64_t{b} * steps, steps, kMetrics));
            if (bodies[r].front().size() > http::kBodyLimit) throw std::runtime_error("batch over the body limit");
        }
        std::vector<std::unique_ptr<Client>> connections;
        for (int c = 0; c < clients; ++c) connections.push_back(std::make_unique<Client>(server.port()));

        for (auto _ : state) {
            reset_peak();
            std::atomic<std::int64_t> accepted{0};
            std::atomic<int> deferred{0};
            std::atomic<bool> stop{false};
            std::size_t most_queued = 0;
            std::uint64_t most_anon = 0;
            std::uint64_t most_file = 0;
            const auto start = Clock::now();
            std::vector<std::thread> senders;
            for (int c = 0; c < clients; ++c) {
                senders.emplace_back([&, c] {
                    const auto& own = bodies[c % kRuns];
                    for (std::size_t k = static_cast<std::size_t>(c); !stop.load(); ++k) {
                        const auto& body = own[k % own.size()];
                        const unsigned status =
                            connections[c]->request("POST", "/api/v1/ingest", body, "application/msgpack");
                        if (status == 503) {
                            ++deferred;
                            for (int tick = 0; tick < 50 && !stop.load(); ++tick)
                                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                            connections[c] = std::make_unique<Client>(server.port());
                            continue;
                        }
                        if (status != 200) throw std::runtime_error("ingest refused");
                        accepted += std::int64_t{steps} * kMetrics;
                    }
                });
            }
            // Looks at the queue now and then until the time is up; the clients never wait on it.
            while (Clock::now() - start < kDuration) {
                most_queued = std::max(most_queued, server.queued_bytes());
                most_anon = std::max(most_anon, status_bytes("RssAnon"));
                most_file = std::max(most_file, status_bytes("RssFile"));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            stop = true;
            for (auto& t : senders) t.join();
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            state.SetIterationTime(seconds);
            peak_mib = static_cast<double>(status_bytes("VmHWM")) / (1 << 20);
            anon_mib = static_cast<double>(most_anon) / (1 << 20);
            file_mib = static_cast<double>(most_file) / (1 << 20);
            queued_mib = static_cast<double>(most_queued) / (1 << 20);
            points_per_second = static_cast<double>(accepted.load()) / seconds;
            state.counters["deferred"] = deferred.load();
            accepted_points += accepted.load();
        }
    }  // the server stores what is queued before it goes
    const std::int64_t stored = stored_rows(dir);
    std::filesystem::remove_all(dir);
    state.counters["clients"] = clients;
    state.counters["unstored points"] = static_cast<double>(accepted_points - stored);
    state.counters["peak RSS MiB"] = peak_mib;
    state.counters["queued MiB"] = queued_mib;
    state.counters["heap MiB"] = anon_mib;
    state.counters["mapped files MiB"] = file_mib;
    state.counters["accepted points/s"] = points_per_second;
    std::printf("%d clients: peak resident size %.0f MiB (target under 1024 MiB); %lld points accepted, %lld stored\n",
                clients, peak_mib, static_cast<long long>(accepted_points), static_cast<long long>(stored));
}
BENCHMARK(BM_IngestMemoryUnderFullQueue)
    ->ArgName("clients")
    ->Arg(8)
    ->Arg(256)
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
