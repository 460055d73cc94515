// Latency of the run list: one page of 100 runs with their summaries, out of 10,000 runs in an
// SQLite file, through the handler's own logic (access check, paging, summaries, filters, JSON).
// Storage works on its own threads, so the figures to read are the real (wall-clock) times.

#include "core/storage/storage.hpp"
#include "server/app/app_state.hpp"
#include "server/auth/auth_state.hpp"
#include "server/routes/runs_listing.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace vondrik {
namespace {

constexpr int kRuns = 10'000;
constexpr int kMetricsPerRun = 5;
constexpr const char* kToken = "Bearer bench-token";

struct Fixture {
    std::filesystem::path dir;
    AppState state;
    std::int64_t uid = 0;

    Fixture() {
        dir = std::filesystem::temp_directory_path() / ("vondrik-bench-runs-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        auto storage = new_sqlite_storage((dir / "runs.db").string());
        if (!storage) std::abort();
        state.storage = *storage;
        state.auth = std::make_shared<AuthState>(*storage, "bench", AuthOptions{.pbkdf2_iterations = 1});

        UserRow user{.username = "bench", .password = "x", .role = "experimenter", .created_at = 1.0};
        uid = state.storage->insert_user(user).value();
        if (!state.storage->create_api_token("bench-token", uid, "bench", std::nullopt)) std::abort();

        std::vector<SummaryRow> summaries;
        for (int i = 0; i < kRuns; ++i) {
            RunMeta run;
            run.run_id = "run_" + std::to_string(i);
            run.project = "project_" + std::to_string(i % 20);
            run.name = "trial-" + std::to_string(i);
            run.state = i % 3 == 0 ? "running" : "finished";
            run.config = JsonValue{{"lr", 0.001 * (i % 10)}, {"batch_size", 32 * (1 + i % 4)}, {"optimizer", "adam"}};
            run.env = JsonValue{{"python", "3.11"}, {"host", "node-" + std::to_string(i % 8)}};
            run.sweep_id = "sweep_" + std::to_string(i % 50);
            run.created_at = 1'700'000'000.0 + i;
            run.heartbeat_at = run.created_at;
            run.owner_id = uid;
            if (!state.storage->upsert_run(run)) std::abort();
            for (int m = 0; m < kMetricsPerRun; ++m) {
                summaries.push_back(SummaryRow{.run_id = run.run_id, .key = "metric_" + std::to_string(m),
                                               .context = m % 2 ? "train" : "", .last = 0.5 + m, .best = 0.9,
                                               .best_step = 100, .min_val = 0.1, .max_val = 0.9});
            }
        }
        if (!state.storage->upsert_summary(summaries)) std::abort();
    }

    ~Fixture() {
        state = AppState{};
        std::filesystem::remove_all(dir);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void run_page(benchmark::State& st, const routes::ListRunsParams& params) {
    Fixture& f = fixture();
    std::size_t bytes = 0;
    for (auto _ : st) {
        http::Response r = routes::list_runs_page(f.state, kToken, params);
        if (r.status != 200) st.SkipWithError("list_runs did not answer 200");
        bytes = r.body.size();
        benchmark::DoNotOptimize(r.body.data());
    }
    st.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_RunListFirstPage(benchmark::State& st) { run_page(st, {}); }
void BM_RunListDeepPage(benchmark::State& st) { run_page(st, {.offset = 9'900}); }
void BM_RunListProjectPage(benchmark::State& st) { run_page(st, {.project = "project_7"}); }
void BM_RunListNameAndExpr(benchmark::State& st) {
    run_page(st, {.name = "TRIAL-9", .expr = "metric.metric_0 > 0.2 and config.lr < 0.005"});
}

// Where a first page spends its time: the three storage calls on their own.
void BM_StorageListPage(benchmark::State& st) {
    Fixture& f = fixture();
    const RunFilter filter{.limit = 100, .owner_id = f.uid};
    for (auto _ : st) benchmark::DoNotOptimize(f.state.storage->list_runs(filter));
}
void BM_StorageSummaryOfPage(benchmark::State& st) {
    Fixture& f = fixture();
    const std::vector<RunMeta> page = f.state.storage->list_runs(RunFilter{.limit = 100, .owner_id = f.uid}).value();
    std::vector<std::string> ids;
    for (const RunMeta& run : page) ids.push_back(run.run_id);
    for (auto _ : st) benchmark::DoNotOptimize(f.state.storage->get_summary(ids));
}
void BM_StorageCount(benchmark::State& st) {
    Fixture& f = fixture();
    const RunFilter filter{.limit = 100, .owner_id = f.uid};
    for (auto _ : st) benchmark::DoNotOptimize(f.state.storage->count_runs(filter));
}

BENCHMARK(BM_StorageListPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StorageSummaryOfPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StorageCount)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunListFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunListDeepPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunListProjectPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunListNameAndExpr)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vondrik
