// Latency of the large reads through the server binary as its own process (VONDRIK_BENCH_SERVER
// measures another build the same way), one request after another on one keep-alive connection,
// over one SQLite file filled once per program:
//   - BM_SeriesDownsampled: GET /metrics of a 2,000,000-point series down to about 1,000 points,
//     each request with another max_points so that none is served from the answer cache;
//   - BM_BatchQuery200: POST /metrics:batch-query of the 200 series (10,000 steps each) of a run;
//   - BM_Histograms60k: GET /runs/{id}/histograms of a 60,000-step series of 64 buckets;
//   - BM_RunListing: GET /runs?limit=100, one page of 100 runs with their summaries, out of 10,000;
//   - BM_SeriesDownsampledWhileIngesting: BM_SeriesDownsampled while 4 other connections post one
//     10-point step per request to another run, so that every read finds the file changed; its
//     server time counts the ingest too, and "ingest requests/s" is what the posts got meanwhile.
// Reported: the real (wall-clock) time per request and the server process's processor time per
// request; two builds are compared by running this program for each in turn, pairs in ABBA order.

#include "bench/metric_server_fixture.hpp"
#include "bench/server_process.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vondrik;
using namespace vondrik::bench;

constexpr std::int64_t kLongSeries = 2'000'000;
constexpr int kWideSeries = 200;
constexpr int kWideSteps = 10'000;
constexpr int kHistogramSteps = 60'000;
constexpr int kListedRuns = 10'000;

void fill_long_series(const Storage& storage) {
    std::vector<MetricRow> rows;
    rows.reserve(100'000);
    for (std::int64_t step = 0; step < kLongSeries; ++step) {
        rows.push_back(MetricRow{"long", step, 1.7e9 + static_cast<double>(step), "loss", "train",
                                 std::sin(static_cast<double>(step) / 1000.0) + 1.0 / (1.0 + step)});
        if (rows.size() == rows.capacity()) {
            if (!storage.insert_metrics(rows)) throw std::runtime_error("insert_metrics failed");
            rows.clear();
        }
    }
}

// Runs "list-<i>" in 20 projects, each with 5 summaries.
void fill_listed_runs(const Storage& storage, std::int64_t owner) {
    std::vector<SummaryRow> summaries;
    for (int i = 0; i < kListedRuns; ++i) {
        RunMeta run;
        run.run_id = "list-" + std::to_string(i);
        run.project = "project_" + std::to_string(i % 20);
        run.name = "trial-" + std::to_string(i);
        run.state = i % 3 == 0 ? "running" : "finished";
        run.config = JsonValue{{"lr", 0.001 * (i % 10)}, {"batch_size", 32 * (1 + i % 4)}, {"optimizer", "adam"}};
        run.env = JsonValue{{"python", "3.11"}, {"host", "node-" + std::to_string(i % 8)}};
        run.created_at = 1'700'000'000.0 + i;
        run.heartbeat_at = run.created_at;
        run.owner_id = owner;
        if (!storage.upsert_run(run)) throw std::runtime_error("upsert_run failed");
        for (int m = 0; m < 5; ++m) {
            summaries.push_back(SummaryRow{.run_id = run.run_id, .key = "metric_" + std::to_string(m),
                                           .context = m % 2 ? "train" : "", .last = 0.5 + m, .best = 0.9,
                                           .best_step = 100, .min_val = 0.1, .max_val = 0.9});
        }
    }
    if (!storage.upsert_summary(summaries)) throw std::runtime_error("upsert_summary failed");
}

// The database and the server over it, made once for the whole program and removed at its end.
struct Served {
    std::filesystem::path dir;
    std::unique_ptr<ServerProcess> server;

    Served() : dir(fresh_dir("vondrik-large-reads")) {
        {
            StorageHandle storage = open_sqlite(dir);
            const std::int64_t owner = add_user(*storage, "bench", kToken);
            for (const char* id : {"long", "wide", "hist", "busy"}) add_run(*storage, id, owner);
            fill_long_series(*storage);
            fill_run(*storage, "wide", kWideSeries, kWideSteps);
            fill_histograms(*storage, "hist", kHistogramSteps);
            fill_listed_runs(*storage, owner);
        }
        server = std::make_unique<ServerProcess>(dir);
    }
    ~Served() {
        server.reset();
        std::filesystem::remove_all(dir);
    }
};

Served& served() {
    static Served s;
    return s;
}

void time_requests(benchmark::State& state, const std::string& method, const std::string& body,
                   const std::function<std::string(std::int64_t)>& target_of) {
    const ServerProcess& server = *served().server;
    Client client(server.port());
    std::int64_t n = 0;
    const double cpu_before = server.cpu_seconds();
    for (auto _ : state) {
        const std::string target = target_of(n++);
        const unsigned status = client.request(method, target, body, body.empty() ? "" : "application/json");
        if (status != 200) throw std::runtime_error(target + " answered " + std::to_string(status));
    }
    state.counters["server ms/request"] = 1e3 * (server.cpu_seconds() - cpu_before) / static_cast<double>(n);
    state.counters["answer_bytes"] = static_cast<double>(client.body_size());
}

void BM_SeriesDownsampled(benchmark::State& state) {
    // A different max_points every time: each request reads storage and downsamples.
    time_requests(state, "GET", "", [](std::int64_t n) {
        return "/api/v1/metrics?run_id=long&key=loss&context=train&max_points=" + std::to_string(1'000 + n % 100'000);
    });
}

void BM_BatchQuery200(benchmark::State& state) {
    std::string body = R"({"queries":[)";
    for (int s = 0; s < kWideSeries; ++s) {
        if (s > 0) body += ',';
        body += R"({"run_id":"wide","key":"m)" + std::to_string(s) + R"(","context":"","max_points":1000})";
    }
    body += "]}";
    time_requests(state, "POST", body, [](std::int64_t) { return "/api/v1/metrics:batch-query"; });
}

void BM_Histograms60k(benchmark::State& state) {
    time_requests(state, "GET", "", [](std::int64_t) { return "/api/v1/runs/hist/histograms?key=weights"; });
}

void BM_RunListing(benchmark::State& state) {
    time_requests(state, "GET", "", [](std::int64_t) { return "/api/v1/runs?limit=100"; });
}

void BM_SeriesDownsampledWhileIngesting(benchmark::State& state) {
    constexpr int kPosters = 4;
    // Bounded on its own too: a poster stops after this many steps.
    constexpr std::int64_t kMostSteps = 1'000'000;
    const ServerProcess& server = *served().server;
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> posted{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            Client poster(server.port());
            for (std::int64_t step = p; step < kMostSteps && !stop; step += kPosters) {
                if (poster.request("POST", "/api/v1/ingest", metric_batch("busy", step, 1, 10), "application/msgpack") != 200)
                    break;
                ++posted;
            }
        });
    }
    const auto start = std::chrono::steady_clock::now();
    BM_SeriesDownsampled(state);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    for (auto& t : posters) t.join();
    state.counters["ingest requests/s"] = static_cast<double>(posted.load()) / seconds;
}

BENCHMARK(BM_SeriesDownsampled)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_BatchQuery200)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Histograms60k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RunListing)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
// Last: it writes to the database.
BENCHMARK(BM_SeriesDownsampledWhileIngesting)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
