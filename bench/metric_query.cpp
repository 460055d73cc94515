// Latency of GET /metrics asking for 1,000 points of a 1,000,000-point series, over HTTP on
// the real server and SQLite: with the answer cache disabled (every request reads storage and
// downsamples), with the cache as the server runs it, and the storage query alone: as the server
// runs it (the walk over the series split across pooled connections) and on one connection, and
// the listing of the series a query sizes its room by.

#include "bench/metric_server_fixture.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vondrik;
using namespace vondrik::bench;

constexpr std::int64_t kSeriesPoints = 1'000'000;
const std::string kTarget = "/api/v1/metrics?run_id=big&key=loss&max_points=1000";

// One database holding the series, filled once for every benchmark of this program and removed
// at exit.
struct SeriesDb {
    std::filesystem::path dir;
    ~SeriesDb() { std::filesystem::remove_all(dir); }
};

const std::filesystem::path& series_db() {
    static const SeriesDb db{[] {
        auto d = fresh_dir("vondrik-metric-query");
        StorageHandle storage = open_sqlite(d);
        std::vector<MetricRow> rows;
        rows.reserve(10'000);
        for (std::int64_t step = 0; step < kSeriesPoints; ++step) {
            rows.push_back(MetricRow{"big", step, 1.7e9 + static_cast<double>(step), "loss", "train",
                                     std::sin(static_cast<double>(step) / 1000.0) + 1.0 / (1.0 + step)});
            if (rows.size() == 10'000) {
                if (!storage->insert_metrics(rows)) throw std::runtime_error("insert_metrics failed");
                rows.clear();
            }
        }
        return d;
    }()};
    return db.dir;
}

void query_over_http(benchmark::State& state, std::chrono::nanoseconds cache_ttl) {
    MetricServer server(open_sqlite(series_db()), cache_ttl);
    server.add_run("big");
    Client client(server.port());
    for (auto _ : state) {
        if (client.request("GET", kTarget) != 200) throw std::runtime_error("query refused");
        benchmark::DoNotOptimize(client.body().size());
    }
    state.counters["answer_bytes"] = static_cast<double>(client.body().size());
}

void BM_QueryUncached(benchmark::State& state) { query_over_http(state, std::chrono::nanoseconds(0)); }
void BM_QueryCached(benchmark::State& state) { query_over_http(state, std::chrono::seconds(10)); }
BENCHMARK(BM_QueryUncached)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_QueryCached)->Unit(benchmark::kMillisecond)->UseRealTime();

void query_storage(benchmark::State& state, const Storage& storage) {
    MetricQuery query;
    query.run_id = "big";
    query.max_points = 10'000;
    for (auto _ : state) {
        auto rows = storage.query_metrics(query);
        if (!rows) throw std::runtime_error("query_metrics failed");
        benchmark::DoNotOptimize(rows->size());
    }
}

void BM_StorageQueryOnly(benchmark::State& state) { query_storage(state, *open_sqlite(series_db())); }
BENCHMARK(BM_StorageQueryOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// What a query reads first to size its room: the run's series with their numbers of points.
void BM_StorageListSeries(benchmark::State& state) {
    StorageHandle storage = open_sqlite(series_db());
    MetricQuery query;
    query.run_id = "big";
    query.key = "loss";
    query.max_points = 10'000;
    for (auto _ : state) {
        auto series = storage->list_metric_series(query);
        if (!series) throw std::runtime_error("list_metric_series failed");
        benchmark::DoNotOptimize(series->size());
    }
}
BENCHMARK(BM_StorageListSeries)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StorageQueryOneConnection(benchmark::State& state) {
    auto storage = SqliteStorage::open((series_db() / "bench.db").string(), {},
                                       sqlite::ScanTuning{.split_from = std::numeric_limits<std::int64_t>::max()});
    if (!storage) throw std::runtime_error(storage.error().display());
    query_storage(state, **storage);
}
BENCHMARK(BM_StorageQueryOneConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
