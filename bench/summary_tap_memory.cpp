// The summary tap's memory and cost, through the real server binary (VONDRIK_BENCH_SERVER names
// another build to measure the same way; an older build takes no budget option, and runs with
// none). Each benchmark runs once:
//   - NewSeriesFlood/<store>: one user, 2 threads posting batches of 2,000 new series into one run
//     for VONDRIK_BENCH_FLOOD_S seconds (40), on SQLite (0) or the file store (1). Reported: the
//     server's largest RssAnon during the flood, right after it, and after VONDRIK_BENCH_IDLE_S
//     seconds (65) idle; the series acknowledged.
//   - WideDirections: 200 runs whose configs list 120,000 metric directions (1.9 MB), one point
//     each. Reported: RssAnon after, and its largest value.
//   - CycledSeries/<budget>: one client cycling over VONDRIK_BENCH_CYCLE_SERIES series (2,000,000)
//     in batches of 2,000 for VONDRIK_BENCH_CYCLE_S seconds (90), with the default budget (0) or
//     one that holds them all (1). Reported: points stored a second and server CPU per point, from
//     the first post until the writer is idle again.
//   - SameSeries/<envelopes>: one client posting 20,000 batches of <envelopes> steps of 10 metrics
//     of one run (1: one step a batch; 100: bulk). Reported: server CPU per point.

#include "bench/bench_setup.hpp"
#include "bench/http_client.hpp"
#include "bench/msgpack_bodies.hpp"
#include "bench/process_memory.hpp"
#include "bench/server_process.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vondrik::bench;
using Clock = std::chrono::steady_clock;

