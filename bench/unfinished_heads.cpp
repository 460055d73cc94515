// Memory of the server when many connections send most of a request head and then nothing: 4,000
// loopback connections to the real server over SQLite each send 63 KiB of a head without its end
// (no token needed) and stay open. Reported: how much the process grew, at its peak and after
// ("growth MiB", target under 160), how many of those connections the server closed, and whether
// /api/v1/version is still answered on a fresh connection meanwhile.

#include "bench/metric_server_fixture.hpp"
#include "bench/process_memory.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vondrik;
using namespace vondrik::bench;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 4000;
constexpr std::size_t kHeadBytes = 63 * 1024;

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// Sends what it can of `data`; a connection the server closed takes no more.
void send_some(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

bool closed_by_server(int fd) {
    char byte;
    const auto n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

void BM_UnfinishedHeads(benchmark::State& state) {
    // Both ends of every connection live in this process.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 2 * kConnections + 256) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    const auto dir = fresh_dir("vondrik-unfinished-heads");
    double peak_growth = 0;
    double held_growth = 0;
    int closed = 0;
    unsigned version_status = 0;
    double version_ms = 0;
    {
        MetricServer server(open_sqlite(dir));
        const std::string head = "GET /api/v1/version HTTP/1.1\r\nhost: bench\r\nx-pad: " +
                                 std::string(kHeadBytes - 50, 'p');
        for (auto _ : state) {
            {
                HttpClient warm(server.port());
                if (warm.exchange("GET /api/v1/version HTTP/1.1\r\nhost: bench\r\n\r\n") != 200)
                    throw std::runtime_error("version failed");
            }
            const std::uint64_t before = status_bytes("VmRSS");
            reset_peak();
            const auto start = Clock::now();
            std::vector<int> sockets;
            sockets.reserve(kConnections);
            for (int c = 0; c < kConnections; ++c) {
                const int fd = connect_loopback(server.port());
                send_some(fd, head);
                sockets.push_back(fd);
            }
            const auto asked = Clock::now();
            {
                HttpClient probe(server.port());
                version_status = probe.exchange("GET /api/v1/version HTTP/1.1\r\nhost: bench\r\n\r\n");
            }
            version_ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
            // Time for the server to read what the kernel still holds for it.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
            held_growth = mib(status_bytes("VmRSS") - std::min(before, status_bytes("VmRSS")));
            peak_growth = mib(status_bytes("VmHWM") - std::min(before, status_bytes("VmHWM")));
            for (int fd : sockets) {
                closed += closed_by_server(fd) ? 1 : 0;
                ::close(fd);
            }
        }
    }
    std::filesystem::remove_all(dir);
    state.counters["growth MiB"] = held_growth;
    state.counters["peak growth MiB"] = peak_growth;
    state.counters["closed"] = closed;
    state.counters["version status"] = version_status;
    std::printf("%d connections with an unfinished %zu-byte head: grew %.0f MiB (peak %.0f MiB over the resident "
                "size before; target under 160 MiB); %d closed by the server; /api/v1/version answered %u in %.0f ms\n",
                kConnections, kHeadBytes, held_growth, peak_growth, closed, version_status, version_ms);
}
BENCHMARK(BM_UnfinishedHeads)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace
