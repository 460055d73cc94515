// What large bodies leave in the server's heap: one user, one request after another on one
// connection, to the real server as its own process, over SQLite and over the file store:
//
// - run creations, each with a 2 MiB config (`{"project":"p","config":{"k":"<2 MiB>"}}`);
// - reports of 2 MiB bodies.
//
// 1,600 of each, across several heartbeat sweeps (every 30 s), then 35 s idle (at least one sweep
// more). Reported: the server's heap (RssAnon) after the first 10, after 400, 800 and 1,600, and
// after the idle time; the growth over the heap after the first 10 (target: under 128 MiB); the
// peak resident size; answers other than 201. VONDRIK_BENCH_SERVER names another server binary
// to compare; VONDRIK_BENCH_REQUESTS lowers the count (400, say) for a quicker look.

#include "bench/metric_server_fixture.hpp"
#include "bench/process_memory.hpp"
#include "bench/server_process.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vondrik::bench;
using namespace std::chrono_literals;

constexpr std::size_t kValueBytes = 2'090'000;  // with the rest of the body, just under 2 MiB
constexpr int kRequests = 1'600;
constexpr int kFirst = 10;
constexpr auto kIdle = 35s;

enum class Store { Sqlite, File };
enum class Route { Runs, Reports };

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

int requests() {
    const char* chosen = std::getenv("VONDRIK_BENCH_REQUESTS");
    return chosen && *chosen ? std::max(kFirst, std::atoi(chosen)) : kRequests;
}

unsigned post(HttpClient& client, const std::string& target, const std::string& token, const std::string& json) {
    const std::string head = "POST " + target + " HTTP/1.1\r\nhost: bench\r\ncontent-type: application/json\r\n"
                             "authorization: Bearer " + token + "\r\ncontent-length: " +
                             std::to_string(json.size()) + "\r\n\r\n";
    return client.exchange(head, json);
}

void BM_LargeBodiesHeap(benchmark::State& state) {
    const auto store = static_cast<Store>(state.range(0));
    const auto route = static_cast<Route>(state.range(1));
    const int count = requests();
    const std::string value(kValueBytes, 'v');
    // Each body differs in its first bytes only, so that no two are alike.
    const std::string target = route == Route::Runs ? "/api/v1/runs" : "/api/v1/reports";
    auto body_of = [&](int i) {
        return route == Route::Runs
                   ? R"({"project":"p","config":{"k":")" + std::to_string(i) + value + "\"}}"
                   : R"({"project":"p","title":"r)" + std::to_string(i) + R"(","body":")" + value + "\"}";
    };
    for (auto _ : state) {
        const auto dir = fresh_dir("vondrik-large-bodies");
        std::vector<std::string> extra;
        if (store == Store::File) extra = {"--storage", "file", "--data-dir", (dir / "data").string()};
        {
            ServerProcess server(dir, {}, extra);
            const std::string token = server.user_token("bench");
            server.add_run(token, "first", "p");  // the project, for the reports
            HttpClient client(server.port());
            client.discard_bodies();
            std::vector<std::pair<int, double>> marks;
            std::int64_t other = 0;
            double first = 0;
            const auto start = std::chrono::steady_clock::now();
            for (int i = 1; i <= count; ++i) {
                if (post(client, target, token, body_of(i)) != 201) ++other;
                if (i == kFirst) first = mib(status_bytes(server.pid(), "RssAnon"));
                if (i % 400 == 0 || i == count) marks.emplace_back(i, mib(status_bytes(server.pid(), "RssAnon")));
            }
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::this_thread::sleep_for(kIdle);
            const double idle = mib(status_bytes(server.pid(), "RssAnon"));
            const double peak = mib(status_bytes(server.pid(), "VmHWM"));
            std::printf("%s, %s: heap after %d: %.0f MiB", store == Store::Sqlite ? "sqlite" : "file",
                        route == Route::Runs ? "runs with 2 MiB configs" : "reports of 2 MiB", kFirst, first);
            for (const auto& [n, heap] : marks) std::printf("; after %d: %.0f", n, heap);
            std::printf("; idle %.0f s: %.0f MiB (growth %.0f, target under 128); peak resident %.0f MiB; "
                        "%.0f s of requests; %lld answers not 201\n",
                        std::chrono::duration<double>(kIdle).count(), idle, idle - first, peak, seconds,
                        static_cast<long long>(other));
            std::fflush(stdout);
            state.counters["heap_first_MiB"] = first;
            state.counters["heap_last_MiB"] = marks.back().second;
            state.counters["heap_idle_MiB"] = idle;
            state.counters["growth_MiB"] = idle - first;
            state.counters["peak_MiB"] = peak;
            state.counters["not_201"] = static_cast<double>(other);
        }
        std::filesystem::remove_all(dir);
    }
}
BENCHMARK(BM_LargeBodiesHeap)
    ->ArgsProduct({{static_cast<int>(Store::Sqlite), static_cast<int>(Store::File)},
                   {static_cast<int>(Route::Runs), static_cast<int>(Route::Reports)}})
    ->ArgNames({"file_store", "reports"})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