// Starts the real server as a child process and drives it over HTTP to measure its anonymous
// resident memory and CPU while it handles floods of new series, wide run configs, cycling series
// and repeated series. Each benchmark runs a single iteration inside a fresh directory. It opens
// the server, creates a user token and usually a run, posts msgpack or JSON bodies built by the
// helpers here, and reads RssAnon and CPU seconds from the process. RssSampler watches peak memory
// on its own thread during the load. wait_idle holds the measurement open until the server's CPU
// use settles, and then the server is terminated and the directory removed. An unset or empty
// environment variable yields the fallback, and a value atof cannot parse yields 0.
double setting(const char* name, double fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::atof(text) : fallback;
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

unsigned post_ingest(HttpClient& client, const std::string& token, const std::string& body) {
    // The caller's returned status is compared with HTTP codes, 200 for ingest and 201 for run
    // creation.
    const std::string head = "POST /api/v1/ingest HTTP/1.1\r\nhost: bench\r\ncontent-type: application/msgpack\r\n"
                             "authorization: Bearer " +
                             token + "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n";
    return client.exchange(head, body);
}

unsigned post_json(HttpClient& client, const std::string& target, const std::string& token, const std::string& json) {
    const std::string head = "POST " + target + " HTTP/1.1\r\nhost: bench\r\ncontent-type: application/json\r\n"
                             "authorization: Bearer " +
                             token + "\r\ncontent-length: " + std::to_string(json.size()) + "\r\n\r\n";
    return client.exchange(head, json);
}

// One metric envelope at `step` whose payload names `count` series, "<prefix><first + i>".
std::string series_body(const std::string& run_id, std::int64_t step, const std::string& prefix, std::uint64_t first,
                        int count) {
    // Builds a one-element envelope array. Series first + i gets the value (first + i) % 97 + 0.5
    // × (step % 7), so series 2003 at step 1 is 63.5.
    StepBody out;
    mp::array(out.bytes, 1);
    envelope_head(out, "metric", run_id);
    out.set_steps(step);
    out.bytes.push_back(static_cast<char>(0xDE));
    mp::be(out.bytes, static_cast<std::uint64_t>(count), 2);
    for (int i = 0; i < count; ++i) {
        mp::str(out.bytes, prefix + std::to_string(first + static_cast<std::uint64_t>(i)));
        mp::f64(out.bytes, static_cast<double>((first + static_cast<std::uint64_t>(i)) % 97) + 0.5 * static_cast<double>(step % 7));
    }
    return out.bytes;
}

// `envelopes` steps from `first_step` of 10 metrics each in one run.
std::string steps_body(const std::string& run_id, std::int64_t first_step, int envelopes) {
    StepBody out;
    // The outer array holds one envelope per step, and envelope e carries train/m0 to train/m9
    // with the value 1 / (1 + first_step + e + m).
    mp::array(out.bytes, static_cast<std::size_t>(envelopes));
    for (int e = 0; e < envelopes; ++e) {
        envelope_head(out, "metric", run_id);
        mp::map(out.bytes, 10);
        for (int m = 0; m < 10; ++m) {
            mp::str(out.bytes, "train/m" + std::to_string(m));
            mp::f64(out.bytes, 1.0 / (1.0 + static_cast<double>(first_step + e + m)));
        }
    }
    out.set_steps(first_step);  // each envelope its own step
    return out.bytes;
}

// Until the server's CPU time stops growing (the writer has stored what was queued).
void wait_idle(const ServerProcess& server) {
    double before = server.cpu_seconds();
    for (;;) {
        // Polls every 500 ms and returns once an interval used under 0.02 s of CPU, below 4%.
        // There is no deadline, so a server that stays busy keeps this waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double now = server.cpu_seconds();
        if (now - before < 0.02) return;
        before = now;
    }
}

// The largest RssAnon of `pid` while it lives, sampled every 100 ms.
class RssSampler {
public:
    explicit RssSampler(pid_t pid)
        : thread_([this, pid] {
              while (!stop_) {
                  // Only the sampler thread writes peak_, so the read followed by the store cannot
                  // lose a larger value.
                  peak_ = std::max<std::uint64_t>(peak_, status_bytes(pid, "RssAnon"));
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
              }
          }) {}
    ~RssSampler() { stop(); }
    // Can be called more than once. After the first join, thread_ is no longer joinable and the
    // call just returns the peak.
    std::uint64_t stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> peak_{0};
    std::thread thread_;
};

std::vector<std::string> store_args(const std::filesystem::path& dir, bool file) {
    // SQLite is the server's default here, so it takes no extra arguments.
    if (!file) return {};
    return {"--storage", "file", "--data-dir", (dir / "data").string()};
}

void NewSeriesFlood(benchmark::State& state) {
    const bool file = state.range(0) == 1;
    const auto flood = std::chrono::duration<double>(setting("VONDRIK_BENCH_FLOOD_S", 40));
    const auto idle = std::chrono::duration<double>(setting("VONDRIK_BENCH_IDLE_S", 65));
    for (auto _ : state) {
        const auto dir = fresh_dir("vondrik-tap-flood");
        ServerProcess server(dir, {}, store_args(dir, file));
        const std::string token = server.user_token("flood");
        server.add_run(token, "flood");
        RssSampler sampler(server.pid());
        std::atomic<std::uint64_t> acked{0};
        std::atomic<std::uint64_t> refused{0};
        const auto end = Clock::now() + flood;
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&, t] {
                HttpClient client(server.port());
                client.discard_bodies();
                const std::string prefix = "t" + std::to_string(t) + "/series-";
                // The counter advances by 2,000 with each post and each thread has its own prefix,
                // so every batch names only series the server has not seen before, always at step
                // 1.
                for (std::uint64_t first = 0; Clock::now() < end; first += 2000) {
                    if (post_ingest(client, token, series_body("flood", 1, prefix, first, 2000)) == 200) {
                        acked += 2000;
                    } else {
                        ++refused;
                        // A refused batch is counted and followed by a one-second pause. Its
                        // series numbers are skipped, not retried.
                        std::this_thread::sleep_for(std::chrono::seconds(1));
                    }
                }
            });
        }
        for (auto& thread : threads) thread.join();
        // Stopping the sampler gives the peak taken during the flood, before the two later single
        // readings.
        const std::uint64_t during = sampler.stop();
        const std::uint64_t after = status_bytes(server.pid(), "RssAnon");
        std::this_thread::sleep_for(idle);
        const std::uint64_t idle_rss = status_bytes(server.pid(), "RssAnon");
        state.counters["series acked"] = static_cast<double>(acked.load());
        state.counters["refused"] = static_cast<double>(refused.load());
        state.counters["RssAnon during MiB"] = mib(during);
        state.counters["RssAnon after MiB"] = mib(after);
        state.counters["RssAnon idle MiB"] = mib(idle_rss);
        server.terminate();
        server.wait();
        std::filesystem::remove_all(dir);
    }
}
BENCHMARK(NewSeriesFlood)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void WideDirections(benchmark::State& state) {
    constexpr int kRuns = 200;
    std::string directions = "{";
    // Built once, outside the iteration. Even indices get "min" and odd ones "max", 120,000
    // entries in all.
    for (int i = 0; i < 120'000; ++i) {
        if (i > 0) directions += ",";
        directions += "\"m" + std::to_string(i) + "\":\"" + (i % 2 ? "max" : "min") + "\"";
    }
    directions += "}";
    for (auto _ : state) {
        const auto dir = fresh_dir("vondrik-tap-directions");
        ServerProcess server(dir);
        const std::string token = server.user_token("wide");
        RssSampler sampler(server.pid());
        HttpClient client(server.port());
        client.discard_bodies();
        for (int r = 0; r < kRuns; ++r) {
            const std::string run_id = "wide-" + std::to_string(r);
            const std::string body = R"({"project":"bench","run_id":")" + run_id +
                                     R"(","config":{"lr":0.1,"metric_directions":)" + directions + "}}";
            if (const unsigned status = post_json(client, "/api/v1/runs", token, body); status != 201)
                throw std::runtime_error("run refused: " + std::to_string(status));
            // Each run gets one point, for series "m7" at step 1.
            if (post_ingest(client, token, series_body(run_id, 1, "m", 7, 1)) != 200)
                throw std::runtime_error("ingest refused");
        }
        wait_idle(server);
        state.counters["config bytes"] = static_cast<double>(directions.size());
        state.counters["RssAnon peak MiB"] = mib(sampler.stop());
        state.counters["RssAnon after MiB"] = mib(status_bytes(server.pid(), "RssAnon"));
        server.terminate();
        server.wait();
        std::filesystem::remove_all(dir);
    }
}
BENCHMARK(WideDirections)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void CycledSeries(benchmark::State& state) {
    const bool holds_all = state.range(0) == 1;
    const auto series = static_cast<std::uint64_t>(setting("VONDRIK_BENCH_CYCLE_SERIES", 2'000'000));
    const auto span = std::chrono::duration<double>(setting("VONDRIK_BENCH_CYCLE_S", 90));
    for (auto _ : state) {
        const auto dir = fresh_dir("vondrik-tap-cycle");
        std::vector<std::string> extra;
        // A budget of 16 << 30 bytes, 17,179,869,184, meant to hold every cycled series.
        if (holds_all) extra = {"--summary-tap-budget-bytes", std::to_string(std::uint64_t{16} << 30)};
        ServerProcess server(dir, {}, extra);
        const std::string token = server.user_token("cycle");
        server.add_run(token, "cycle");
        HttpClient client(server.port());
        client.discard_bodies();
        const double cpu_before = server.cpu_seconds();
        const auto began = Clock::now();
        std::uint64_t points = 0;
        std::int64_t step = 0;
        for (std::uint64_t first = 0; Clock::now() - began < span; first += 2000) {
            // Once the counter passes the series count it starts again at 0 on the next step, so
            // with 2,000,000 series each pass takes 1,000 posts.
            if (first >= series) {
                first = 0;
                ++step;
            }
            if (post_ingest(client, token, series_body("cycle", step, "series-", first, 2000)) != 200)
                throw std::runtime_error("ingest refused");
            points += 2000;
        }
        wait_idle(server);
        const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        // CPU and wall time both span from the first post until wait_idle returns, so they include
        // the writer finishing the queued work.
        const double cpu = server.cpu_seconds() - cpu_before;
        state.counters["points"] = static_cast<double>(points);
        // The number of times the full series set was sent, possibly fractional.
        state.counters["passes"] = static_cast<double>(points) / static_cast<double>(series);
        state.counters["stored points/s"] = static_cast<double>(points) / seconds;
        state.counters["server CPU us/point"] = 1e6 * cpu / static_cast<double>(points);
        state.counters["RssAnon after MiB"] = mib(status_bytes(server.pid(), "RssAnon"));
        server.terminate();
        server.wait();
        std::filesystem::remove_all(dir);
    }
}
BENCHMARK(CycledSeries)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void SameSeries(benchmark::State& state) {
    const int envelopes = static_cast<int>(state.range(0));
    constexpr int kBatches = 20'000;
    // Bulk runs post one tenth as many batches. With 1 envelope that is 20,000 batches and 200,000
    // points; with 100 it is 2,000 batches and 2,000,000 points.
    const int batches = envelopes == 1 ? kBatches : kBatches / 10;
    for (auto _ : state) {
        const auto dir = fresh_dir("vondrik-tap-same");
        ServerProcess server(dir);
        const std::string token = server.user_token("same");
        server.add_run(token, "same");
        HttpClient client(server.port());
        client.discard_bodies();
        const double cpu_before = server.cpu_seconds();
        for (int b = 0; b < batches; ++b) {
            // Each batch starts at b × envelopes, so batches never repeat a step.
            if (post_ingest(client, token, steps_body("same", static_cast<std::int64_t>(b) * envelopes, envelopes)) != 200)
                throw std::runtime_error("ingest refused");
        }
        wait_idle(server);
        const double points = 10.0 * envelopes * batches;
        state.counters["server CPU us/point"] = 1e6 * (server.cpu_seconds() - cpu_before) / points;
        server.terminate();
        server.wait();
        std::filesystem::remove_all(dir);
    }
}
BENCHMARK(SameSeries)->Arg(1)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
