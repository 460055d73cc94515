// Write and read throughput of the JSON form: lists of metric rows (the file store's metric
// files, the bulk of what it reads and writes) and a run with a 10 KB configuration.

#include "core/domain/record_json.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace vondrik {
namespace {

// Builds n rows of one run and context, keys alternating by index (even i "accuracy", odd i
// "loss"), timestamps 0.125 s apart and value 1/(i+3), so row 0 holds 1/3 and row 1 holds 1/4.
std::vector<MetricRow> metric_rows(std::size_t n) {
    std::vector<MetricRow> rows;
    rows.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        rows.push_back(MetricRow{"run_4f3a9c1d2e", static_cast<std::int64_t>(i), 1700000000.0 + 0.125 * i,
                                 i % 2 ? "loss" : "accuracy", "train", 1.0 / static_cast<double>(i + 3)});
    }
    return rows;
}

RunMeta run_with_config(std::size_t config_bytes) {
    RunMeta run{.run_id = "run_4f3a9c1d2e", .project = "vision", .name = "resnet-50", .state = "running"};
    run.config = JsonValue::object();
    // Serializes the whole config on each pass and adds one layer while the text is still shorter
    // than config_bytes, so the final config reaches at least config_bytes, overshooting by up to
    // one layer's text.
    for (int i = 0; json_value_text(run.config).size() < config_bytes; ++i) {
        JsonValue layer = JsonValue::object();
        layer["units"] = 64 * (i % 8 + 1);
        layer["dropout"] = 0.05 * (i % 5);
        layer["activation"] = i % 2 ? "relu" : "gelu";
        layer["shape"] = JsonValue::array({3, 224, 224});
        run.config["layer_" + std::to_string(i)] = std::move(layer);
    }
    run.env = JsonValue{{"python", "3.11.4"}, {"host", "node-17"}, {"gpus", 8}};
    run.created_at = 1700000000.5;
    run.heartbeat_at = 1700000100.25;
    run.tags = std::vector<std::string>{"baseline", "sweep-3"};
    run.owner_id = 1;
    return run;
}

void set_counters(benchmark::State& state, std::size_t records, std::size_t bytes) {
    // kIsRate makes the library divide the total records over all iterations by the elapsed time,
    // giving records per second.
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(records * state.iterations()),
                                                     benchmark::Counter::kIsRate);
    // bytes is the size of one iteration's text, so the bytes processed are that size times the
    // iteration count.
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

void BM_WriteMetricRows(benchmark::State& state) {
    const auto rows = metric_rows(static_cast<std::size_t>(state.range(0)));
    std::string out;
    for (auto _ : state) {
        // Emptied on each pass so out holds exactly one list at the end, which is the size
        // set_counters reports.
        out.clear();
        write_json_list(out, rows);
        benchmark::DoNotOptimize(out.data());
    }
    set_counters(state, rows.size(), out.size());
}
BENCHMARK(BM_WriteMetricRows)->Arg(100)->Arg(10000);

void BM_ReadMetricRows(benchmark::State& state) {
    std::string text;
    // Text is written once outside the loop, so only parsing is timed.
    write_json_list(text, metric_rows(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        auto rows = read_json_list<MetricRow>(text);
        benchmark::DoNotOptimize(rows);
    }
    // rows lives inside the loop, so the record count is taken from the argument instead.
    set_counters(state, static_cast<std::size_t>(state.range(0)), text.size());
}
BENCHMARK(BM_ReadMetricRows)->Arg(100)->Arg(10000);

void BM_WriteRunMeta10KB(benchmark::State& state) {
    const RunMeta run = run_with_config(10 * 1024);
    std::string out;
    for (auto _ : state) {
        out.clear();
        write_json(out, run);
        benchmark::DoNotOptimize(out.data());
    }
    set_counters(state, 1, out.size());
}
BENCHMARK(BM_WriteRunMeta10KB);

void BM_ReadRunMeta10KB(benchmark::State& state) {
    std::string text;
    // Config text is built and serialized once before timing starts.
    write_json(text, run_with_config(10 * 1024));
    for (auto _ : state) {
        auto run = read_json<RunMeta>(text);
        benchmark::DoNotOptimize(run);
    }
    set_counters(state, 1, text.size());
}
BENCHMARK(BM_ReadRunMeta10KB);

}  // namespace
}  // namespace vondrik
