// Who is still served when a few addresses hold what they can: the real server binary as its own
// process (VONDRIK_BENCH_SERVER to measure another build) under a descriptor limit of 256 or
// 4,096, set by prlimit. Holders from 4 or 16 loopback addresses (127.0.0.2 on) try to hold, in
// all, as many connections as the server may have (the limit less an eighth, at least 64): live
// streams of one user's run or of four users' runs, or request heads never finished. Each one the
// server ends or refuses is opened again a second later, for VONDRIK_BENCH_SECONDS (120 by
// default). Meanwhile every 5 s a new connection from 127.0.0.250 asks /api/v1/version. Reported:
// streams or heads held at the end, probes answered 200 within 1 s of those made, and the slowest
// probe in ms (target: every probe answered within 1 s).
//
// Free accounts: registered users (accounts cost nothing), each with a run, each open one stream
// of it from 4, 5 or 16 loopback addresses, under a descriptor limit of 256 (48 streams in all) or
// at the machine's usual limit (4,375 streams with a hard limit of 20,000). Before them a user
// opens three dashboards from an address of his own, and reopens any that ends a second later,
// like a browser. Then six new users, each from another address, open their first stream; twenty
// more accounts come from the crowd's addresses (those that end are reopened a second later, like
// a browser), and six more new users try. Reported: new users served of 12 (target: every one),
// his dashboards open at the end (target: 3) and how often one ended, crowd streams answered, and
// the time registering took.
//
// One link from many addresses: a user shares his run, and its link is opened as a live stream
// from each of 47 addresses under a descriptor limit of 256 (48 streams in all), or of 4,374 at
// the machine's usual limit (4,375), 127.2.0.1 on; each one that ends or is refused is opened
// again a second later. Then a user opens three dashboards from an address of his own and reopens
// any that ends a second later, like a browser; for 30 s they are watched. Then three new users,
// each from another address, open their first stream. Reported: link streams answered, the
// dashboards' ends (target: none) and how many are open at the end (target: 3), and new users
// served (target: every one).
//
// Dashboards: one user holds 20 live streams of his run from one address while he ingests 50
// batches of 100 points; reported: how many of the streams received every point.
//
// All traffic stays on loopback addresses; every loop is bounded in count and time.

#include "bench/metric_server_fixture.hpp"
#include "bench/server_process.hpp"
#include "server/app/descriptor_limit.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vondrik;
using namespace vondrik::bench;
using Clock = std::chrono::steady_clock;

std::chrono::seconds hold_time() {
    const char* text = std::getenv("VONDRIK_BENCH_SECONDS");
    const long seconds = text ? std::strtol(text, nullptr, 10) : 0;
    return std::chrono::seconds(seconds > 0 ? std::min(seconds, 600L) : 120);
}

// One connection a holder keeps: the request it sends, and what came back so far.
struct Held {
    std::string address;
    std::string request;
    int fd = -1;
    bool answered = false;  // a stream's head came with 200
    Clock::time_point retry_at;
    std::string got;
    bool browser = false;  // reopened a second after it ends
    int ended = 0;         // times it ended once answered
};

// Opens `h` again; false when the connection could not be made (it is tried again later).
bool open_held(Held& h, unsigned short port) {
    try {
        h.fd = connect_loopback_from(port, h.address.c_str(), 1);
    } catch (const std::runtime_error&) {
        h.fd = -1;
        return false;
    }
    h.answered = false;
    h.got.clear();
    if (::send(h.fd, h.request.data(), h.request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(h.request.size())) {
        ::close(h.fd);
        h.fd = -1;
        return false;
    }
    return true;
}

// Reads what `h` has; false when it ended: closed, refused, or a stream's final chunk.
bool read_held(Held& h) {
    char buffer[4096];
    while (true) {
        const ssize_t n = ::recv(h.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        h.got.append(buffer, static_cast<std::size_t>(n));
        if (!h.answered && h.got.find("\r\n\r\n") != std::string::npos) {
            if (!h.got.starts_with("HTTP/1.1 200")) return false;
            h.answered = true;
        }
        if (h.got.find("\r\n0\r\n\r\n") != std::string::npos) return false;
        if (h.got.size() > 65536) h.got.erase(0, h.got.size() - 16);  // keep-alive frames
    }
}

struct ProbeFigures {
    int made = 0;
    int within_second = 0;
    double slowest_ms = 0;
};

// /api/v1/version on a new connection from another address every 5 s until `until`.
ProbeFigures probe_until(unsigned short port, Clock::time_point until) {
    ProbeFigures f;
    while (Clock::now() + std::chrono::seconds(5) <= until) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        ++f.made;
        const auto began = Clock::now();
        unsigned status = 0;
        try {
            HttpClient probe(port, "127.0.0.250", 10);
            status = probe.exchange("GET /api/v1/version HTTP/1.1\r\nhost: bench\r\n\r\n");
        } catch (const std::runtime_error&) {
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        f.slowest_ms = std::max(f.slowest_ms, ms);
        if (status == 200 && ms < 1000) ++f.within_second;
    }
    return f;
}

// Args: descriptor limit, holding addresses, users (streams only), 0 for streams or 1 for heads.
void BM_HeldFromFewAddresses(benchmark::State& state) {
    const auto limit = static_cast<std::uint64_t>(state.range(0));
    const int addresses = static_cast<int>(state.range(1));
    const int users = static_cast<int>(state.range(2));
    const bool heads = state.range(3) == 1;
    (void)raise_descriptor_limit();
    const std::uint64_t reserve = std::max<std::uint64_t>(64, limit / 8);
    const int target = static_cast<int>(limit - reserve);
    for (auto _ : state) {
        const auto dir = fresh_dir("held-streams");
        ServerProcess server(dir, {}, {}, limit);
        const unsigned short port = server.port();
        std::vector<std::string> tokens;
        for (int u = 0; u < users; ++u) {
            tokens.push_back(server.user_token("holder" + std::to_string(u)));
            server.add_run(tokens.back(), "held-" + std::to_string(u), "holders-" + std::to_string(u));
        }
        std::vector<Held> held(static_cast<std::size_t>(target));
        for (int i = 0; i < target; ++i) {
            Held& h = held[static_cast<std::size_t>(i)];
            h.address = "127.0.0." + std::to_string(2 + i % addresses);
            const int u = i % users;
            h.request = heads ? "GET /api/v1/version HTTP/1.1\r\n"
                              : "GET /api/v1/runs/held-" + std::to_string(u) +
                                    "/stream HTTP/1.1\r\nhost: bench\r\nauthorization: Bearer " +
                                    tokens[static_cast<std::size_t>(u)] + "\r\n\r\n";
        }
        const auto began = Clock::now();
        const auto until = began + hold_time();
        ProbeFigures probes;
        std::thread prober([&] { probes = probe_until(port, until); });
        std::uint64_t reopened = 0;
        std::vector<pollfd> polled;
        while (Clock::now() < until) {
            const auto now = Clock::now();
            for (auto& h : held) {
                if (h.fd < 0 && now >= h.retry_at) {
                    if (open_held(h, port)) ++reopened;
                    h.retry_at = now + std::chrono::seconds(1);
                }
            }
            polled.clear();
            for (auto& h : held)
                if (h.fd >= 0) polled.push_back({h.fd, POLLIN, 0});
            (void)::poll(polled.data(), polled.size(), 200);
            for (auto& h : held) {
                if (h.fd < 0 || read_held(h)) continue;
                ::close(h.fd);
                h.fd = -1;
                h.retry_at = Clock::now() + std::chrono::seconds(1);
            }
        }
        int holding = 0;
        for (auto& h : held) {
            if (h.fd >= 0 && (heads || h.answered)) ++holding;
        }
        prober.join();
        for (auto& h : held)
            if (h.fd >= 0) ::close(h.fd);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
        state.counters["held"] = holding;
        state.counters["opened"] = static_cast<double>(reopened);
        state.counters["probes"] = probes.made;
        state.counters["probes within 1 s"] = probes.within_second;
        state.counters["slowest probe ms"] = probes.slowest_ms;
    }
}

BENCHMARK(BM_HeldFromFewAddresses)
    ->ArgNames({"limit", "addresses", "users", "heads"})
    ->Args({256, 4, 1, 0})
    ->Args({256, 16, 1, 0})
    ->Args({256, 4, 4, 0})
    ->Args({256, 16, 4, 0})
    ->Args({256, 4, 1, 1})
    ->Args({256, 16, 1, 1})
    ->Args({4096, 4, 1, 0})
    ->Args({4096, 16, 4, 0})
    ->Args({4096, 4, 1, 1})
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

// Registers `name` and makes its run `run_id`; its session token. Tokens have nothing to escape.
std::string register_with_run(unsigned short port, const std::string& name, const std::string& run_id) {
    HttpClient client(port);
    const std::string credentials = R"({"username":")" + name + R"(","password":"bench-password"})";
    const auto post = [&](const std::string& target, const std::string& token, const std::string& json) {
        std::string head = "POST " + target + " HTTP/1.1\r\nhost: bench\r\ncontent-type: application/json\r\n";
        if (!token.empty()) head += "authorization: Bearer " + token + "\r\n";
        head += "content-length: " + std::to_string(json.size()) + "\r\n\r\n";
        return client.exchange(head, json);
    };
    if (post("/api/v1/auth/register", "", credentials) != 200) throw std::runtime_error("register refused");
    const std::string key = "\"token\":\"";
    const auto at = client.body().find(key);
    if (at == std::string::npos) throw std::runtime_error("no token");
    const auto from = at + key.size();
    const std::string token = client.body().substr(from, client.body().find('"', from) - from);
    if (post("/api/v1/runs", token, R"({"project":")" + run_id + R"(","run_id":")" + run_id + "\"}") != 201)
        throw std::runtime_error("run refused");
    return token;
}

Held stream_of(const std::string& address, const std::string& run_id, const std::string& token) {
    Held h;
    h.address = address;
    h.request = "GET /api/v1/runs/" + run_id + "/stream HTTP/1.1\r\nhost: bench\r\nauthorization: Bearer " + token +
                "\r\n\r\n";
    return h;
}

// Reads `held` for `span`, reopening a second later each browser's stream that ended. Stops early,
// when `settle`, once every one open has been answered.
void watch(const std::vector<Held*>& held, unsigned short port, Clock::duration span, bool settle) {
    std::vector<pollfd> polled;
    const auto until = Clock::now() + span;
    while (Clock::now() < until) {
        const auto now = Clock::now();
        bool pending = false;
        for (Held* h : held) {
            if (h->fd < 0 && h->browser && now >= h->retry_at) (void)open_held(*h, port);
            if (h->fd >= 0 && !h->answered) pending = true;
        }
        if (settle && !pending) break;
        polled.clear();
        for (Held* h : held)
            if (h->fd >= 0) polled.push_back({h->fd, POLLIN, 0});
        (void)::poll(polled.data(), polled.size(), 100);
        for (Held* h : held) {
            if (h->fd < 0 || read_held(*h)) continue;
            if (h->answered) ++h->ended;
            ::close(h->fd);
            h->fd = -1;
            h->retry_at = Clock::now() + std::chrono::seconds(1);
        }
    }
}

// A new user's first stream: answered within 5 s. Closed after.
bool first_stream_served(Held h, unsigned short port) {
    if (!open_held(h, port)) return false;
    watch({&h}, port, std::chrono::seconds(5), true);
    const bool served = h.fd >= 0 && h.answered;
    if (h.fd >= 0) ::close(h.fd);
    return served;
}

// The dashboards open at the end, and how often one ended.
struct DashboardFigures {
    int open = 0;
    int ends = 0;
};
DashboardFigures dashboards_of(const std::vector<Held>& dashboards) {
    DashboardFigures f;
    for (const auto& h : dashboards) {
        f.open += h.fd >= 0 && h.answered ? 1 : 0;
        f.ends += h.ended;
    }
    return f;
}

void close_held(std::vector<Held>& held) {
    for (auto& h : held)
        if (h.fd >= 0) ::close(h.fd);
}

// Args: descriptor limit (0: the machine's own), accounts, their addresses.
void BM_AccountsFromFewAddresses(benchmark::State& state) {
    const auto limit = static_cast<std::uint64_t>(state.range(0));
    const int accounts = static_cast<int>(state.range(1));
    const int addresses = static_cast<int>(state.range(2));
    constexpr int kNewUsers = 12;
    constexpr int kRotating = 20;
    (void)raise_descriptor_limit();
    for (auto _ : state) {
        const auto dir = fresh_dir("free-accounts");
        ServerProcess server(dir, {}, {}, limit);
        const unsigned short port = server.port();
        // Registered first, on four threads: the crowd, the rotating accounts, the dashboard
        // user, the new users.
        const int everyone = accounts + kRotating + 1 + kNewUsers;
        std::vector<std::string> tokens(static_cast<std::size_t>(everyone));
        const auto registering = Clock::now();
        {
            std::atomic<int> next{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back([&] {
                    for (int i = next++; i < everyone; i = next++)
                        tokens[static_cast<std::size_t>(i)] =
                            register_with_run(port, "acct" + std::to_string(i), "acct-" + std::to_string(i));
                });
            }
            for (auto& t : threads) t.join();
        }
        const double registered_s = std::chrono::duration<double>(Clock::now() - registering).count();
        const auto stream_of_account = [&](const std::string& address, int i) {
            return stream_of(address, "acct-" + std::to_string(i), tokens[static_cast<std::size_t>(i)]);
        };
        const auto crowd_address = [&](int i) { return "127.0.0." + std::to_string(2 + i % addresses); };
        const auto began = Clock::now();

        // His three dashboards first, then the crowd, until every stream is answered or refused.
        const int dashboard_user = accounts + kRotating;
        std::vector<Held> dashboards;
        for (int d = 0; d < 3; ++d) {
            dashboards.push_back(stream_of_account("127.0.0.200", dashboard_user));
            dashboards.back().browser = true;
        }
        std::vector<Held*> watched;
        for (auto& h : dashboards) {
            (void)open_held(h, port);
            watched.push_back(&h);
        }
        watch(watched, port, std::chrono::seconds(5), true);
        std::vector<Held> crowd;
        crowd.reserve(static_cast<std::size_t>(accounts + kRotating));
        for (int i = 0; i < accounts; ++i) {
            crowd.push_back(stream_of_account(crowd_address(i), i));
            (void)open_held(crowd.back(), port);
        }
        for (auto& h : crowd) watched.push_back(&h);
        watch(watched, port, std::chrono::seconds(accounts > 1000 ? 60 : 10), true);
        int crowd_served = 0;
        for (const auto& h : crowd) crowd_served += h.fd >= 0 && h.answered ? 1 : 0;

        // New users' first streams, each from an address of its own, closed once answered.
        int served = 0;
        const auto new_users = [&](int first) {
            for (int k = first; k < first + kNewUsers / 2; ++k)
                served += first_stream_served(
                    stream_of_account("127.0.0." + std::to_string(220 + k), dashboard_user + 1 + k), port);
        };
        new_users(0);
        // Twenty more accounts from the crowd's addresses; from now on every stream that ends is
        // reopened, like a browser's.
        for (int i = accounts; i < accounts + kRotating; ++i) {
            crowd.push_back(stream_of_account(crowd_address(i), i));
            (void)open_held(crowd.back(), port);
        }
        watched.clear();
        for (auto& h : dashboards) watched.push_back(&h);
        for (auto& h : crowd) {
            h.browser = true;
            watched.push_back(&h);
        }
        watch(watched, port, std::chrono::seconds(15), false);
        new_users(kNewUsers / 2);
        watch(watched, port, std::chrono::seconds(2), false);
        const DashboardFigures figures = dashboards_of(dashboards);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
        close_held(crowd);
        close_held(dashboards);
        state.counters["registering s"] = registered_s;
        state.counters["crowd served"] = crowd_served;
        state.counters["new users served"] = served;
        state.counters["dashboards open"] = figures.open;
        state.counters["dashboard ends"] = figures.ends;
    }
}

BENCHMARK(BM_AccountsFromFewAddresses)
    ->ArgNames({"limit", "accounts", "addresses"})
    ->Args({256, 48, 4})
    ->Args({256, 48, 16})
    ->Args({256, 96, 4})
    ->Args({256, 96, 16})
    ->Args({0, 4400, 5})
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

// Shares `run_id` as `token`'s owner; the link's token.
std::string share_run(unsigned short port, const std::string& token, const std::string& run_id) {
    HttpClient client(port);
    const std::string json = R"({"resource_type":"run","resource_id":")" + run_id + "\"}";
    const std::string head = "POST /api/v1/share HTTP/1.1\r\nhost: bench\r\ncontent-type: application/json\r\n"
                             "authorization: Bearer " + token + "\r\ncontent-length: " + std::to_string(json.size()) +
                             "\r\n\r\n";
    if (client.exchange(head, json) != 201) throw std::runtime_error("share refused");
    const std::string key = "\"token\":\"";
    const auto at = client.body().find(key);
    if (at == std::string::npos) throw std::runtime_error("no share token");
    const auto from = at + key.size();
    return client.body().substr(from, client.body().find('"', from) - from);
}

