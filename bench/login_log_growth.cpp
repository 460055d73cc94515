// What a stranger's failed logins cost the logs: 100 logins with a 1 MiB user name (100 MiB
// sent) to the real server over SQLite, on one connection. Reported: how many bytes the server's
// console output (standard output, kept in a file) and its log directory grew by, together
// ("log_growth_MiB", target under 1), and the answers other than 401. VONDRIK_BENCH_SERVER names
// another server binary to compare.

#include "bench/metric_server_fixture.hpp"
#include "bench/server_process.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace {

using namespace vondrik::bench;

constexpr int kLogins = 100;
constexpr std::size_t kNameBytes = 1 << 20;

// Bytes of the console output and of every log file.
std::uintmax_t log_bytes(const std::filesystem::path& dir) {
    std::uintmax_t total = std::filesystem::file_size(dir / "server.log");
    for (const auto& entry : std::filesystem::directory_iterator(dir / "logs"))
        if (entry.is_regular_file()) total += entry.file_size();
    return total;
}

void BM_FailedLoginsWithLongNames(benchmark::State& state) {
    const std::string body = R"({"username":")" + std::string(kNameBytes, 'n') + R"(","password":"wrong"})";
    const std::string head = "POST /api/v1/auth/login HTTP/1.1\r\nhost: bench\r\ncontent-type: application/json\r\n"
                             "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
    for (auto _ : state) {
        const auto dir = fresh_dir("vondrik-login-log");
        std::uintmax_t before = 0;
        std::int64_t other = 0;
        {
            ServerProcess server(dir);
            before = log_bytes(dir);
            HttpClient client(server.port());
            for (int i = 0; i < kLogins; ++i)
                if (client.exchange(head, body) != 401) ++other;
        }  // stopped: the log file's writer has written what it queued
        const std::uintmax_t growth = log_bytes(dir) - before;
        state.counters["log_growth_MiB"] = static_cast<double>(growth) / (1 << 20);
        state.counters["sent_MiB"] = static_cast<double>(kLogins) * static_cast<double>(body.size()) / (1 << 20);
        state.counters["not_401"] = static_cast<double>(other);
        std::filesystem::remove_all(dir);
    }
}
BENCHMARK(BM_FailedLoginsWithLongNames)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
