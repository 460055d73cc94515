// Memory of the server held by connections that wait for their next request: 8,000 loopback
// connections to the real server over SQLite each post a 2 MiB body to /api/v1/runs (answered
// 401: the body is read before the token is looked at) and then stay open, sending nothing; once
// with a small head, once with a head padded to 12 KiB. Reported: how much the process's heap in
// use grew once they all wait ("heap growth MiB", target under 64), how much its anonymous
// resident memory grew (which also keeps the freed bodies' memory for reuse), and how many
// connections the server closed.
//
// Descriptors: 21,000 connections from 2 processes each declare a 2 MB login body and send a byte
// of it every 20 s (one the server closes is opened again within a second), against the real
// binary over the file store (bench/server_process.hpp; VONDRIK_BENCH_SERVER measures another
// build) whose descriptor limit is this process's hard limit. Meanwhile, every second for 30 s,
// /api/v1/version is asked on a new connection from the flood's address and from another one, a
// 10-point batch is sent from another address, and a connection opened before the flood asks
// /api/v1/auth/me with its token. Reported: the most descriptors the server held, and how many of
// those were not answered 200 within 1 s (target: none).
//
// Idle addresses: 17,497 addresses (127.1.0.1 on, from 4 child processes) hold one kept-alive
// connection each, having asked once (one the server closes is opened again a second later),
// beside an honest address (127.0.0.50) whose 3 kept-alive connections ask in turn, each every
// 2 s, against the real binary under a descriptor limit of 20,000: its 17,500 connections are all
// held. Then 5 fresh addresses (127.0.0.60 on) each ask /api/v1/version on a new connection, 20
// more stranger addresses (127.3.0.1 on) each open a connection and ask once, and 5 more fresh
// addresses ask. Reported: fresh addresses answered 200 within 1 s, before and after the 20
// (target: 5 of 5 each), and the honest address's failed requests and reconnects (target: none).

#include "bench/metric_server_fixture.hpp"
#include "bench/msgpack_bodies.hpp"
#include "bench/process_memory.hpp"
#include "bench/server_process.hpp"
#include "server/http/request.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <unordered_map>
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
    if (raise_descriptor_limit() < 2 * kConnections + 256) throw std::runtime_error("too few descriptors");
    const auto dir = fresh_dir("vondrik-idle-connections");
    double growth = 0;
    double heap_growth = 0;
    int closed = 0;
    std::atomic<int> refused{0};
    {
        MetricServer server(open_sqlite(dir));
        // A JSON body of 2 MiB, most of it blanks, sent without a token.
        std::string body = R"({"project":"bench"})";
        body.resize(http::kBodyLimit, ' ');
        const std::string pad = state.range(0) > 0 ? "x-pad: " + std::string(state.range(0), 'p') + "\r\n" : "";
        const std::string head = "POST /api/v1/runs HTTP/1.1\r\nhost: bench\r\ncontent-type: application/json\r\n" +
                                 pad + "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
        for (auto _ : state) {
            {
                const int fd = connect_loopback(server.port());
                if (post(fd, head, body) != 401) throw std::runtime_error("the request was not refused");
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

// One of the flood's processes: `count` connections, each declaring a 2 MB login body and sending
// a byte of it every 20 s; those the server closes (or never took) are opened again each second,
// at most a tenth of them a second. Ends once `seconds` have passed or its parent has gone (`alive`
// reads end of file).
[[noreturn]] void flood_process(unsigned short port, int count, int seconds, int alive) {
    raise_descriptor_limit();
    ::fcntl(alive, F_SETFL, O_NONBLOCK);
    const std::string head =
        "POST /api/v1/auth/login HTTP/1.1\r\nhost: bench\r\ncontent-type: application/json\r\ncontent-length: 2000000\r\n\r\n{";
    const auto open_one = [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // in progress
        return fd;
    };
    std::vector<int> fds(static_cast<std::size_t>(count), -1);
    std::vector<bool> headed(fds.size(), false);
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    auto next_byte = Clock::now() + std::chrono::seconds(20);
    for (int round = 0; round < 100'000 && Clock::now() < end; ++round) {
        char byte;
        if (::read(alive, &byte, 1) == 0) break;
        int reopened = 0;
        const bool trickle = Clock::now() >= next_byte;
        if (trickle) next_byte += std::chrono::seconds(20);
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i] >= 0 && closed_by_server(fds[i])) {
                ::close(fds[i]);
                fds[i] = -1;
            }
            if (fds[i] < 0 && reopened < count / 10) {
                fds[i] = open_one();
                headed[i] = false;
                ++reopened;
            }
            if (fds[i] < 0) continue;
            if (!headed[i]) {
                headed[i] = ::send(fds[i], head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                            static_cast<ssize_t>(head.size());
            } else if (trickle) {
                (void)::send(fds[i], " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::_Exit(0);
}

std::size_t open_descriptors(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

void BM_DescriptorFlood(benchmark::State& state) {
    const int connections = static_cast<int>(state.range(0));
    const auto dir = fresh_dir("vondrik-descriptor-flood");
    {
        ServerProcess server(dir, {}, {"--storage", "file", "--data-dir", (dir / "data").string()});
        const std::string token = server.user_token("probe");
        server.add_run(token, "probe-run");
        const auto auth = [&](const std::string& head) {
            return head + "authorization: Bearer " + token + "\r\n";
        };
        // Opened before the flood, from an address of its own.
        HttpClient victim(server.port(), "127.0.0.3", 2);
        if (victim.exchange(auth("GET /api/v1/auth/me HTTP/1.1\r\nhost: bench\r\n") + "\r\n") != 200)
            throw std::runtime_error("the token did not resolve");
        for (auto _ : state) {
            int alive[2];
            if (::pipe(alive) != 0) throw std::runtime_error("pipe");
            std::vector<pid_t> flooders;
            for (int p = 0; p < 2; ++p) {
                const pid_t pid = ::fork();
                if (pid == 0) {
                    ::close(alive[1]);
                    flood_process(server.port(), connections / 2, 90, alive[0]);
                }
                flooders.push_back(pid);
            }
            ::close(alive[0]);
            const auto start = Clock::now();
            std::size_t most = 0;
            int probes = 0;
            int late = 0;
            double slowest = 0;
            std::string misses;
            for (int round = 0; round < 30; ++round) {
                const auto due = start + std::chrono::seconds(5 + round);
                std::this_thread::sleep_until(due);
                most = std::max(most, open_descriptors(server.pid()));
                const std::string batch = metric_names_body("probe-run", round, 10);
                const std::pair<const char*, std::function<unsigned()>> asks[] = {
                    {"version, flood's address", [&] {
                         HttpClient c(server.port(), "127.0.0.1", 2);
                         return c.exchange("GET /api/v1/version HTTP/1.1\r\nhost: bench\r\n\r\n");
                     }},
                    {"version, another address", [&] {
                         HttpClient c(server.port(), "127.0.0.2", 2);
                         return c.exchange("GET /api/v1/version HTTP/1.1\r\nhost: bench\r\n\r\n");
                     }},
                    {"ingest, another address", [&] {
                         HttpClient c(server.port(), "127.0.0.2", 2);
                         return c.exchange(auth("POST /api/v1/ingest HTTP/1.1\r\nhost: bench\r\n") +
                                           "content-type: application/msgpack\r\ncontent-length: " +
                                           std::to_string(batch.size()) + "\r\n\r\n" + batch);
                     }},
                    {"token on an open connection", [&] {
                         return victim.exchange(auth("GET /api/v1/auth/me HTTP/1.1\r\nhost: bench\r\n") + "\r\n");
                     }},
                };
                for (const auto& [what, ask] : asks) {
                    const auto sent = Clock::now();
                    unsigned status = 0;
                    try {
                        status = ask();
                    } catch (const std::exception&) {
                    }
                    const double took = std::chrono::duration<double>(Clock::now() - sent).count();
                    slowest = std::max(slowest, took);
                    ++probes;
                    if (status != 200 || took > 1.0) {
                        ++late;
                        char one[96];
                        std::snprintf(one, sizeof one, " [%d %s: %u in %.2f s]", round, what, status, took);
                        if (misses.size() < 2000) misses += one;
                    }
                }
            }
            ::close(alive[1]);
            for (const pid_t pid : flooders) ::waitpid(pid, nullptr, 0);
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
            state.counters["most descriptors"] = static_cast<double>(most);
            state.counters["not 200 in 1 s"] = late;
            std::printf("%d flood connections from 2 processes: the server held at most %zu descriptors; %d of %d "
                        "probes not 200 within 1 s (slowest %.2f s)%s\n",
                        connections, most, late, probes, slowest, misses.c_str());
        }
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DescriptorFlood)->Arg(21000)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

constexpr int kIdleAddresses = 17'497;
constexpr int kIdleHolders = 4;

// One holder of idle addresses, in a child process: a kept-alive connection from each of
// `addresses`, asking the version once connected and then nothing; one the server closes is opened
// again a second later. Writes a byte to `ready` once every one was answered (or after 60 s), and
// ends at `until`.
[[noreturn]] void hold_idle(unsigned short port, std::vector<std::string> addresses, Clock::time_point until,
                            int ready) {
    raise_descriptor_limit();
    const std::string ask = "GET /api/v1/version HTTP/1.1\r\nhost: bench\r\n\r\n";
    const int poller = ::epoll_create1(0);
    std::unordered_map<int, std::size_t> address_of;
    std::vector<Clock::time_point> reopen_at(addresses.size(), Clock::now());
    std::vector<bool> open(addresses.size(), false), answered(addresses.size(), false);
    std::size_t answered_count = 0;
    bool said = false;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    std::vector<epoll_event> events(1024);
    char sink[4096];
    for (long round = 0; round < 1'000'000 && Clock::now() < until; ++round) {
        const auto now = Clock::now();
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            if (open[i] || now < reopen_at[i]) continue;
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (fd < 0) break;
            int one = 1;
            ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
            if (!connect_to_loopback_from(fd, port, addresses[i].c_str())) {
                reopen_at[i] = now + std::chrono::seconds(1);
                continue;
            }
            epoll_event ev{};
            ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
            ev.data.fd = fd;
            ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &ev);
            address_of[fd] = i;
            open[i] = true;
        }
        if (!said && (answered_count == addresses.size() || Clock::now() >= deadline)) {
            said = true;
            (void)::write(ready, "r", 1);
        }
        const int n = ::epoll_wait(poller, events.data(), static_cast<int>(events.size()), 100);
        for (int e = 0; e < n; ++e) {
            const int fd = events[e].data.fd;
            const std::size_t i = address_of[fd];
            const auto ev = events[e].events;
            bool gone = (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
            if (!gone && (ev & EPOLLIN) != 0) {
                const auto got = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
                gone = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                if (!gone && !answered[i]) {
                    answered[i] = true;
                    ++answered_count;
                }
            }
            if (gone) {
                ::close(fd);
                address_of.erase(fd);
                open[i] = false;
                reopen_at[i] = Clock::now() + std::chrono::seconds(1);
                continue;
            }
            if ((ev & EPOLLOUT) != 0) {
                (void)::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
                epoll_event only_in{};
                only_in.events = EPOLLIN | EPOLLRDHUP;
                only_in.data.fd = fd;
                ::epoll_ctl(poller, EPOLL_CTL_MOD, fd, &only_in);
            }
        }
    }
    std::_Exit(0);
}

// /api/v1/version on a new connection from `address`: answered 200 within 1 s.
bool fresh_address_served(unsigned short port, const std::string& address) {
    const auto asked = Clock::now();
    try {
        HttpClient client(port, address.c_str(), 5);
        if (client.exchange("GET /api/v1/version HTTP/1.1\r\nhost: bench\r\n\r\n") != 200) return false;
    } catch (const std::exception&) {
        return false;
    }
    return Clock::now() - asked <= std::chrono::seconds(1);
}

void BM_IdleAddressesFillTheCap(benchmark::State& state) {
    raise_descriptor_limit();
    const auto dir = fresh_dir("vondrik-idle-addresses");
    for (auto _ : state) {
        ServerProcess server(dir, {}, {}, 20'000);
        const unsigned short port = server.port();
        const auto start = Clock::now();
        const auto until = start + std::chrono::seconds(150);
        std::atomic<bool> done{false};
        std::atomic<int> honest_asked{0}, honest_failed{0}, honest_reconnects{0};
        std::vector<std::unique_ptr<HttpClient>> honest;
        for (int i = 0; i < 3; ++i) honest.push_back(std::make_unique<HttpClient>(port, "127.0.0.50", 5));
        std::thread asking([&] {
            for (int round = 0; round < 1'000 && !done && Clock::now() < until; ++round) {
                std::this_thread::sleep_for(std::chrono::milliseconds(667));
                auto& client = honest[static_cast<std::size_t>(round % 3)];
                ++honest_asked;
                unsigned status = 0;
                try {
                    status = client->exchange("GET /api/v1/version HTTP/1.1\r\nhost: bench\r\n\r\n");
                } catch (const std::exception&) {
                }
                if (status == 200) continue;
                ++honest_failed;
                ++honest_reconnects;
                try {
                    client = std::make_unique<HttpClient>(port, "127.0.0.50", 5);
                } catch (const std::exception&) {
                }
            }
        });

        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe");
        std::vector<pid_t> holders;
        for (int c = 0; c < kIdleHolders; ++c) {
            std::vector<std::string> mine;
            for (int i = c; i < kIdleAddresses; i += kIdleHolders)
                mine.push_back("127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(ready[0]);
                hold_idle(port, std::move(mine), until, ready[1]);
            }
            holders.push_back(pid);
        }
        ::close(ready[1]);
        char byte;
        for (int c = 0; c < kIdleHolders; ++c) (void)::read(ready[0], &byte, 1);
        ::close(ready[0]);
        const std::size_t held = open_descriptors(server.pid());

        const auto fresh = [&](int first) {
            int served = 0;
            for (int k = first; k < first + 5; ++k) {
                served += fresh_address_served(port, "127.0.0." + std::to_string(60 + k)) ? 1 : 0;
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
            return served;
        };
        const int served_before = fresh(0);
        std::vector<std::unique_ptr<HttpClient>> strangers;
        int strangers_served = 0;
        for (int k = 1; k <= 20; ++k) {
            try {
                strangers.push_back(std::make_unique<HttpClient>(port, ("127.3.0." + std::to_string(k)).c_str(), 5));
                strangers_served +=
                    strangers.back()->exchange("GET /api/v1/version HTTP/1.1\r\nhost: bench\r\n\r\n") == 200 ? 1 : 0;
            } catch (const std::exception&) {
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const int served_after = fresh(5);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        done = true;
        asking.join();
        for (const pid_t pid : holders) ::kill(pid, SIGKILL);
        for (const pid_t pid : holders) ::waitpid(pid, nullptr, 0);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        state.counters["server descriptors held"] = static_cast<double>(held);
        state.counters["fresh served before"] = served_before;
        state.counters["strangers served"] = strangers_served;
        state.counters["fresh served after"] = served_after;
        state.counters["honest asked"] = honest_asked.load();
        state.counters["honest failed"] = honest_failed.load();
        state.counters["honest reconnects"] = honest_reconnects.load();
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IdleAddressesFillTheCap)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace
