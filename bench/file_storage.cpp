// The file store next to SQLite on the same rows: 1,000-point batches appended to one series as
// it grows to 100,000 points, a 1,000-point query of a 100,000-point series, and list_runs over
// 1,000 runs. Each benchmark runs once per backend ("files" and "sqlite"); the ingest also
// reports the time of the last batch (the one that rewrites the largest file) as last_batch_ms.

#include "core/storage/storage.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace vondrik {
namespace {

constexpr int kBatch = 1000;
constexpr int kSeriesPoints = 100'000;
constexpr std::uint64_t kQueryPoints = 1000;
constexpr int kRuns = 1000;

enum Backend { Files = 0, Sqlite = 1 };

// Every store lives in one directory removed when the program ends.
struct BenchDir {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("vondrik-bench-files-" + std::to_string(::getpid()));
    ~BenchDir() { std::filesystem::remove_all(path); }
};

StorageHandle open_fresh(Backend backend, const std::string& name) {
    static BenchDir dir;
    const auto place = dir.path / (name + (backend == Files ? "-files" : "-sqlite"));
    std::filesystem::remove_all(place);
    std::filesystem::create_directories(place);
    auto opened = backend == Files ? new_file_storage(place / "data") : new_sqlite_storage((place / "v.db").string());
    if (!opened) {
        std::fprintf(stderr, "open failed: %s\n", opened.error().display().c_str());
        std::abort();
    }
    return *opened;
}

void must(const StorageResult<void>& done) {
    if (!done) {
        std::fprintf(stderr, "storage failed: %s\n", done.error().display().c_str());
        std::abort();
    }
}

RunMeta bench_run(const std::string& id, double created_at) {
    RunMeta run;
    run.run_id = id;
    run.project = "bench";
    run.state = "running";
    run.config = JsonValue{{"lr", 0.001}, {"layers", 12}};
    run.env = JsonValue::object();
    run.created_at = created_at;
    return run;
}

std::vector<MetricRow> batch(std::int64_t first_step) {
    std::vector<MetricRow> rows;
    rows.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i) {
        rows.push_back(MetricRow{"r1", first_step + i, 1.7e9 + first_step + i, "loss", "train", 1.0 / (first_step + i + 1)});
    }
    return rows;
}

const char* label(Backend backend) { return backend == Files ? "files" : "sqlite"; }

void BM_IngestGrowingSeries(benchmark::State& state) {
    const auto backend = static_cast<Backend>(state.range(0));
    double last_batch_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto storage = open_fresh(backend, "ingest");
        must(storage->upsert_run(bench_run("r1", 1.0)));
        std::vector<std::vector<MetricRow>> batches;
        for (int step = 0; step < kSeriesPoints; step += kBatch) batches.push_back(batch(step));
        state.ResumeTiming();
        for (const auto& rows : batches) {
            const auto start = std::chrono::steady_clock::now();
            must(storage->insert_metrics(rows));
            last_batch_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        }
    }
    state.SetLabel(label(backend));
    state.counters["points_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kSeriesPoints,
                                                        benchmark::Counter::kIsRate);
    state.counters["last_batch_ms"] = last_batch_ms;
}
BENCHMARK(BM_IngestGrowingSeries)->Arg(Files)->Arg(Sqlite)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QuerySeries(benchmark::State& state) {
    const auto backend = static_cast<Backend>(state.range(0));
    auto storage = open_fresh(backend, "query");
    must(storage->upsert_run(bench_run("r1", 1.0)));
    for (int step = 0; step < kSeriesPoints; step += kBatch) must(storage->insert_metrics(batch(step)));
    const MetricQuery query{.run_id = "r1", .key = "loss", .context = "train", .max_points = kQueryPoints};
    std::size_t points = 0;
    for (auto _ : state) {
        auto rows = storage->query_metrics(query);
        if (!rows) std::abort();
        points = rows->size();
        benchmark::DoNotOptimize(rows);
    }
    state.SetLabel(label(backend));
    state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_QuerySeries)->Arg(Files)->Arg(Sqlite)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListRuns(benchmark::State& state) {
    const auto backend = static_cast<Backend>(state.range(0));
    auto storage = open_fresh(backend, "runs");
    for (int i = 0; i < kRuns; ++i) must(storage->upsert_run(bench_run("run_" + std::to_string(i), 1.0 + i)));
    std::size_t listed = 0;
    for (auto _ : state) {
        auto runs = storage->list_runs(RunFilter{.limit = kNoLimit});
        if (!runs) std::abort();
        listed = runs->size();
        benchmark::DoNotOptimize(runs);
    }
    state.SetLabel(label(backend));
    state.counters["runs"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListRuns)->Arg(Files)->Arg(Sqlite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vondrik
