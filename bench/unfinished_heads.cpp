// Memory of the server when many connections send most of a request head and then nothing: 4,000
// loopback connections to the real server over SQLite each send 63 KiB of a head without its end
// (no token needed) and stay open. Reported: how much the process grew, at its peak and after
// ("growth MiB", target under 160), how many of those connections the server closed, and whether
// /api/v1/version is still answered on a fresh connection meanwhile.
//
// Then a flood for 60 s (VONDRIK_BENCH_SECONDS to change it), against the server binary as its own
// process (VONDRIK_BENCH_SERVER to measure another build), of one of two kinds: bursts, four
// threads keeping 1,000 connections each sending 63 KiB of a head and nothing more; or heads kept
// arriving, four threads keeping 750 connections each adding 2 KiB to its head every 0.5 s. A new
// connection is opened for each the server closes. Meanwhile two clients, one from another
// loopback address and one from the flood's, send a head over 3 s, again and again: a 63 KiB
// head in 30 pieces, or a 150-byte head in 7 pieces 0.5 s apart; and every 500 ms a probe from a
// third address asks /api/v1/version on a new connection. Reported: how many of those heads were
// answered, and the probes answered 200 within 1 s.

#include "bench/metric_server_fixture.hpp"
#include "bench/process_memory.hpp"
#include "bench/server_process.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <atomic>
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

// A connection to the server from `source`, a loopback address; -1 when it fails. Reads give up
// after 10 s.
int connect_from(unsigned short port, const char* source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return connect_to_loopback_from(fd, port, source) ? fd : -1;
}

// Sends `head` in `pieces` pieces `gap` apart from `source` and reads the answer's status; 0 when
// the connection was closed first.
unsigned slow_head(unsigned short port, const char* source, const std::string& head, int pieces,
                   std::chrono::milliseconds gap) {
    const int fd = connect_from(port, source);
    if (fd < 0) return 0;
    const std::size_t piece = (head.size() + static_cast<std::size_t>(pieces) - 1) / static_cast<std::size_t>(pieces);
    for (std::size_t at = 0; at < head.size(); at += piece) {
        if (at > 0) std::this_thread::sleep_for(gap);
        const std::string_view part = std::string_view(head).substr(at, piece);
        if (::send(fd, part.data(), part.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(part.size())) break;
    }
    std::string got;
    char tmp[4096];
    while (got.find("\r\n") == std::string::npos) {
        const auto n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        got.append(tmp, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got.starts_with("HTTP/1.1 ") && got.size() >= 12 ? static_cast<unsigned>(std::stoul(got.substr(9, 3))) : 0;
}

// Sends what the kernel takes now of `data`; false when the server closed the connection.
bool send_now(int fd, std::string_view data) {
    const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
}

// range(0): the flood, 0 bursts, 1 heads kept arriving; range(1): the slow head, 0 a 63 KiB head
// in 30 pieces, 1 a 150-byte head in 7 pieces.
void BM_SlowHeadsBesideAFlood(benchmark::State& state) {
    const bool kept_arriving = state.range(0) == 1;
    const bool small = state.range(1) == 1;
    raise_descriptor_limit();
    const char* seconds = std::getenv("VONDRIK_BENCH_SECONDS");
    const auto duration = std::chrono::seconds(seconds ? std::atoi(seconds) : 60);
    const auto dir = fresh_dir("vondrik-unfinished-heads");
    std::atomic<int> opened{0};
    int answered[2] = {0, 0}, asked[2] = {0, 0};
    int probes = 0, probes_fast = 0;
    const char* sources[2] = {"127.0.0.2", "127.0.0.1"};
    {
        ServerProcess server(dir);
        const std::string head_start = "GET /api/v1/version HTTP/1.1\r\nhost: bench\r\nx-pad: ";
        const std::string flood_head = head_start + std::string(kHeadBytes - 50, 'p');
        const std::string slow = small ? "GET /api/v1/version HTTP/1.1\r\nhost: bench\r\nuser-agent: a-client-behind-"
                                         "the-flood's-address/1.0\r\naccept: application/json\r\nx-pad: ppppppppppppppp"
                                         "ppppppppppppppppppppp\r\n\r\n"
                                       : flood_head + "\r\n\r\n";
        const std::string more(2 * 1024, 'p');
        for (auto _ : state) {
            const auto start = Clock::now();
            const auto until = start + duration;
            std::atomic<bool> done{false};
            std::vector<std::thread> flood;
            for (int t = 0; t < 4; ++t) {
                flood.emplace_back([&] {
                    std::vector<int> sockets;
                    auto next_piece = Clock::now();
                    while (!done) {
                        while (sockets.size() < (kept_arriving ? 750u : 1000u) && !done) {
                            const int fd = connect_loopback(server.port());
                            if (kept_arriving) {
                                send_now(fd, head_start);
                            } else {
                                send_some(fd, flood_head);
                            }
                            sockets.push_back(fd);
                            ++opened;
                        }
                        // A new connection for each the server closed.
                        std::erase_if(sockets, [](int fd) {
                            if (!closed_by_server(fd)) return false;
                            ::close(fd);
                            return true;
                        });
                        if (kept_arriving && Clock::now() >= next_piece) {
                            next_piece += std::chrono::milliseconds(500);
                            for (const int fd : sockets) send_now(fd, more);
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                    for (int fd : sockets) ::close(fd);
                });
            }
            std::thread prober([&] {
                while (Clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    ++probes;
                    const auto asked = Clock::now();
                    const int fd = connect_from(server.port(), "127.0.0.3");
                    if (fd < 0) continue;
                    const std::string ask = "GET /api/v1/version HTTP/1.1\r\nhost: bench\r\n\r\n";
                    std::string got;
                    char tmp[1024];
                    if (::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ask.size())) {
                        while (got.find("\r\n") == std::string::npos) {
                            const auto n = ::recv(fd, tmp, sizeof tmp, 0);
                            if (n <= 0) break;
                            got.append(tmp, static_cast<std::size_t>(n));
                        }
                    }
                    ::close(fd);
                    if (got.starts_with("HTTP/1.1 200") && Clock::now() - asked <= std::chrono::seconds(1)) ++probes_fast;
                }
            });
            std::vector<std::thread> clients;
            for (int c = 0; c < 2; ++c) {
                clients.emplace_back([&, c] {
                    while (Clock::now() < until) {
                        ++asked[c];
                        const unsigned status = small ? slow_head(server.port(), sources[c], slow, 7, std::chrono::milliseconds(500))
                                                      : slow_head(server.port(), sources[c], slow, 30, std::chrono::milliseconds(100));
                        if (status == 200) ++answered[c];
                    }
                });
            }
            for (auto& c : clients) c.join();
            prober.join();
            done = true;
            for (auto& f : flood) f.join();
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        }
    }
    std::filesystem::remove_all(dir);
    state.counters["answered apart"] = answered[0];
    state.counters["answered beside"] = answered[1];
    state.counters["flood connections"] = opened.load();
    state.counters["probes 200 within 1 s"] = probes_fast;
    std::printf("a %s head sent over 3 s beside %s (%d flood connections): answered %d of %d from another address, "
                "%d of %d from the flood's; probes 200 within 1 s: %d of %d\n",
                small ? "150-byte" : "63 KiB", kept_arriving ? "heads kept arriving" : "bursts of unfinished heads",
                opened.load(), answered[0], asked[0], answered[1], asked[1], probes_fast, probes);
}
BENCHMARK(BM_SlowHeadsBesideAFlood)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
