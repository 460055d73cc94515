// The file store next to SQLite on the same rows: 1,000-point batches appended to one series as
// it grows to 100,000 points, a 1,000-point query of a 100,000-point series, and list_runs over
// 1,000 runs. Each benchmark runs once per backend ("files" and "sqlite"); the ingest also
// reports the time of the last batch (the one that rewrites the largest file) as last_batch_ms,
// and prints the file store's time as a multiple of SQLite's (target: within 5x). Then the
// server on the file store takes 1,000-point batches from 4 clients while 10 series grow to
// 100,000 points each, and prints the points stored per second (target: at least 20,000).
//
// A wide batch, against the real binary on the file store (bench/server_process.hpp;
// VONDRIK_BENCH_SERVER measures another build): one user posts a batch of 60,000 distinct names
// (about 900 KiB), then another user a 10-point batch. Reported: the wide batch's status (a
// bound on the series of one batch refuses it with 413) and how long after its 200 the other
// user's batch could be read back (target: under 1 s).
//
// The caller's lookup every authenticated request makes, against the real binary on the file
// store: 100 users registered (200 tokens), then GET /api/v1/auth/me 2,000 times in a row with
// the first user's token and 2,000 times with the last one's. Reported: the median request's
// latency and the server's processor time per request.

#include "bench/metric_server_fixture.hpp"
#include "bench/msgpack_bodies.hpp"
#include "bench/server_process.hpp"
#include "core/storage/storage.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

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

// Seconds per iteration of the growing-series ingest, per backend, for the ratio.
double g_ingest_seconds[2] = {0, 0};

void BM_IngestGrowingSeries(benchmark::State& state) {
    const auto backend = static_cast<Backend>(state.range(0));
    double last_batch_ms = 0;
    double timed_seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto storage = open_fresh(backend, "ingest");
        must(storage->upsert_run(bench_run("r1", 1.0)));
        std::vector<std::vector<MetricRow>> batches;
        for (int step = 0; step < kSeriesPoints; step += kBatch) batches.push_back(batch(step));
        state.ResumeTiming();
        const auto timed = std::chrono::steady_clock::now();
        for (const auto& rows : batches) {
            const auto start = std::chrono::steady_clock::now();
            must(storage->insert_metrics(rows));
            last_batch_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        }
        timed_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - timed).count();
    }
    g_ingest_seconds[backend] = timed_seconds / static_cast<double>(state.iterations());
    if (g_ingest_seconds[Files] > 0 && g_ingest_seconds[Sqlite] > 0) {
        std::printf("growing series: files %.3f s, sqlite %.3f s per 100 batches: files/sqlite %.1fx (target within 5x)\n",
                    g_ingest_seconds[Files], g_ingest_seconds[Sqlite], g_ingest_seconds[Files] / g_ingest_seconds[Sqlite]);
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

// The server on the file store, with its writer and both taps, as clients see it: every batch
// acknowledged, and the clock stops when the last one is stored. A batch sent after the others
// were answered, for a run of its own, marks the end: the queue is first in, first out, so its
// summary is written only after every earlier batch.
void BM_ServerOnFileStore(benchmark::State& state) {
    constexpr int kClients = 4;
    constexpr int kSeries = 10;
    constexpr int kSteps = 100;  // per batch, so 1,000 points
    constexpr int kBatches = kSeriesPoints / kSteps;
    constexpr double kTarget = 20'000;
    double rate = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto storage = open_fresh(Files, "server");
        double seconds = 0;
        {
            bench::MetricServer server(storage);
            server.add_run("r1");
            server.add_run("end");
            std::vector<std::vector<std::string>> bodies(kClients);
            for (int b = 0; b < kBatches; ++b)
                bodies[b % kClients].push_back(bench::metric_batch("r1", std::int64_t{b} * kSteps, kSteps, kSeries));
            std::vector<std::unique_ptr<bench::Client>> clients;
            for (int c = 0; c < kClients; ++c) clients.push_back(std::make_unique<bench::Client>(server.port()));
            const std::string end_batch = bench::metric_batch("end", 0, 1, 1);
            state.ResumeTiming();

            const auto start = std::chrono::steady_clock::now();
            std::vector<std::thread> senders;
            for (int c = 0; c < kClients; ++c) {
                senders.emplace_back([&, c] {
                    for (const auto& body : bodies[c]) {
                        if (clients[c]->request("POST", "/api/v1/ingest", body, "application/msgpack") != 200) std::abort();
                    }
                });
            }
            for (auto& t : senders) t.join();
            if (clients[0]->request("POST", "/api/v1/ingest", end_batch, "application/msgpack") != 200) std::abort();
            const std::array end_run{std::string("end")};
            const auto give_up = start + std::chrono::minutes(5);
            for (;;) {
                auto summaries = storage->get_summary(end_run);
                if (summaries && !summaries->empty()) break;
                if (std::chrono::steady_clock::now() > give_up) {
                    std::fprintf(stderr, "points never arrived\n");
                    std::abort();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            state.PauseTiming();
        }
        auto stored = storage->query_metrics(MetricQuery{.run_id = "r1", .key = "m0", .context = "train"});
        if (!stored || stored->size() != static_cast<std::size_t>(kSeriesPoints)) {
            std::fprintf(stderr, "series m0 holds %zu points\n", stored ? stored->size() : 0);
            std::abort();
        }
        rate = static_cast<double>(kBatches) * kSteps * kSeries / seconds;
        state.ResumeTiming();
    }
    state.counters["points_per_s"] = rate;
    std::printf("server on the file store, %d clients, %d series to %d points: %.0f points/s stored (target >= %.0f)\n",
                kClients, kSeries, kSeriesPoints, rate, kTarget);
}
BENCHMARK(BM_ServerOnFileStore)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
void BM_WideBatchOnFileStore(benchmark::State& state) {
    const int names = static_cast<int>(state.range(0));
    const auto dir = std::filesystem::temp_directory_path() / ("vondrik-wide-batch-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    {
        bench::ServerProcess server(dir, {}, {"--storage", "file", "--data-dir", (dir / "data").string()});
        const std::string wide = server.user_token("wide");
        const std::string probe = server.user_token("probe");
        server.add_run(wide, "wide-run");
        server.add_run(probe, "probe-run", "probe");
        const auto post = [&](bench::HttpClient& client, const std::string& token, const std::string& body) {
            return client.exchange("POST /api/v1/ingest HTTP/1.1\r\nhost: bench\r\nauthorization: Bearer " + token +
                                   "\r\ncontent-type: application/msgpack\r\ncontent-length: " +
                                   std::to_string(body.size()) + "\r\n\r\n",
                                   body);
        };
        for (auto _ : state) {
            bench::HttpClient wide_client(server.port());
            bench::HttpClient probe_client(server.port());
            const unsigned wide_status = post(wide_client, wide, bench::metric_names_body("wide-run", 0, names));
            const unsigned probe_status = post(probe_client, probe, bench::metric_names_body("probe-run", 0, 10));
            const auto answered = std::chrono::steady_clock::now();
            double seconds = -1;
            for (int round = 0; round < 6000; ++round) {
                // after_step keeps the answer cache out of it.
                probe_client.exchange("GET /api/v1/metrics?run_id=probe-run&key=m9&after_step=-1 HTTP/1.1\r\nhost: "
                                      "bench\r\nauthorization: Bearer " + probe + "\r\n\r\n");
                if (probe_client.body().find("0.5") != std::string::npos) {
                    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - answered).count();
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            state.SetIterationTime(std::max(seconds, 0.001));
            state.counters["other batch stored after s"] = seconds;
            std::printf("a batch of %d names on the file store answered %u; another user's 10-point batch answered %u "
                        "and readable %.3f s later (-1: not within 120 s)\n",
                        names, wide_status, probe_status, seconds);
        }
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WideBatchOnFileStore)->Arg(60'000)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);


void BM_TokenLookupsOnFileStore(benchmark::State& state) {
    constexpr int kUsers = 100;
    constexpr int kRequests = 2'000;
    const auto dir = std::filesystem::temp_directory_path() / ("vondrik-token-lookups-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    {
        bench::ServerProcess server(dir, {}, {"--storage", "file", "--data-dir", (dir / "data").string()});
        std::vector<std::string> tokens;
        for (int u = 0; u < kUsers; ++u) tokens.push_back(server.user_token("user" + std::to_string(u)));
        for (auto _ : state) {
            for (const auto& [which, token] : {std::pair("first", tokens.front()), std::pair("last", tokens.back())}) {
                bench::HttpClient client(server.port());
                const std::string head = "GET /api/v1/auth/me HTTP/1.1\r\nhost: bench\r\nauthorization: Bearer " + token + "\r\n\r\n";
                std::vector<double> micros;
                micros.reserve(kRequests);
                const double cpu_before = server.cpu_seconds();
                for (int i = 0; i < kRequests; ++i) {
                    const auto start = std::chrono::steady_clock::now();
                    if (client.exchange(head) != 200) throw std::runtime_error("lookup refused");
                    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
                }
                const double cpu_us = (server.cpu_seconds() - cpu_before) * 1e6 / kRequests;
                std::ranges::nth_element(micros, micros.begin() + kRequests / 2);
                const double median = micros[kRequests / 2];
                state.counters[std::string(which) + " median us"] = median;
                state.counters[std::string(which) + " server cpu us"] = cpu_us;
                std::printf("GET /auth/me on the file store, %d users, the %s user's token: median %.1f us, server "
                            "cpu %.1f us per request\n",
                            kUsers, which, median, cpu_us);
            }
        }
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TokenLookupsOnFileStore)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace vondrik