// Args: descriptor limit (0: the machine's own), addresses viewing the link.
void BM_OneLinkFromManyAddresses(benchmark::State& state) {
    const auto limit = static_cast<std::uint64_t>(state.range(0));
    const int viewers = static_cast<int>(state.range(1));
    constexpr int kNewUsers = 3;
    (void)raise_descriptor_limit();
    for (auto _ : state) {
        const auto dir = fresh_dir("one-link");
        ServerProcess server(dir, {}, {}, limit);
        const unsigned short port = server.port();
        const std::string owner = register_with_run(port, "owner", "shared");
        const std::string link = share_run(port, owner, "shared");
        const std::string watcher = register_with_run(port, "watcher", "watched");
        std::vector<std::string> newcomers;
        for (int k = 0; k < kNewUsers; ++k)
            newcomers.push_back(register_with_run(port, "new" + std::to_string(k), "fresh-" + std::to_string(k)));
        const auto began = Clock::now();

        std::vector<Held> viewing(static_cast<std::size_t>(viewers));
        std::vector<Held*> watched;
        for (int i = 0; i < viewers; ++i) {
            Held& h = viewing[static_cast<std::size_t>(i)];
            h.address = "127.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
            h.request = "GET /api/v1/runs/shared/stream?token=" + link + " HTTP/1.1\r\nhost: bench\r\n\r\n";
            h.browser = true;
            (void)open_held(h, port);
            watched.push_back(&h);
        }
        watch(watched, port, std::chrono::seconds(viewers > 1000 ? 30 : 10), true);
        int link_served = 0;
        for (const auto& h : viewing) link_served += h.fd >= 0 && h.answered ? 1 : 0;

        std::vector<Held> dashboards;
        for (int d = 0; d < 3; ++d) {
            dashboards.push_back(stream_of("127.0.0.200", "watched", watcher));
            dashboards.back().browser = true;
        }
        for (auto& h : dashboards) {
            (void)open_held(h, port);
            watched.push_back(&h);
        }
        watch(watched, port, std::chrono::seconds(30), false);

        int served = 0;
        for (int k = 0; k < kNewUsers; ++k)
            served += first_stream_served(stream_of("127.0.0." + std::to_string(230 + k), "fresh-" + std::to_string(k),
                                                    newcomers[static_cast<std::size_t>(k)]),
                                          port);
        watch(watched, port, std::chrono::seconds(2), false);
        const DashboardFigures figures = dashboards_of(dashboards);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
        close_held(viewing);
        close_held(dashboards);
        state.counters["link streams served"] = link_served;
        state.counters["dashboard ends"] = figures.ends;
        state.counters["dashboards open"] = figures.open;
        state.counters["new users served"] = served;
    }
}

BENCHMARK(BM_OneLinkFromManyAddresses)
    ->ArgNames({"limit", "addresses"})
    ->Args({256, 47})
    ->Args({0, 4374})
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

// One user's 20 dashboards from one address, fed while he ingests.
void BM_DashboardsWhileIngesting(benchmark::State& state) {
    constexpr int kStreams = 20;
    constexpr int kBatches = 50;
    constexpr int kSteps = 100;
    for (auto _ : state) {
        const auto dir = fresh_dir("dashboards");
        ServerProcess server(dir);
        const std::string token = server.user_token("watcher");
        server.add_run(token, "watched");
        std::vector<int> streams;
        for (int i = 0; i < kStreams; ++i) {
            const int fd = connect_loopback(server.port());
            const std::string req = "GET /api/v1/runs/watched/stream HTTP/1.1\r\nhost: bench\r\n"
                                    "authorization: Bearer " + token + "\r\n\r\n";
            (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) throw std::runtime_error("stream refused");
                head.append(buffer, static_cast<std::size_t>(n));
            }
            if (!head.starts_with("HTTP/1.1 200")) throw std::runtime_error("stream refused: " + head);
            streams.push_back(fd);
        }
        const auto began = Clock::now();
        Client client(server.port(), token);
        for (int b = 0; b < kBatches; ++b) {
            const std::string batch = metric_batch("watched", std::int64_t{b} * kSteps, kSteps, 1);
            if (client.request("POST", "/api/v1/ingest", batch, "application/msgpack") != 200)
                throw std::runtime_error("ingest refused");
        }
        // Points are [step, value] in order: the last step tells a stream got everything.
        const std::string last = "[" + std::to_string(kBatches * kSteps - 1);
        int fed = 0;
        const auto give_up = Clock::now() + std::chrono::seconds(30);
        for (int fd : streams) {
            std::string got;
            char buffer[65536];
            while (got.find(last) == std::string::npos && Clock::now() < give_up) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 1000) <= 0) continue;
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                got.append(buffer, static_cast<std::size_t>(n));
            }
            if (got.find(last) != std::string::npos) ++fed;
            ::close(fd);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
        state.counters["streams"] = kStreams;
        state.counters["fed every point"] = fed;
    }
}

BENCHMARK(BM_DashboardsWhileIngesting)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace
