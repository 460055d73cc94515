// Memory of the server held by connections that wait for their next request: 8,000 loopback
// connections to the real server over SQLite each post a 2 MiB body to /api/v1/auth/login
// (answered 401) and then stay open, sending nothing; once with a small head, once with a head
// padded to 12 KiB. Reported: how much the process's heap in
// use grew once they all wait ("heap growth MiB", target under 64), how much its anonymous
// resident memory grew (which also keeps the freed bodies' memory for reuse), and how many
// connections the server closed.

#include "bench/metric_server_fixture.hpp"
#include "bench/process_memory.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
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

constexpr int kConnections = 8000;
constexpr int kThreads = 4;

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// Bytes of the heap in use, over every arena.
std::uint64_t heap_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

bool closed_by_server(int fd) {
    char byte;
    const auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Sends `head` and `body` whole and reads the answer's head and its (empty) body; the status.
unsigned post(int fd, const std::string& head, const std::string& body) {
    for (const std::string* part : {&head, &body}) {
        for (std::size_t sent = 0; sent < part->size();) {
            const auto n = ::send(fd, part->data() + sent, part->size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return 0;
            sent += static_cast<std::size_t>(n);
        }
    }
    std::string got;
    char tmp[1024];
    while (got.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return 0;
        got.append(tmp, static_cast<std::size_t>(n));
    }
    return static_cast<unsigned>(std::stoul(got.substr(9, 3)));
}

void BM_IdleConnectionsAfterALargeBody(benchmark::State& state) {
    // Both ends of every connection live in this process.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 2 * kConnections + 256) throw std::runtime_error("too few descriptors");
    const auto dir = fresh_dir("vondrik-idle-connections");
    double growth = 0;
    double heap_growth = 0;
    int closed = 0;
    std::atomic<int> refused{0};
    {
        MetricServer server(open_sqlite(dir));
        // A JSON body of 2 MiB, most of it blanks, that names nobody.
        std::string body = R"({"username":"nobody","password":"x"})";
        body.resize(http::kBodyLimit, ' ');
        const std::string pad = state.range(0) > 0 ? "x-pad: " + std::string(state.range(0), 'p') + "\r\n" : "";
        const std::string head = "POST /api/v1/auth/login HTTP/1.1\r\nhost: bench\r\ncontent-type: application/json\r\n" +
                                 pad + "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
        for (auto _ : state) {
            {
                const int fd = connect_loopback(server.port());
                if (post(fd, head, body) != 401) throw std::runtime_error("login was not refused");
                ::close(fd);
            }
            const std::uint64_t before = status_bytes("RssAnon");
            const std::uint64_t heap_before = heap_in_use();
            const auto start = Clock::now();
            std::vector<std::vector<int>> sockets(kThreads);
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t] {
                    for (int c = 0; c < kConnections / kThreads; ++c) {
                        const int fd = connect_loopback(server.port());
                        if (post(fd, head, body) != 401) ++refused;
                        sockets[t].push_back(fd);
                    }
                });
            }
            for (auto& t : threads) t.join();
            // Time for the server to go back to waiting on every connection.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
            const std::uint64_t after = status_bytes("RssAnon");
            growth = mib(after - std::min(before, after));
            const std::uint64_t heap_after = heap_in_use();
            heap_growth = mib(heap_after - std::min(heap_before, heap_after));
            for (const auto& list : sockets) {
                for (int fd : list) {
                    closed += closed_by_server(fd) ? 1 : 0;
                    ::close(fd);
                }
            }
        }
    }
    std::filesystem::remove_all(dir);
    state.counters["heap growth MiB"] = heap_growth;
    state.counters["RssAnon growth MiB"] = growth;
    state.counters["closed"] = closed;
    std::printf("%d idle connections after a 2 MiB body each, head padded by %lld bytes: the heap in use grew %.0f MiB (target under 64 MiB), "
                "anonymous resident memory %.0f MiB; %d closed by the server; %d not answered 401\n",
                kConnections, static_cast<long long>(state.range(0)), heap_growth, growth, closed, refused.load());
}
BENCHMARK(BM_IdleConnectionsAfterALargeBody)
    ->Arg(0)
    ->Arg(12 * 1024)
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
