// Memory of the server under large metric queries, over HTTP on the real server and SQLite:
// - 12 readers of a 200-series x 10,000-step run's whole-run chart (no key) for 25 s;
// - 8 queries at once of 128 points a series on a 10,000-series run;
// - 500 queries of one 200,000-point series, each with its own max_points, through the cache.
// A query refused for room (503) is asked again after a second, as a client honouring
// Retry-After would, only sooner. Reported: peak resident size ("peak RSS MiB", target under
// 1 GiB), resident size after the last query, and how many queries were answered and refused.
// Run one benchmark per process (--benchmark_filter) for clean peaks.

#include "bench/metric_server_fixture.hpp"
#include "bench/process_memory.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vondrik;
using namespace vondrik::bench;
using Clock = std::chrono::steady_clock;

struct Counts {
    std::atomic<int> answered{0};
    std::atomic<int> refused{0};
    std::atomic<int> failed{0};
};

// Asks `target` until it is answered 200 or `until` passes; true when answered.
bool ask_until_answered(Client& client, const std::string& target, Counts& counts, Clock::time_point until) {
    while (Clock::now() < until) {
        const unsigned status = client.request("GET", target);
        if (status == 200) {
            ++counts.answered;
            return true;
        }
        if (status != 503) {
            ++counts.failed;
            return false;
        }
        ++counts.refused;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return false;
}

void report(benchmark::State& state, const Counts& counts, double seconds, AnonPeak& anon) {
    const double peak = static_cast<double>(status_bytes("VmHWM")) / (1 << 20);
    const double now = static_cast<double>(status_bytes("VmRSS")) / (1 << 20);
    const double anon_peak = anon.stop();
    const double anon_now = static_cast<double>(status_bytes("RssAnon")) / (1 << 20);
    state.counters["peak RSS MiB"] = peak;
    state.counters["RSS after MiB"] = now;
    state.counters["peak RssAnon MiB"] = anon_peak;
    state.counters["RssAnon after MiB"] = anon_now;
    std::printf("heap and stacks (RssAnon): peak %.0f MiB, after %.0f MiB\n", anon_peak, anon_now);
    state.counters["answered"] = counts.answered.load();
    state.counters["refused 503"] = counts.refused.load();
    state.counters["failed"] = counts.failed.load();
    std::printf("peak resident %.0f MiB, after %.0f MiB; %d answered, %d refused (503), %d failed, in %.1f s\n", peak,
                now, counts.answered.load(), counts.refused.load(), counts.failed.load(), seconds);
}

// A server over a fresh database holding run `run_id` of `series` x `steps` points; `clients`
// threads each run `client` with a connection of their own (answers read and dropped), once,
// with the memory measured around them.
template <class ClientBody>
void measure(benchmark::State& state, const std::string& run_id, int series, int steps, int clients,
             std::chrono::seconds limit, ClientBody client) {
    const auto dir = fresh_dir("vondrik-metric-memory");
    {
        MetricServer server(open_sqlite(dir));
        server.add_run(run_id);
        fill_run(*server.storage(), run_id, series, steps);
        Counts counts;
        for (auto _ : state) {
            std::printf("before: resident %.0f MiB, RssAnon %.0f MiB\n", status_bytes("VmRSS") / 1048576.0,
                        status_bytes("RssAnon") / 1048576.0);
            reset_peak();
            // Its heap: the peak resident size also counts the database's pages mapped by every
            // pooled connection.
            AnonPeak anon(std::chrono::milliseconds(50));
            const auto start = Clock::now();
            const auto until = start + limit;
            std::vector<std::thread> threads;
            for (int c = 0; c < clients; ++c) {
                threads.emplace_back([&] {
                    Client connection(server.port());
                    connection.discard_bodies();
                    client(connection, counts, until);
                });
            }
            for (auto& t : threads) t.join();
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            state.SetIterationTime(seconds);
            report(state, counts, seconds, anon);
        }
    }
    std::filesystem::remove_all(dir);
}

void BM_WholeRunChartReaders(benchmark::State& state) {
    std::atomic<int> idle_readers{0};
    measure(state, "wide", 200, 10'000, 12, std::chrono::seconds(25),
            [&](Client& client, Counts& counts, Clock::time_point until) {
                int mine = 0;
                // A chart that refreshes every two seconds once it is drawn.
                while (Clock::now() < until) {
                    if (ask_until_answered(client, "/api/v1/metrics?run_id=wide", counts, until)) ++mine;
                    std::this_thread::sleep_for(std::chrono::seconds(2));
                }
                if (mine == 0) ++idle_readers;
            });
    state.counters["readers never answered"] = idle_readers.load();
}
BENCHMARK(BM_WholeRunChartReaders)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

void BM_WideRunQueries(benchmark::State& state) {
    measure(state, "many", 10'000, 200, 8, std::chrono::seconds(180),
            [](Client& client, Counts& counts, Clock::time_point until) {
                ask_until_answered(client, "/api/v1/metrics?run_id=many&max_points=128", counts, until);
            });
}
BENCHMARK(BM_WideRunQueries)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

void BM_CacheOfDistinctQueries(benchmark::State& state) {
    std::atomic<int> next{0};
    measure(state, "long", 1, 200'000, 4, std::chrono::seconds(300),
            [&](Client& client, Counts& counts, Clock::time_point until) {
                // Answers of about 7 MB: each kept by the cache, under an eighth of its budget.
                for (int i = next++; i < 500; i = next++) {
                    ask_until_answered(client, "/api/v1/metrics?run_id=long&key=m0&max_points=" +
                                                   std::to_string(90'000 + i), counts, until);
                }
            });
}
BENCHMARK(BM_CacheOfDistinctQueries)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace
