// Who waits for ingest room, against the real server over SQLite on 127.0.0.1:
//
// - Strangers: 40 connections keep sending an ingest head declaring a 2 MiB body, without a
//   token, and then nothing (each opens a new connection once answered), while a real client
//   sends a small batch every 100 ms. Reported: the real client's slowest answer (target: under
//   1 s, every one 200) and the strangers' answers.
// - Slow uploads and a flood: 20 uploads of 2 MiB trickling in at 4 KiB/s with one user's token,
//   then 256 clients of a second user posting 2 MiB batches, while a third user sends a small
//   batch every 100 ms. Reported: the third user's slowest answer (target: under 1 s) and the
//   peak resident size (target: under 1 GiB).
// - Histograms: 64 clients posting 2 MiB histogram batches of small integers, which decode to
//   about 16 times their size. Reported: the peak resident size (target: under 1 GiB, the
//   clients' own 128 MiB of bodies included) and whether every acknowledged batch was stored once.
//
// Every loop is bounded in time and count.

#include "bench/metric_server_fixture.hpp"
#include "bench/process_memory.hpp"
#include "core/ingest/envelope_decoder.hpp"
#include "server/http/request.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// Steps of 10 metrics that keep a batch just under the body limit.
int steps_for_limit(const std::string& run_id) {
    const std::size_t one = metric_batch(run_id, 0, 1, 10).size();
    const std::size_t header = metric_batch(run_id, 0, 16, 10).size() - 16 * (one - 1);
    return static_cast<int>((http::kBodyLimit - header) / (one - 1));
}

void send_all(int fd, const char* data, std::size_t size) {
    for (std::size_t sent = 0; sent < size;) {
        const auto n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) return;  // the server closed it: nothing more to send
        sent += static_cast<std::size_t>(n);
    }
}

// A client of its own user sending one small batch every 100 ms until `stop`; its slowest answer
// and how many answers were not 200.
struct Prober {
    Prober(unsigned short port, std::string token, std::string run_id)
        : client(port, std::move(token)), body(metric_batch(run_id, 0, 1, 1)) {}

    void run(const std::atomic<bool>& stop) {
        for (int round = 0; round < kMaxRounds && !stop.load(); ++round) {
            const auto start = Clock::now();
            if (client.request("POST", "/api/v1/ingest", body, "application/msgpack") != 200) ++failed;
            slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - start).count());
            ++answered;
            std::this_thread::sleep_for(100ms);
        }
    }

    Client client;
    std::string body;
    double slowest = 0;
    int answered = 0;
    int failed = 0;
};

void report_prober(benchmark::State& state, const Prober& prober) {
    state.counters["probe slowest s"] = prober.slowest;
    state.counters["probes"] = prober.answered;
    state.counters["probes not 200"] = prober.failed;
}

