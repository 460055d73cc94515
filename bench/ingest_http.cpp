// Sustained ingest over HTTP: 4 clients, each on its own keep-alive connection, POST batches of
// 1,000 points (100 steps of 10 metrics) to the real server, timed until the writer has stored
// every point in SQLite (summary and live-event taps included). Next to it, the rate at which
// the SQLite backend inserts the same rows in 1,000-row calls on one thread.

#include "bench/metric_server_fixture.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vondrik;
using namespace vondrik::bench;

constexpr int kClients = 4;
constexpr int kBatchesPerClient = 50;
constexpr int kSteps = 100;
constexpr int kMetrics = 10;
constexpr std::int64_t kPointsPerIteration = std::int64_t{kClients} * kBatchesPerClient * kSteps * kMetrics;

std::string run_of(int client) { return "bench-run-" + std::to_string(client); }

void BM_IngestHttp(benchmark::State& state) {
    const auto dir = fresh_dir("vondrik-ingest-http");
    {
        MetricServer server(open_sqlite(dir));
        std::vector<std::vector<std::string>> bodies(kClients);
        for (int c = 0; c < kClients; ++c) {
            server.add_run(run_of(c));
            for (int b = 0; b < kBatchesPerClient; ++b)
                bodies[c].push_back(metric_batch(run_of(c), std::int64_t{b} * kSteps, kSteps, kMetrics));
        }
        std::vector<std::unique_ptr<Client>> clients;
        for (int c = 0; c < kClients; ++c) clients.push_back(std::make_unique<Client>(server.port()));

        for (auto _ : state) {
            const auto target = server.written() + static_cast<std::uint64_t>(kPointsPerIteration);
            std::vector<std::thread> senders;
            for (int c = 0; c < kClients; ++c) {
                senders.emplace_back([&, c] {
                    for (const auto& body : bodies[c]) {
                        if (clients[c]->request("POST", "/api/v1/ingest", body, "application/msgpack") != 200)
                            throw std::runtime_error("ingest refused");
                    }
                });
            }
            for (auto& t : senders) t.join();
            server.wait_written(target);
        }
    }
    std::filesystem::remove_all(dir);
    state.counters["points/s"] = benchmark::Counter(static_cast<double>(kPointsPerIteration * state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IngestHttp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_SqliteInsertSameRows(benchmark::State& state) {
    const auto dir = fresh_dir("vondrik-ingest-raw");
    {
        StorageHandle storage = open_sqlite(dir);
        std::vector<std::vector<MetricRow>> chunks;
        for (int c = 0; c < kClients; ++c) {
            for (int b = 0; b < kBatchesPerClient; ++b) {
                std::vector<MetricRow> rows;
                rows.reserve(kSteps * kMetrics);
                for (int s = 0; s < kSteps; ++s) {
                    const std::int64_t step = std::int64_t{b} * kSteps + s;
                    for (int m = 0; m < kMetrics; ++m) {
                        rows.push_back(MetricRow{run_of(c), step, 1.7e9 + static_cast<double>(step),
                                                 "m" + std::to_string(m), "train",
                                                 1.0 / (1.0 + static_cast<double>(step + m))});
                    }
                }
                chunks.push_back(std::move(rows));
            }
        }
        for (auto _ : state) {
            for (const auto& rows : chunks) {
                if (!storage->insert_metrics(rows)) throw std::runtime_error("insert_metrics failed");
            }
        }
    }
    std::filesystem::remove_all(dir);
    state.counters["points/s"] = benchmark::Counter(static_cast<double>(kPointsPerIteration * state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SqliteInsertSameRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
