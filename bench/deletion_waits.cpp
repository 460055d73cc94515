// Run deletions while an ingest backlog is kept up: a deletion waits for the writer to store
// every batch acknowledged before it, and that wait must hold no thread of the blocking pool,
// which token checks, run reads and decoding share. 8 clients keep the ingest queue full over
// HTTP; a probe asks GET /api/v1/auth/me every 20 ms:
//   - BM_AuthMeDuringIngest: the probe's slowest answer under the load alone;
//   - BM_AuthMeDuringIngestAndDeletions: the same while 40 run deletions are sent at once.
// Target: the slowest answer with the deletions within 1.5 s of the one without; every deletion
// answers 200 (or 503 after a real stall of the writer, 30 s without progress).
// Every loop is bounded by a count and a time; everything runs on 127.0.0.1.

#include "bench/metric_server_fixture.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vondrik;
using namespace vondrik::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kClients = 8;
constexpr int kDeletions = 40;
constexpr int kSteps = 100;
constexpr int kMetrics = 10;
constexpr int kMaxBatchesPerClient = 5'000;
constexpr auto kWarmUp = 2s;         // load before the deletions go out
constexpr auto kLoadAlone = 8s;      // the whole phase without deletions
constexpr auto kDeletionLimit = 90s;  // the longest a phase with deletions lasts

struct Phase {
    double probe_max_s = 0;
    double probe_mean_s = 0;
    int probes = 0;
    int probe_failures = 0;
    int deleted = 0;
    int refused_stalled = 0;
    int other = 0;
    double deletion_max_s = 0;
    double duration_s = 0;
    std::int64_t batches = 0;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Phase run_phase(bool with_deletions) {
    const auto dir = fresh_dir("vondrik-deletion-waits");
    Phase phase;
    {
        MetricServer server(open_sqlite(dir));
        for (int c = 0; c < kClients; ++c) server.add_run("load-" + std::to_string(c));
        for (int d = 0; d < kDeletions; ++d) server.add_run("gone-" + std::to_string(d));
        {
            Client seed(server.port());
            for (int d = 0; d < kDeletions; ++d) {
                if (seed.request("POST", "/api/v1/ingest", metric_batch("gone-" + std::to_string(d), 0, kSteps, kMetrics),
                                 "application/msgpack") != 200)
                    throw std::runtime_error("seeding failed");
            }
        }

        std::atomic<bool> stop{false};
        std::atomic<std::int64_t> batches{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                Client client(server.port());
                const std::string run = "load-" + std::to_string(c);
                for (int b = 0; b < kMaxBatchesPerClient && !stop.load(); ++b) {
                    const auto body = metric_batch(run, std::int64_t{b} * kSteps, kSteps, kMetrics);
                    if (client.request("POST", "/api/v1/ingest", body, "application/msgpack") != 200) break;
                    ++batches;
                }
            });
        }

        std::vector<double> probes;
        int probe_failures = 0;
        std::thread probe([&] {
            Client client(server.port());
            for (int i = 0; i < 100'000 && !stop.load(); ++i) {
                const auto begin = Clock::now();
                if (client.request("GET", "/api/v1/auth/me") != 200) ++probe_failures;
                probes.push_back(seconds(Clock::now() - begin));
                std::this_thread::sleep_for(20ms);
            }
        });

        const auto start = Clock::now();
        std::this_thread::sleep_for(kWarmUp);
        if (with_deletions) {
            std::vector<std::thread> deleters;
            std::vector<unsigned> statuses(kDeletions, 0);
            std::vector<double> took(kDeletions, 0);
            for (int d = 0; d < kDeletions; ++d) {
                deleters.emplace_back([&, d] {
                    Client client(server.port());
                    const auto begin = Clock::now();
                    statuses[d] = client.request("POST", "/api/v1/runs/gone-" + std::to_string(d) + "/delete");
                    took[d] = seconds(Clock::now() - begin);
                });
            }
            for (auto& t : deleters) t.join();
            for (int d = 0; d < kDeletions; ++d) {
                if (statuses[d] == 200) ++phase.deleted;
                else if (statuses[d] == 503) ++phase.refused_stalled;
                else ++phase.other;
                phase.deletion_max_s = std::max(phase.deletion_max_s, took[d]);
            }
            std::this_thread::sleep_for(1s);  // the probe goes on a little after the last answer
            if (Clock::now() - start > kDeletionLimit) throw std::runtime_error("phase overran");
        } else {
            std::this_thread::sleep_for(kLoadAlone - kWarmUp);
        }
        stop = true;
        for (auto& t : clients) t.join();
        probe.join();
        phase.duration_s = seconds(Clock::now() - start);
        phase.batches = batches.load();
        phase.probes = static_cast<int>(probes.size());
        phase.probe_failures = probe_failures;
        for (const double p : probes) {
            phase.probe_max_s = std::max(phase.probe_max_s, p);
            phase.probe_mean_s += p;
        }
        if (!probes.empty()) phase.probe_mean_s /= static_cast<double>(probes.size());
    }
    std::filesystem::remove_all(dir);
    return phase;
}

void report(benchmark::State& state, const Phase& phase) {
    state.SetIterationTime(phase.duration_s);
    state.counters["auth_me_max_s"] = phase.probe_max_s;
    state.counters["auth_me_mean_s"] = phase.probe_mean_s;
    state.counters["probes"] = phase.probes;
    state.counters["probe_failures"] = phase.probe_failures;
    state.counters["ingest_batches"] = static_cast<double>(phase.batches);
    state.counters["deleted_200"] = phase.deleted;
    state.counters["refused_503"] = phase.refused_stalled;
    state.counters["other_status"] = phase.other;
    state.counters["deletion_max_s"] = phase.deletion_max_s;
}

void BM_AuthMeDuringIngest(benchmark::State& state) {
    for (auto _ : state) report(state, run_phase(false));
}
BENCHMARK(BM_AuthMeDuringIngest)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_AuthMeDuringIngestAndDeletions(benchmark::State& state) {
    for (auto _ : state) report(state, run_phase(true));
}
BENCHMARK(BM_AuthMeDuringIngestAndDeletions)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