void BM_StrangersHeadsAgainstARealClient(benchmark::State& state) {
    constexpr int kStrangers = 40;
    const auto dir = fresh_dir("vondrik-ingest-strangers");
    {
        MetricServer server(open_sqlite(dir));
        server.add_run("probe-run");
        for (auto _ : state) {
            std::atomic<bool> stop{false};
            std::atomic<int> refused{0};
            std::atomic<int> other{0};
            std::vector<std::thread> strangers;
            for (int s = 0; s < kStrangers; ++s) {
                strangers.emplace_back([&] {
                    const std::string head =
                        "POST /api/v1/ingest HTTP/1.1\r\nhost: bench\r\ncontent-length: 2097152\r\n\r\n";
                    for (int round = 0; round < kMaxRounds && !stop.load(); ++round) {
                        const int fd = connect_loopback(server.port());
                        timeval tv{1, 0};
                        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                        send_all(fd, head.data(), head.size());
                        char answer[512];
                        const auto n = ::recv(fd, answer, sizeof answer - 1, 0);
                        if (n > 12 && std::strncmp(answer, "HTTP/1.1 401", 12) == 0) {
                            ++refused;
                        } else {
                            ++other;
                            std::this_thread::sleep_for(100ms);  // an unanswered head: hold it a while
                        }
                        ::close(fd);
                    }
                });
            }
            Prober prober(server.port(), kToken, "probe-run");
            const auto start = Clock::now();
            std::thread probe([&] { prober.run(stop); });
            std::this_thread::sleep_for(10s);
            stop = true;
            probe.join();
            for (auto& t : strangers) t.join();
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
            report_prober(state, prober);
            state.counters["strangers refused"] = refused.load();
            state.counters["strangers not refused"] = other.load();
            std::printf("strangers: real client's slowest answer %.3f s over %d (%d not 200); %d heads refused, %d not\n",
                        prober.slowest, prober.answered, prober.failed, refused.load(), other.load());
        }
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StrangersHeadsAgainstARealClient)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

// Accounts anyone may register, each keeping two heads that declare a 2 MiB body, ask for
// "100 Continue" and send no byte of it (a head the server closes is sent again on a new
// connection), while another user sends a 10-point batch every 100 ms for 20 s. Reported: that user's
// first and slowest answers (target: 200 within a second, first try) and how many heads were told
// to go on.
void BM_BodilessHeadsOfManyAccounts(benchmark::State& state) {
    constexpr int kAccounts = 40;
    constexpr int kHeadsEach = 2;
    const auto dir = fresh_dir("vondrik-ingest-bodiless");
    {
        MetricServer server(open_sqlite(dir));
        server.add_run("probe-run");
        for (int a = 0; a < kAccounts; ++a)
            server.add_user("holder" + std::to_string(a), "tok-holder" + std::to_string(a));
        for (auto _ : state) {
            std::atomic<bool> stop{false};
            std::atomic<int> continued{0};
            std::atomic<int> reopened{0};
            std::vector<std::thread> heads;
            for (int h = 0; h < kAccounts * kHeadsEach; ++h) {
                heads.emplace_back([&, h] {
                    const std::string head =
                        "POST /api/v1/ingest HTTP/1.1\r\nhost: bench\r\nauthorization: Bearer tok-holder" +
                        std::to_string(h / kHeadsEach) + "\r\ncontent-length: 2097152\r\nexpect: 100-continue\r\n\r\n";
                    for (int round = 0; round < kMaxRounds && !stop.load(); ++round) {
                        const int fd = connect_loopback(server.port());
                        timeval tv{0, 200'000};
                        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                        send_all(fd, head.data(), head.size());
                        char answer[512];
                        while (!stop.load()) {
                            const auto n = ::recv(fd, answer, sizeof answer, 0);
                            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;  // closed
                            if (n > 12 && std::strncmp(answer, "HTTP/1.1 100", 12) == 0) ++continued;
                        }
                        ::close(fd);
                        if (!stop.load()) ++reopened;
                    }
                });
            }
            std::this_thread::sleep_for(2s);  // the heads are in
            // A batch every 100 ms for 20 s; after a refusal the server closes the connection, so
            // the next goes on a new one.
            const std::string body = metric_batch("probe-run", 0, 1, 10);
            auto client = std::make_unique<Client>(server.port());
            std::vector<std::pair<int, double>> answers;  // status (0: connection lost), seconds
            const auto start = Clock::now();
            for (int round = 0; round < kMaxRounds && Clock::now() - start < 20s; ++round) {
                const auto sent = Clock::now();
                int status = 0;
                try {
                    status = client->request("POST", "/api/v1/ingest", body, "application/msgpack");
                } catch (const std::exception&) {
                }
                answers.emplace_back(status, std::chrono::duration<double>(Clock::now() - sent).count());
                if (status != 200) client = std::make_unique<Client>(server.port());
                std::this_thread::sleep_for(100ms);
            }
            stop = true;
            for (auto& t : heads) t.join();
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
            double slowest = 0;
            int failed = 0;
            for (const auto& [status, seconds] : answers) {
                slowest = std::max(slowest, seconds);
                if (status != 200) ++failed;
            }
            state.counters["first answer s"] = answers.front().second;
            state.counters["first status"] = answers.front().first;
            state.counters["probe slowest s"] = slowest;
            state.counters["probes"] = static_cast<double>(answers.size());
            state.counters["probes not 200"] = failed;
            state.counters["heads continued"] = continued.load();
            std::printf("bodiless heads of %d accounts: first answer %d in %.3f s; slowest %.3f s over %zu (%d not 200); "
                        "%d heads told 100 Continue, %d closed by the server\n",
                        kAccounts, answers.front().first, answers.front().second, slowest, answers.size(), failed,
                        continued.load(), reopened.load());
        }
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BodilessHeadsOfManyAccounts)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

void BM_SlowUploadsAndAFloodAgainstAThirdUser(benchmark::State& state) {
    constexpr int kSlow = 20;
    constexpr int kFlood = 256;
    constexpr std::size_t kTrickle = 4096;  // bytes a second
    const auto dir = fresh_dir("vondrik-ingest-flood");
    {
        MetricServer server(open_sqlite(dir));
        const auto slow_user = server.add_user("slow", "tok-slow");
        const auto flood_user = server.add_user("flood", "tok-flood");
        server.add_run("slow-run", slow_user);
        server.add_run("flood-run", flood_user);
        server.add_run("probe-run");
        const int steps = steps_for_limit("flood-run");
        std::vector<std::string> bodies;
        for (int b = 0; b < 4; ++b) bodies.push_back(metric_batch("flood-run", std::int64_t{b} * steps, steps, 10));
        const std::string slow_body = metric_batch("slow-run", 0, steps_for_limit("slow-run"), 10);

        for (auto _ : state) {
            reset_peak();
            std::atomic<bool> stop{false};
            std::atomic<std::int64_t> flooded{0};
            std::atomic<int> flood_failed{0};
            std::vector<std::thread> threads;
            for (int u = 0; u < kSlow; ++u) {
                threads.emplace_back([&] {
                    const int fd = connect_loopback(server.port());
                    const std::string head = "POST /api/v1/ingest HTTP/1.1\r\nhost: bench\r\nauthorization: Bearer tok-slow\r\n"
                                             "content-length: " + std::to_string(slow_body.size()) + "\r\n\r\n";
                    send_all(fd, head.data(), head.size());
                    for (std::size_t sent = 0; sent < slow_body.size() && !stop.load(); sent += kTrickle) {
                        send_all(fd, slow_body.data() + sent, std::min(kTrickle, slow_body.size() - sent));
                        for (int tick = 0; tick < 10 && !stop.load(); ++tick) std::this_thread::sleep_for(100ms);
                    }
                    ::close(fd);
                });
            }
            std::this_thread::sleep_for(1s);  // the uploads are under way
            for (int c = 0; c < kFlood; ++c) {
                threads.emplace_back([&, c] {
                    auto client = std::make_unique<Client>(server.port(), "tok-flood");
                    for (int round = 0; round < kMaxRounds && !stop.load(); ++round) {
                        const auto& body = bodies[static_cast<std::size_t>(c + round) % bodies.size()];
                        if (client->request("POST", "/api/v1/ingest", body, "application/msgpack") == 200) {
                            ++flooded;
                        } else {
                            // Waited a minute for room: sent again on a new connection.
                            ++flood_failed;
                            client = std::make_unique<Client>(server.port(), "tok-flood");
                        }
                    }
                });
            }
            std::this_thread::sleep_for(2s);  // the flood fills its share
            Prober prober(server.port(), kToken, "probe-run");
            const auto start = Clock::now();
            std::thread probe([&] { prober.run(stop); });
            std::this_thread::sleep_for(25s);
            stop = true;
            probe.join();
            for (auto& t : threads) t.join();
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
            const double peak = mib(status_bytes("VmHWM"));
            report_prober(state, prober);
            state.counters["peak RSS MiB"] = peak;
            state.counters["flood batches"] = static_cast<double>(flooded.load());
            std::printf("slow uploads and flood: third user's slowest answer %.3f s over %d (%d not 200); "
                        "peak resident size %.0f MiB (target under 1024); %lld flood batches accepted, %d answered 503 after waiting a minute\n",
                        prober.slowest, prober.answered, prober.failed, peak, static_cast<long long>(flooded.load()),
                        flood_failed.load());
        }
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SlowUploadsAndAFloodAgainstAThirdUser)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

void BM_HistogramHeavyBatches(benchmark::State& state) {
    constexpr int kClients = 64;
    constexpr int kBuckets = 1000;
    const auto dir = fresh_dir("vondrik-ingest-histograms");
    std::int64_t acknowledged = 0;
    int envelopes = 0;
    double peak = 0;
    double ratio = 0;
    std::uint64_t most_anon = 0;
    std::uint64_t most_file = 0;
    {
        MetricServer server(open_sqlite(dir));
        const std::size_t one = histogram_body("hist-run-00", 2, kBuckets).bytes.size() -
                                histogram_body("hist-run-00", 1, kBuckets).bytes.size();
        envelopes = static_cast<int>((http::kBodyLimit - 16) / one);
        std::vector<StepBody> bodies;
        for (int c = 0; c < kClients; ++c) {
            char run[16];
            std::snprintf(run, sizeof run, "hist-run-%02d", c);
            server.add_run(run);
            bodies.push_back(histogram_body(run, envelopes, kBuckets));
        }
        ratio = static_cast<double>(*count_envelope_batch(bodies[0].bytes)) /
                static_cast<double>(bodies[0].bytes.size());
        for (auto _ : state) {
            reset_peak();
            std::atomic<bool> stop{false};
            std::atomic<std::int64_t> accepted{0};
            std::atomic<int> failed{0};
            const auto start = Clock::now();
            std::vector<std::thread> clients;
            for (int c = 0; c < kClients; ++c) {
                clients.emplace_back([&, c] {
                    Client client(server.port());
                    auto& body = bodies[static_cast<std::size_t>(c)];
                    for (int round = 0; round < kMaxRounds && !stop.load(); ++round) {
                        body.set_steps(std::int64_t{round} * envelopes);
                        if (client.request("POST", "/api/v1/ingest", body.bytes, "application/msgpack") == 200) {
                            ++accepted;
                        } else {
                            ++failed;
                        }
                    }
                });
            }
            // Looks at the process now and then until the time is up; the clients never wait on it.
            while (Clock::now() - start < 30s) {
                most_anon = std::max(most_anon, status_bytes("RssAnon"));
                most_file = std::max(most_file, status_bytes("RssFile"));
                std::this_thread::sleep_for(50ms);
            }
            stop = true;
            for (auto& t : clients) t.join();
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
            peak = mib(status_bytes("VmHWM"));
            acknowledged += accepted.load();
            state.counters["refused batches"] = failed.load();
        }
    }  // the server stores what is queued before it goes
    const std::int64_t stored = count_rows(dir, "histograms");
    std::filesystem::remove_all(dir);
    state.counters["peak RSS MiB"] = peak;
    state.counters["heap MiB"] = mib(most_anon);
    state.counters["mapped files MiB"] = mib(most_file);
    state.counters["decoded/wire"] = ratio;
    state.counters["acknowledged batches"] = static_cast<double>(acknowledged);
    state.counters["unstored envelopes"] = static_cast<double>(acknowledged * envelopes - stored);
    std::printf("histograms (%.1fx decoded): peak resident size %.0f MiB (target under 1024; heap at most %.0f, "
                "mapped files %.0f); %lld batches acknowledged, %lld of %lld envelopes stored\n",
                ratio, peak, mib(most_anon), mib(most_file), static_cast<long long>(acknowledged),
                static_cast<long long>(stored),
                static_cast<long long>(acknowledged * envelopes));
}
BENCHMARK(BM_HistogramHeavyBatches)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace
