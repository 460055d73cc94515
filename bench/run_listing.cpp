// Latency of the run list: one page of 100 runs with their summaries, out of 10,000 runs in an
// SQLite file, through the handler's own logic (access check, paging, summaries, filters, JSON).
// Storage works on its own threads, so the figures to read are the real (wall-clock) times.
//
// Then listings against the real server binary (VONDRIK_BENCH_SERVER to measure another build),
// over SQLite and the file store, reporting the server's peak heap (RssAnon) and answers by
// status: one user's 40 runs (VONDRIK_BENCH_RUNS to change it) with 1.8 MB configs listed by
// 4 x GET /runs?limit=1000, 4 x GET /sweeps and 8 x GET /runs?limit=100 at once, and a lone
// GET /runs?limit=1000 timed; 100 reports of 1.9 MB listed 16 times at once, then 16 pages of one
// report each (the first of all, and another user's own small one); 16 GET /runs/states
// naming one large-config run 20,000 times (VONDRIK_BENCH_STATE_IDS to change it) beside another
// user's GET /runs (its latency); and the
// first page of 100 small runs (median latency of 200 listings).

#include "bench/process_memory.hpp"
#include "bench/server_process.hpp"
#include "core/storage/storage.hpp"
#include "server/app/app_state.hpp"
#include "server/auth/auth_state.hpp"
#include "server/routes/runs_listing.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

namespace vondrik {
namespace {

// Two kinds of benchmark share this file. The in-process ones call routes::list_runs_page and the
// storage calls behind it against one Fixture, built lazily the first time any of them runs. The
// server ones each start their own bench::ServerProcess in a fresh directory, fill it through the
// API, measure, and delete the directory only after the server has been stopped by leaving its
// scope. all_at_once and Statuses are the concurrency harness: one thread per target, statuses
// tallied under a lock, and the server's heap sampled while the threads run.
constexpr int kRuns = 10'000;
constexpr int kMetricsPerRun = 5;
constexpr const char* kToken = "Bearer bench-token";

// The in-process data set: one user holding every run, with kMetricsPerRun summary rows per run,
// in runs.db under a directory named after this process id.
struct Fixture {
    std::filesystem::path dir;
    AppState state;
    std::int64_t uid = 0;

    Fixture() {
        // Removing the directory first discards a database left by an earlier process that
        // happened to have the same id.
        dir = std::filesystem::temp_directory_path() / ("vondrik-bench-runs-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        auto storage = new_sqlite_storage((dir / "runs.db").string());
        if (!storage) std::abort();
        state.storage = *storage;
        // A single hashing iteration keeps token checks out of the measured time. The auth state
        // is built on the same storage, so the API token created below is the one list_runs_page
        // checks.
        state.auth = std::make_shared<AuthState>(*storage, "bench", AuthOptions{.pbkdf2_iterations = 1});

        UserRow user{.username = "bench", .password = "x", .role = "experimenter", .created_at = 1.0};
        uid = state.storage->insert_user(user).value();
        // "bench-token" here must match the text after "Bearer " in kToken, or every listing in
        // run_page is refused and the benchmark is skipped with an error.
        if (!state.storage->create_api_token("bench-token", uid, "bench", std::nullopt)) std::abort();

        std::vector<SummaryRow> summaries;
        // Values cycle with i. Each of project_0..project_19 gets 500 runs, and each of
        // sweep_0..sweep_49 gets 200. Every third run is "running". lr takes ten values, 0.000 to
        // 0.009, so lr < 0.005 holds for i % 10 in 0..4.
        for (int i = 0; i < kRuns; ++i) {
            RunMeta run;
            run.run_id = "run_" + std::to_string(i);
            run.project = "project_" + std::to_string(i % 20);
            run.name = "trial-" + std::to_string(i);
            run.state = i % 3 == 0 ? "running" : "finished";
            run.config = JsonValue{{"lr", 0.001 * (i % 10)}, {"batch_size", 32 * (1 + i % 4)}, {"optimizer", "adam"}};
            run.env = JsonValue{{"python", "3.11"}, {"host", "node-" + std::to_string(i % 8)}};
            run.sweep_id = "sweep_" + std::to_string(i % 50);
            // created_at rises by one second per run, so run_9999 is the newest and run_0 the
            // oldest.
            run.created_at = 1'700'000'000.0 + i;
            run.heartbeat_at = run.created_at;
            run.owner_id = uid;
            if (!state.storage->upsert_run(run)) std::abort();
            for (int m = 0; m < kMetricsPerRun; ++m) {
                // Odd metrics (1 and 3) get context "train" and even ones an empty context.
                // metric_0 has last = 0.5, so the filter metric.metric_0 > 0.2 in
                // BM_RunListNameAndExpr holds for every run.
                summaries.push_back(SummaryRow{.run_id = run.run_id, .key = "metric_" + std::to_string(m),
                                               .context = m % 2 ? "train" : "", .last = 0.5 + m, .best = 0.9,
                                               .best_step = 100, .min_val = 0.1, .max_val = 0.9});
            }
        }
        // All 50,000 summary rows (10,000 runs x 5) are written in one call after the runs exist.
        if (!state.storage->upsert_summary(summaries)) std::abort();
    }

    ~Fixture() {
        // Resetting the state first means the directory is removed only after the state no longer
        // refers to its database.
        state = AppState{};
        std::filesystem::remove_all(dir);
    }
};

Fixture& fixture() {
    // A function-local static is built on first use, inside the first benchmark's setup and before
    // its timed loop, so building 10,000 runs never counts toward a figure. It is destroyed at
    // program exit.
    static Fixture f;
    return f;
}

// Each iteration runs the whole handler path. The body_bytes counter reports the size of the last
// body, the same page every time.
void run_page(benchmark::State& st, const routes::ListRunsParams& params) {
    Fixture& f = fixture();
    std::size_t bytes = 0;
    for (auto _ : st) {
        http::Response r = routes::list_runs_page(f.state, kToken, params);
        // SkipWithError marks the benchmark as failed but does not leave the loop; the remaining
        // iterations still run.
        if (r.status != 200) st.SkipWithError("list_runs did not answer 200");
        bytes = r.body.size();
        benchmark::DoNotOptimize(r.body.data());
    }
    st.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_RunListFirstPage(benchmark::State& st) { run_page(st, {}); }
// Offset 9,900 asks for the last 100 of the 10,000 runs.
void BM_RunListDeepPage(benchmark::State& st) { run_page(st, {.offset = 9'900}); }
void BM_RunListProjectPage(benchmark::State& st) { run_page(st, {.project = "project_7"}); }
void BM_RunListNameAndExpr(benchmark::State& st) {
    // Names are stored as "trial-N". The name is given in upper case and combined with an
    // expression on a metric summary and a config value.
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
    // The ids of the first page are fetched once, outside the timed loop, so only get_summary is
    // measured. value() requires the listing to have succeeded.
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

// UseRealTime because storage works on other threads, so the CPU time of the benchmark thread
// would undercount.
BENCHMARK(BM_StorageListPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StorageSummaryOfPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StorageCount)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunListFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunListDeepPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunListProjectPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunListNameAndExpr)->Unit(benchmark::kMillisecond)->UseRealTime();

// Against the real server ------------------------------------------------------------------

using BenchClock = std::chrono::steady_clock;

// The server over SQLite, or over the file store (storage "file") in `dir`/data.
std::unique_ptr<bench::ServerProcess> start_server(const std::filesystem::path& dir, bool file_store) {
    // The spawned server inherits this process's environment, so the variables must be set before
    // the ServerProcess is constructed.
    if (file_store) {
        ::setenv("VONDRIK_STORAGE", "file", 1);
        ::setenv("VONDRIK_DATA_DIR", (dir / "data").c_str(), 1);
    }
    // The server's database is dir/bench.db, and with the file store its data lives under
    // dir/data.
    auto server = std::make_unique<bench::ServerProcess>(dir);
    ::unsetenv("VONDRIK_STORAGE");
    ::unsetenv("VONDRIK_DATA_DIR");
    // The variables are cleared once the child has started, so later servers in this process run
    // over SQLite again.
    return server;
}

std::filesystem::path bench_dir(const char* name) {
    // The steady-clock count is added to the process id so that benchmarks run one after another
    // in the same process each get a directory of their own.
    auto dir = std::filesystem::temp_directory_path() /
               (std::string("vondrik-") + name + "-" + std::to_string(::getpid()) + "-" +
                std::to_string(BenchClock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir);
    return dir;
}

std::string get_head(const std::string& target, const std::string& token) {
    // A request head with no body and no content-length, carrying the token as a bearer
    // credential.
    return "GET " + target + " HTTP/1.1\r\nhost: bench\r\nauthorization: Bearer " + token + "\r\n\r\n";
}

unsigned post_json(bench::HttpClient& client, const std::string& target, const std::string& token,
                   const std::string& json) {
    // content-length is the byte size of json, which exchange sends after the head.
    return client.exchange("POST " + target + " HTTP/1.1\r\nhost: bench\r\ncontent-type: application/json\r\n"
                           "authorization: Bearer " + token + "\r\ncontent-length: " + std::to_string(json.size()) +
                               "\r\n\r\n",
                           json);
}

// A config of 100,000 members, about 1.8 MB of text.
std::string large_config() {
    // Member k is written as "p" plus k in six digits, then k % 10, a point, and k % 1000 in three
    // digits. For example, k = 12345 gives "p012345":5.345, and k = 7 gives "p000007":7.007.
    std::string config = "{";
    for (int k = 0; k < 100'000; ++k) {
        // The longest member is a comma, 9 bytes of quoted name, a colon and 5 value characters
        // (16 bytes), which fits in 40.
        char member[40];
        std::snprintf(member, sizeof member, "%s\"p%06d\":%d.%03d", k ? "," : "", k, k % 10, k % 1000);
        config += member;
    }
    return config + "}";
}

// A config of about 1.8 MB of short member names of its own (the `n`th of its kind): the most
// names a sweep listing can hold for its bytes.
std::string distinct_names_config(int n) {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string config = "{";
    // Each member is a comma, a quoted four-character name and ":0", which comes to 9 bytes. About
    // 1.8 MB therefore holds 200,000 members, so starting at n x 200,000 gives run n a range of k
    // of its own.
    for (std::int64_t k = std::int64_t{n} * 200'000; config.size() < 1'800'000; ++k) {
        if (config.size() > 1) config += ',';
        config += '"';
        // The four characters are k in base 62, least significant digit first. For example, k = 63
        // gives "1100". Names repeat only after 62^4 = 14,776,336 values, that is beyond about 73
        // runs.
        for (std::int64_t v = k, d = 0; d < 4; ++d, v /= 62) config += kDigits[v % 62];
        config += "\":0";
    }
    return config + "}";
}

void add_large_runs(bench::ServerProcess& server, const std::string& token, int runs) {
    // VONDRIK_BENCH_NAMES=distinct: every run's config of names of its own.
    const bool distinct = std::getenv("VONDRIK_BENCH_NAMES") && std::string(std::getenv("VONDRIK_BENCH_NAMES")) == "distinct";
    // Without VONDRIK_BENCH_NAMES=distinct, every run is posted with this same config text.
    std::string config = large_config();
    bench::HttpClient client(server.port());
    for (int i = 0; i < runs; ++i) {
        if (distinct) config = distinct_names_config(i);
        // Run i is "big<i>" in project "big", in sweep s0 to s3 in turn, so four sweeps share the
        // runs. For example, big5 is in s1.
        const std::string body = R"({"project":"big","run_id":"big)" + std::to_string(i) +
                                 R"(","sweep_id":"s)" + std::to_string(i % 4) + R"(","config":)" + config + "}";
        // One connection is reused for every post. Any status other than 201 aborts the whole
        // setup.
        if (post_json(client, "/api/v1/runs", token, body) != 201) throw std::runtime_error("run refused");
    }
}

// Statuses of the requests, by status.
struct Statuses {
    // Guards counts, because every asker thread in all_at_once adds to it concurrently.
    std::mutex mutex;
    // A std::map, so text() lists statuses in ascending order. Status 0 stands for a request that
    // got no answer.
    std::map<unsigned, int> counts;
    void add(unsigned status) {
        std::lock_guard lock(mutex);
        ++counts[status];
    }
    // Reads counts without the lock. Every caller here calls it only after all asker threads have
    // joined.
    std::string text() {
        std::string out;
        for (const auto& [status, n] : counts) out += std::to_string(n) + " x " + std::to_string(status) + " ";
        return out;
    }
};

// Each target asked once, all at once, on connections of their own; the server's peak heap in MiB.
double all_at_once(bench::ServerProcess& server, const std::string& token, const std::vector<std::string>& targets,
                   Statuses& statuses) {
    // The heap sampler is started before any request is sent and stopped only after every thread
    // has joined, so its peak covers the whole burst.
    bench::AnonPeak heap(std::chrono::milliseconds(20), server.pid());
    std::vector<std::thread> askers;
    for (const auto& target : targets) {
        // target is captured by copy, while server, token and statuses are captured by reference;
        // they outlive the threads because every thread is joined before returning.
        askers.emplace_back([&, target] {
            try {
                bench::HttpClient client(server.port());
                // Bodies are discarded here, so the client does not hold large answers in memory.
                client.discard_bodies();
                statuses.add(client.exchange(get_head(target, token)));
            } catch (const std::runtime_error&) {
                statuses.add(0);  // closed without an answer
            }
        });
    }
    // Every thread is joined before the peak is read.
    for (auto& a : askers) a.join();
    return heap.stop();
}

void large_config_listings(benchmark::State& state, bool file_store) {
    const char* chosen = std::getenv("VONDRIK_BENCH_RUNS");
    // atoi turns a non-numeric VONDRIK_BENCH_RUNS into 0, which adds no runs.
    const int runs = chosen ? std::atoi(chosen) : 40;
    const auto dir = bench_dir("large-listings");
    {
        auto server = start_server(dir, file_store);
        const std::string token = server->user_token("lister");
        add_large_runs(*server, token, runs);
        for (auto _ : state) {
            // RssAnon from /proc is given in bytes; dividing by 1 << 20 gives MiB.
            const double before = static_cast<double>(bench::status_bytes(server->pid(), "RssAnon")) / (1 << 20);
            // A lone sweep listing, timed, then four at once alone (before any run is read whole).
            const auto sweep_start = BenchClock::now();
            bench::HttpClient lone_sweeps(server->port());
            lone_sweeps.discard_bodies();
            const unsigned sweep_status = lone_sweeps.exchange(get_head("/api/v1/sweeps", token));
            const double sweep_seconds = std::chrono::duration<double>(BenchClock::now() - sweep_start).count();
            Statuses sweep_statuses;
            const double sweep_peak =
                all_at_once(*server, token, std::vector<std::string>(4, "/api/v1/sweeps"), sweep_statuses);
            std::printf("lone GET /sweeps %u in %.2f s; 4 sweep listings at once: %s; server peak heap %.0f MiB\n",
                        sweep_status, sweep_seconds, sweep_statuses.text().c_str(), sweep_peak);
            // Then a lone run lister, timed.
            const auto start = BenchClock::now();
            // Connecting is inside the timed span here too, since start was taken before the
            // client was made.
            bench::HttpClient lone(server->port());
            lone.discard_bodies();
            const unsigned lone_status = lone.exchange(get_head("/api/v1/runs?limit=1000", token));
            const double lone_seconds = std::chrono::duration<double>(BenchClock::now() - start).count();
            // 16 targets in all: 4 large run pages, 4 sweep listings and 8 pages of 100.
            std::vector<std::string> targets;
            for (int i = 0; i < 4; ++i) targets.push_back("/api/v1/runs?limit=1000");
            for (int i = 0; i < 4; ++i) targets.push_back("/api/v1/sweeps");
            for (int i = 0; i < 8; ++i) targets.push_back("/api/v1/runs?limit=100");
            Statuses statuses;
            const double peak = all_at_once(*server, token, targets, statuses);
            // Under UseManualTime, only the lone GET /runs?limit=1000 becomes the reported time.
            // The 16-way burst is reported through the peak heap counter and the printed line.
            state.SetIterationTime(lone_seconds);
            state.counters["peak heap MiB"] = peak;
            std::printf("%d runs of 1.8 MB configs, %s: heap before %.0f MiB; lone GET /runs?limit=1000 %u in %.2f s "
                        "(%.0f MB); 16 listings at once: %s; server peak heap %.0f MiB, now %.0f MiB\n",
                        runs, file_store ? "file store" : "SQLite", before, lone_status, lone_seconds,
                        static_cast<double>(lone.body_size()) / 1e6, statuses.text().c_str(), peak,
                        static_cast<double>(bench::status_bytes(server->pid(), "RssAnon")) / (1 << 20));
        }
    }
    std::filesystem::remove_all(dir);
}

void BM_LargeConfigListingsSqlite(benchmark::State& state) { large_config_listings(state, false); }
void BM_LargeConfigListingsFileStore(benchmark::State& state) { large_config_listings(state, true); }
// One iteration each, because each sets up its own server and tens of megabytes of runs.
BENCHMARK(BM_LargeConfigListingsSqlite)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_LargeConfigListingsFileStore)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

void report_listings(benchmark::State& state, bool file_store) {
    const auto dir = bench_dir("report-listings");
    {
        auto server = start_server(dir, file_store);
        // Every large report below is posted under this token.
        const std::string token = server->user_token("writer");  // the first user: an administrator
        const std::string reader = server->user_token("reader");
        {
            bench::HttpClient client(server->port());
            // A body of 1.9 million 'x' characters, about 190 MB over the 100 reports.
            const std::string body = R"({"project":"p","title":"t","body":")" + std::string(1'900'000, 'x') + "\"}";
            for (int i = 0; i < 100; ++i) {
                if (post_json(client, "/api/v1/reports", token, body) != 201) throw std::runtime_error("report refused");
            }
            // The reader posts one short report of its own, which is what its own listing later
            // returns.
            if (post_json(client, "/api/v1/reports", reader, R"({"project":"p","title":"mine","body":"short"})") != 201)
                throw std::runtime_error("report refused");
        }
        // A lone listing of the target, timed in milliseconds.
        const auto lone = [&](const std::string& target, const std::string& as) {
            bench::HttpClient client(server->port());
            client.discard_bodies();
            const auto start = BenchClock::now();
            const unsigned status = client.exchange(get_head(target, as));
            const double ms = std::chrono::duration<double, std::milli>(BenchClock::now() - start).count();
            return std::pair(status, ms);
        };
        for (auto _ : state) {
            const double before = static_cast<double>(bench::status_bytes(server->pid(), "RssAnon")) / (1 << 20);
            const auto [whole_status, whole_ms] = lone("/api/v1/reports", token);
            const auto start = BenchClock::now();
            Statuses statuses;
            const double peak = all_at_once(*server, token, std::vector<std::string>(16, "/api/v1/reports"), statuses);
            // The reported time is the whole 16-way burst of full listings, not the lone listing
            // before it.
            state.SetIterationTime(std::chrono::duration<double>(BenchClock::now() - start).count());
            state.counters["peak heap MiB"] = peak;
            std::printf("100 reports of 1.9 MB, %s, heap before %.0f MiB; lone listing %u in %.0f ms; 16 listings at "
                        "once: %s; server peak heap %.0f MiB\n",
                        file_store ? "file store" : "SQLite", before, whole_status, whole_ms, statuses.text().c_str(), peak);
            // Pages of one report: the administrator's first, and another user's own one report.
            Statuses one_statuses;
            // Sixteen single-report pages asked as the writer, whose first report is one of the
            // 1.9 MB ones.
            const double one_peak =
                all_at_once(*server, token, std::vector<std::string>(16, "/api/v1/reports?limit=1"), one_statuses);
            const auto [own_status, own_ms] = lone("/api/v1/reports", reader);
            Statuses own_statuses;
            const double own_peak = all_at_once(*server, reader, std::vector<std::string>(16, "/api/v1/reports"), own_statuses);
            // One counter holds the higher of the two peaks from the single-report bursts.
            state.counters["one-report pages peak heap MiB"] = std::max(one_peak, own_peak);
            std::printf("  16 x GET /reports?limit=1 at once: %s; server peak heap %.0f MiB\n", one_statuses.text().c_str(),
                        one_peak);
            std::printf("  another user's own report: lone listing %u in %.1f ms; 16 listings at once: %s; server peak "
                        "heap %.0f MiB\n",
                        own_status, own_ms, own_statuses.text().c_str(), own_peak);
        }
    }
    std::filesystem::remove_all(dir);
}

void BM_ReportListingsSqlite(benchmark::State& state) { report_listings(state, false); }
void BM_ReportListingsFileStore(benchmark::State& state) { report_listings(state, true); }
BENCHMARK(BM_ReportListingsSqlite)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_ReportListingsFileStore)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

void BM_RunStatesBesideAnotherUser(benchmark::State& state) {
    const auto dir = bench_dir("run-states");
    {
        auto server = start_server(dir, false);
        const std::string token = server->user_token("asker");
        {
            bench::HttpClient client(server->port());
            // Run "a" of the asking user in project "big", with the 1.6 MB-style config from
            // large_config.
            const std::string body = R"({"project":"big","run_id":"a","config":)" + large_config() + "}";
            if (post_json(client, "/api/v1/runs", token, body) != 201) throw std::runtime_error("run refused");
        }
        const std::string other = server->user_token("other");
        // The other user's five small runs in project "bench" are what its own listings return.
        for (int i = 0; i < 5; ++i) server->add_run(other, "own" + std::to_string(i));
        const char* chosen = std::getenv("VONDRIK_BENCH_STATE_IDS");
        // atoi turns a non-numeric value into 0, and any count of 1 or less still names "a" once.
        const int ids = chosen ? std::atoi(chosen) : 20'000;
        std::string named = "/api/v1/runs/states?run_ids=a";
        // With the default 20,000 ids, the target is about 40 KB: 29 bytes for the path and first
        // id, plus 2 bytes per further id.
        for (int i = 1; i < ids; ++i) named += ",a";
        for (auto _ : state) {
            Statuses statuses;
            std::atomic<bool> done{false};
            std::vector<std::thread> askers;
            std::atomic<int> finished{0};
            for (int t = 0; t < 16; ++t) {
                // Unlike all_at_once, these clients keep the answer bodies. finished counts
                // threads that have ended, whether or not they got an answer.
                askers.emplace_back([&] {
                    try {
                        bench::HttpClient client(server->port());
                        statuses.add(client.exchange(get_head(named, token)));
                    } catch (const std::runtime_error&) {
                        statuses.add(0);
                    }
                    ++finished;
                });
            }
            std::vector<double> waits;
            // One connection reused for every listing of the other user.
            bench::HttpClient lister(server->port());
            // Taken after the 16 threads were launched, so thread creation is not timed.
            const auto start = BenchClock::now();
            // Listings while the states requests are served (at least one, at most 20).
            for (int i = 0; i < 20 && (i == 0 || finished < 16); ++i) {
                const auto asked = BenchClock::now();
                // A refused listing throws out of the benchmark, after the asker threads have
                // started.
                if (lister.exchange(get_head("/api/v1/runs", other)) != 200) throw std::runtime_error("list refused");
                waits.push_back(std::chrono::duration<double>(BenchClock::now() - asked).count());
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            for (auto& a : askers) a.join();
            // After sorting, waits[size / 2] is the upper median; for example, with 20 waits it is
            // the 11th smallest.
            std::ranges::sort(waits);
            // The reported time runs from launch to after every states request has ended.
            state.SetIterationTime(std::chrono::duration<double>(BenchClock::now() - start).count());
            state.counters["GET /runs median s"] = waits[waits.size() / 2];
            state.counters["GET /runs worst s"] = waits.back();
            std::printf("16 GET /runs/states naming a 1.8 MB-config run %d times: %s in %.1f s; another user's GET "
                        "/runs beside them (%zu): median %.3f s, worst %.3f s (target under 1 s)\n",
                        ids, statuses.text().c_str(), std::chrono::duration<double>(BenchClock::now() - start).count(),
                        waits.size(), waits[waits.size() / 2], waits.back());
        }
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RunStatesBesideAnotherUser)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

void BM_SmallRunListOverHttp(benchmark::State& state) {
    const auto dir = bench_dir("small-runs");
    {
        auto server = start_server(dir, false);
        const std::string token = server->user_token("small");
        {
            bench::HttpClient client(server->port());
            for (int i = 0; i < 100; ++i) {
                // Run ids r0 to r99, each with the same three-member config.
                const std::string body = R"({"project":"p","run_id":"r)" + std::to_string(i) +
                                         R"(","config":{"lr":0.001,"batch_size":32,"optimizer":"adam"}})";
                if (post_json(client, "/api/v1/runs", token, body) != 201) throw std::runtime_error("run refused");
            }
        }
        // One connection reused for all 200 listings.
        bench::HttpClient client(server->port());
        std::vector<double> times;
        for (auto _ : state) {
            const auto start = BenchClock::now();
            // A non-200 answer marks the benchmark as failed, but its time is still recorded.
            if (client.exchange(get_head("/api/v1/runs", token)) != 200) state.SkipWithError("not 200");
            const double took = std::chrono::duration<double>(BenchClock::now() - start).count();
            times.push_back(took);
            state.SetIterationTime(took);
        }
        std::ranges::sort(times);
        // With 200 sorted times, the median is the 101st smallest (index 100), converted from
        // seconds to milliseconds.
        state.counters["median ms"] = times[times.size() / 2] * 1e3;
    }
    std::filesystem::remove_all(dir);
}
// Exactly 200 timed listings, matching the sample the median is taken from.
BENCHMARK(BM_SmallRunListOverHttp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

}  // namespace
}  // namespace vondrik
