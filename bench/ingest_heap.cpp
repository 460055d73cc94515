// Heap of the server under batches that decode to many times their size, against the real
// server over SQLite on 127.0.0.1, for 30 s each:
//
// - Empty maps: 8 clients of one user post a 2 MiB batch of one metric envelope whose payload
//   holds one number (the step, so that each batch stores one row) and a list of about 2 million
//   empty maps (about 80 times its size, were it built).
// - Histograms of eight users: 64 clients, eight of each user, post 2 MiB histogram batches of
//   small integers (about 16 times their size once decoded).
//
// Reported: the largest heap (RssAnon) seen, the peak resident size (the clients' own bodies
// included), and whether every acknowledged batch was stored once (target: heap under 1 GiB,
// nothing acknowledged left unstored).

#include "bench/metric_server_fixture.hpp"
#include "bench/process_memory.hpp"
#include "core/ingest/envelope_decoder.hpp"
#include "server/http/request.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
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
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kMaxRounds = 100'000;  // a bound on every client loop besides its time
constexpr auto kDuration = 30s;

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// One metric envelope: "n" (the step, stored) and "maps", empty maps up to the body limit.
StepBody empty_maps_body(const std::string& run_id) {
    StepBody out;
    mp::array(out.bytes, 1);
    envelope_head(out, "metric", run_id);
    mp::map(out.bytes, 2);
    mp::str(out.bytes, "n");
    out.bytes.push_back(static_cast<char>(0xD3));  // i64, the step again
    out.step_offsets.push_back(out.bytes.size());
    mp::be(out.bytes, 0, 8);
    mp::str(out.bytes, "maps");
    const std::size_t maps = http::kBodyLimit - out.bytes.size() - 5;
    mp::array(out.bytes, maps);
    out.bytes.append(maps, static_cast<char>(0x80));
    return out;
}

struct Outcome {
    std::int64_t acknowledged = 0;  // batches
    int refused = 0;
    std::uint64_t most_anon = 0;
    double peak = 0;
};

// Every client posts its body round after round, with steps of its own, until the time is up;
// the heap is looked at now and then meanwhile.
Outcome post_for_a_while(const MetricServer& server, std::vector<StepBody>& bodies,
                         const std::vector<std::string>& tokens, std::int64_t steps_per_body) {
    reset_peak();
    Outcome out;
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> accepted{0};
    std::atomic<int> refused{0};
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (std::size_t c = 0; c < bodies.size(); ++c) {
        clients.emplace_back([&, c] {
            auto client = std::make_unique<Client>(server.port(), tokens[c]);
            auto& body = bodies[c];
            for (int round = 0; round < kMaxRounds && !stop.load(); ++round) {
                body.set_steps(std::int64_t{round} * steps_per_body);
                if (client->request("POST", "/api/v1/ingest", body.bytes, "application/msgpack") == 200) {
                    ++accepted;
                } else {
                    // Waited a minute for room: sent again on a new connection.
                    ++refused;
                    client = std::make_unique<Client>(server.port(), tokens[c]);
                }
            }
        });
    }
    while (Clock::now() - start < kDuration) {
        out.most_anon = std::max(out.most_anon, status_bytes("RssAnon"));
        std::this_thread::sleep_for(50ms);
    }
    stop = true;
    for (auto& t : clients) t.join();
    out.peak = mib(status_bytes("VmHWM"));
    out.acknowledged = accepted.load();
    out.refused = refused.load();
    return out;
}

void report(benchmark::State& state, const char* name, const Outcome& out, double ratio, std::int64_t expected_rows,
            std::int64_t stored_rows) {
    state.counters["heap MiB"] = mib(out.most_anon);
    state.counters["peak RSS MiB"] = out.peak;
    state.counters["decoded/wire"] = ratio;
    state.counters["acknowledged batches"] = static_cast<double>(out.acknowledged);
    state.counters["refused batches"] = out.refused;
    state.counters["unstored rows"] = static_cast<double>(expected_rows - stored_rows);
    std::printf("%s (%.1fx decoded): heap at most %.0f MiB (target under 1024), peak resident size %.0f MiB; "
                "%lld batches acknowledged, %d refused; %lld of %lld rows stored\n",
                name, ratio, mib(out.most_anon), out.peak, static_cast<long long>(out.acknowledged), out.refused,
                static_cast<long long>(stored_rows), static_cast<long long>(expected_rows));
}

void BM_EmptyMapsBatches(benchmark::State& state) {
    constexpr int kClients = 8;
    const auto dir = fresh_dir("vondrik-ingest-empty-maps");
    Outcome out;
    double ratio = 0;
    {
        MetricServer server(open_sqlite(dir));
        std::vector<StepBody> bodies;
        for (int c = 0; c < kClients; ++c) {
            const std::string run = "maps-run-" + std::to_string(c);
            server.add_run(run);
            bodies.push_back(empty_maps_body(run));
        }
        if (bodies[0].bytes.size() > http::kBodyLimit) throw std::runtime_error("batch over the body limit");
        ratio = static_cast<double>(*count_envelope_batch(bodies[0].bytes)) / static_cast<double>(bodies[0].bytes.size());
        const std::vector<std::string> tokens(kClients, kToken);
        for (auto _ : state) {
            const auto start = Clock::now();
            out = post_for_a_while(server, bodies, tokens, 1);
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        }
    }  // the server stores what is queued before it goes
    const std::int64_t stored = count_rows(dir, "metrics");
    std::filesystem::remove_all(dir);
    report(state, "empty maps", out, ratio, out.acknowledged, stored);
}
BENCHMARK(BM_EmptyMapsBatches)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

void BM_HistogramBatchesOfEightUsers(benchmark::State& state) {
    constexpr int kUsers = 8;
    constexpr int kClients = 64;
    constexpr int kBuckets = 1000;
    const auto dir = fresh_dir("vondrik-ingest-histogram-users");
    Outcome out;
    double ratio = 0;
    int envelopes = 0;
    {
        MetricServer server(open_sqlite(dir));
        std::vector<std::string> user_tokens;
        std::vector<std::int64_t> users;
        for (int u = 0; u < kUsers; ++u) {
            user_tokens.push_back("tok-user-" + std::to_string(u));
            users.push_back(server.add_user("user" + std::to_string(u), user_tokens.back()));
        }
        const std::size_t one = histogram_body("hist-run-00", 2, kBuckets).bytes.size() -
                                histogram_body("hist-run-00", 1, kBuckets).bytes.size();
        envelopes = static_cast<int>((http::kBodyLimit - 16) / one);
        std::vector<StepBody> bodies;
        std::vector<std::string> tokens;
        for (int c = 0; c < kClients; ++c) {
            char run[16];
            std::snprintf(run, sizeof run, "hist-run-%02d", c);
            server.add_run(run, users[static_cast<std::size_t>(c % kUsers)]);
            bodies.push_back(histogram_body(run, envelopes, kBuckets));
            tokens.push_back(user_tokens[static_cast<std::size_t>(c % kUsers)]);
        }
        ratio = static_cast<double>(*count_envelope_batch(bodies[0].bytes)) / static_cast<double>(bodies[0].bytes.size());
        for (auto _ : state) {
            const auto start = Clock::now();
            out = post_for_a_while(server, bodies, tokens, envelopes);
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        }
    }  // the server stores what is queued before it goes
    const std::int64_t stored = count_rows(dir, "histograms");
    std::filesystem::remove_all(dir);
    report(state, "histograms of eight users", out, ratio, out.acknowledged * envelopes, stored);
}
BENCHMARK(BM_HistogramBatchesOfEightUsers)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace
