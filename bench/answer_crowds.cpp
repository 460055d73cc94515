// One person's crowd of clients that never read their answers, beside another user, against the
// real server binary (VONDRIK_BENCH_SERVER to measure another build): a user's run "wide" of
// 2,000 series of 50 steps is read whole (about 7 MB of JSON an answer, each its own query, never
// from the cache) on connections that take in little and never read, four threads each opening
// ten more every two seconds (at most 150 each), three requests pipelined on each. Meanwhile
// another user queries all 5,000 points of his own run on eight threads, every 200 ms each, for
// 60 s (VONDRIK_BENCH_SECONDS to change it).
//
// The crowd is one user's 128 share links of "wide" (no token at all), or 128 registered
// accounts reading it through one link with their own tokens. Reported: how many of the other
// user's queries were answered 200 (target 9 in 10), and the server's peak resident size and
// peak heap (RssAnon).
//
// A steady reader beside a crowd: 128 registered accounts each keep one connection asking for
// a run of their own (about 9.8 MB of JSON) and never reading, asking again whenever the server ends it (or
// answers 503), while another user downloads his own run "big" (about 41.5 MiB of JSON) eight
// times in turn, reading at about 2 MB/s (asking again 5 s after a 503), and queries his run
// "own" 200 times meanwhile, one query every 0.8 s. Reported: downloads completed (target 8), the
// 503s met before one began, queries answered 200 (target all 200), and the server's peak heap.
//
// One account's 56 steady readers of such 9.8 MB answers, each at 512 KiB/s, beside the other
// user's eight downloads of "big": downloads completed (target 8).

#include "bench/process_memory.hpp"
#include "bench/server_process.hpp"
#include "core/storage/storage.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace vondrik;
using namespace vondrik::bench;
using Clock = std::chrono::steady_clock;

constexpr int kLinks = 128;
constexpr int kSeries = 2'000;
constexpr int kSteps = 50;
constexpr int kPipelined = 3;

unsigned post(HttpClient& client, const std::string& target, const std::string& token, const std::string& json) {
    std::string head = "POST " + target + " HTTP/1.1\r\nhost: bench\r\ncontent-type: application/json\r\n";
    if (!token.empty()) head += "authorization: Bearer " + token + "\r\n";
    head += "content-length: " + std::to_string(json.size()) + "\r\n\r\n";
    return client.exchange(head, json);
}

std::string member(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\":\"";
    const auto at = json.find(key);
    if (at == std::string::npos) throw std::runtime_error("no " + name + " in " + json);
    const auto from = at + key.size();
    return json.substr(from, json.find('"', from) - from);
}

// accounts: the crowd is 128 accounts; else one user's 128 share links.
void crowd_beside_another_user(benchmark::State& state, bool accounts) {
    const char* seconds = std::getenv("VONDRIK_BENCH_SECONDS");
    const auto duration = std::chrono::seconds(seconds ? std::atoi(seconds) : 60);
    const auto dir = fresh_dir("vondrik-answer-crowds");
    std::atomic<int> answered{0}, asked{0}, connections{0};
    double peak_rss = 0, peak_heap = 0;
    {
        ServerProcess server(dir);
        const std::string sharer = server.user_token("sharer");
        server.add_run(sharer, "wide");
        const std::string victim = server.user_token("victim");
        {
            // A project of his own: "bench" is the sharer's.
            HttpClient client(server.port());
            if (post(client, "/api/v1/runs", victim, R"({"project":"own","run_id":"own"})") != 201)
                throw std::runtime_error("run refused");
        }
        {
            auto storage = new_sqlite_storage(server.database().string());
            if (!storage) throw std::runtime_error(storage.error().display());
            std::vector<MetricRow> rows;
            for (int s = 0; s < kSeries; ++s)
                for (int i = 0; i < kSteps; ++i)
                    rows.push_back(MetricRow{"wide", i, 1.7e9 + i, "m" + std::to_string(s), "", 1.0 / (1 + i + s)});
            for (int i = 0; i < 5'000; ++i) rows.push_back(MetricRow{"own", i, 1.7e9 + i, "loss", "", 2.0 / (1 + i)});
            if (!(*storage)->insert_metrics(rows)) throw std::runtime_error("insert_metrics failed");
        }
        std::vector<std::string> links, tokens;
        {
            HttpClient client(server.port());
            for (int l = 0; l < (accounts ? 1 : kLinks); ++l) {
                if (post(client, "/api/v1/share", sharer, R"({"resource_type":"run","resource_id":"wide"})") != 201)
                    throw std::runtime_error("share refused");
                links.push_back(member(client.body(), "token"));
            }
        }
        if (accounts)
            for (int a = 0; a < kLinks; ++a) tokens.push_back(server.user_token("reader" + std::to_string(a)));
        {
            HttpClient probe(server.port());
            const unsigned status = probe.exchange("GET /api/v1/metrics?run_id=wide&max_points=50&token=" + links[0] +
                                                   " HTTP/1.1\r\nhost: bench\r\n\r\n");
            std::printf("one answer of the crowd: %u, %.1f MB\n", status, static_cast<double>(probe.body().size()) / 1e6);
        }

        for (auto _ : state) {
            const auto start = Clock::now();
            const auto until = start + duration;
            std::atomic<bool> done{false};
            AnonPeak heap(std::chrono::milliseconds(50), server.pid());
            std::vector<std::thread> crowd;
            for (int t = 0; t < 4; ++t) {
                crowd.emplace_back([&, t] {
                    std::vector<int> sockets;
                    int made = 0;
                    while (!done && Clock::now() < until && sockets.size() < 150) {
                        for (int c = 0; c < 10; ++c) {
                            std::string pipelined;
                            for (int i = 0; i < kPipelined; ++i) {
                                const int n = 4 * (made++) + t;
                                pipelined += "GET /api/v1/metrics?run_id=wide&max_points=" + std::to_string(50 + n) +
                                             "&token=" + links[accounts ? 0 : n % kLinks] +
                                             " HTTP/1.1\r\nhost: bench\r\n";
                                if (accounts) pipelined += "authorization: Bearer " + tokens[n % kLinks] + "\r\n";
                                pipelined += "\r\n";
                            }
                            const int fd = connect_slow_reader(server.port());
                            if (fd < 0) continue;
                            (void)::send(fd, pipelined.data(), pipelined.size(), MSG_NOSIGNAL);
                            sockets.push_back(fd);
                        }
                        std::this_thread::sleep_for(std::chrono::seconds(2));
                    }
                    connections += static_cast<int>(sockets.size());
                    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    for (int fd : sockets) ::close(fd);
                });
            }
            std::vector<std::thread> askers;
            for (int t = 0; t < 8; ++t) {
                askers.emplace_back([&, t] {
                    std::unique_ptr<HttpClient> client;
                    for (int i = 0; Clock::now() < until; ++i) {
                        ++asked;
                        try {
                            if (!client) {
                                client = std::make_unique<HttpClient>(server.port());
                                client->discard_bodies();
                            }
                            const std::string target = "/api/v1/metrics?run_id=own&key=loss&max_points=" +
                                                       std::to_string(50'000 + 8 * i + t);
                            if (client->exchange("GET " + target + " HTTP/1.1\r\nhost: bench\r\nauthorization: Bearer " +
                                                 victim + "\r\n\r\n") == 200)
                                ++answered;
                        } catch (const std::runtime_error&) {
                            client.reset();  // closed: the next query on a new connection
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    }
                });
            }
            for (auto& a : askers) a.join();
            peak_rss = static_cast<double>(status_bytes(server.pid(), "VmHWM")) / (1 << 20);
            peak_heap = heap.stop();
            done = true;
            for (auto& c : crowd) c.join();
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        }
    }
    std::filesystem::remove_all(dir);
    state.counters["answered"] = answered.load();
    state.counters["asked"] = asked.load();
    state.counters["peak RSS MiB"] = peak_rss;
    state.counters["peak heap MiB"] = peak_heap;
    std::printf("%s beside another user: %d of %d of his queries answered 200 (target 9 in 10); %d unread "
                "connections; server peak resident %.0f MiB, peak heap %.0f MiB\n",
                accounts ? "128 accounts" : "one user's 128 share links", answered.load(), asked.load(),
                connections.load(), peak_rss, peak_heap);
}

// Series and steps of each crowd account's run (an answer of about 9.8 MB, built quickly: few
// series of many points), and of the steady reader's run "big" (one download about 41.5 MiB).
constexpr int kCrowdSeries = 4;
constexpr int kCrowdSteps = 30'000;
constexpr int kBigSeries = 10;
constexpr int kBigSteps = 52'500;

// One download of `target`, read at about `rate` bytes a second; whether it came whole. Given
// `stop`, it gives up once that is set.
bool paced_download(unsigned short port, const std::string& target, const std::string& token, double rate,
                    std::size_t& bytes, const std::atomic<bool>* stop = nullptr) {
    const int fd = connect_loopback(port);
    const std::string request = "GET " + target + " HTTP/1.1\r\nhost: bench\r\nauthorization: Bearer " + token +
                                "\r\nconnection: close\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string head;
    std::vector<char> chunk(64 * 1024);
    std::size_t body = 0;
    const auto start = Clock::now();
    while (true) {
        if (stop && stop->load()) break;
        const auto n = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (n <= 0) break;
        if (head.find("\r\n\r\n") == std::string::npos) {
            head.append(chunk.data(), static_cast<std::size_t>(n));
            const auto end = head.find("\r\n\r\n");
            if (end != std::string::npos) body = head.size() - end - 4;
        } else {
            body += static_cast<std::size_t>(n);
        }
        // Keeps to the rate: no faster than `rate` since the start.
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(static_cast<double>(body) / rate)));
    }
    ::close(fd);
    bytes = body;
    std::size_t length = 0;
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = head.find("content-length: ");
    if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
    return head.starts_with("http/1.1 200") && length > 0 && body == length;
}

// The victim's download of `target` at about 2 MB/s. One refused (503, nothing sent) is asked
// again 5 s later, as Retry-After says, at most six times; one cut after it began is not. Adds to
// `completed`, `refusals` and the largest `download_bytes`, and notes each attempt in `seen`.
void download_with_retries(unsigned short port, const std::string& target, const std::string& token, int& completed,
                           int& refusals, std::size_t& download_bytes, std::string& seen) {
    for (int attempt = 0; attempt < 7; ++attempt) {
        std::size_t bytes = 0;
        const auto began = Clock::now();
        const bool whole = paced_download(port, target, token, 2e6, bytes);
        completed += whole ? 1 : 0;
        download_bytes = std::max(download_bytes, bytes);
        char one[64];
        std::snprintf(one, sizeof one, " %s %.1f MB in %.1f s;", whole ? "whole" : bytes > 0 ? "CUT" : "refused",
                      static_cast<double>(bytes) / 1e6, std::chrono::duration<double>(Clock::now() - began).count());
        seen += one;
        if (whole || bytes > 0) return;
        ++refusals;
        std::this_thread::sleep_for(std::chrono::seconds(5));
    }
}

void BM_SteadyReaderBesideAccounts(benchmark::State& state) {
    constexpr int kDownloads = 8;
    constexpr int kQueries = 200;
    const auto dir = fresh_dir("vondrik-answer-crowds");
    int completed = 0, answered = 0, asked = 0, refusals = 0;
    std::atomic<int> crowd_asks{0};
    double peak_heap = 0;
    std::size_t download_bytes = 0;
    {
        ServerProcess server(dir);
        const std::string victim = server.user_token("victim");
        for (const char* run : {"own", "big"}) {
            HttpClient client(server.port());
            if (post(client, "/api/v1/runs", victim, std::string(R"({"project":"own","run_id":")") + run + "\"}") != 201)
                throw std::runtime_error("run refused");
        }
        {
            auto storage = new_sqlite_storage(server.database().string());
            if (!storage) throw std::runtime_error(storage.error().display());
            std::vector<MetricRow> rows;
            for (int i = 0; i < 5'000; ++i) rows.push_back(MetricRow{"own", i, 1.7e9 + i, "loss", "", 2.0 / (1 + i)});
            if (!(*storage)->insert_metrics(rows)) throw std::runtime_error("insert_metrics failed");
            rows.clear();
            for (int s = 0; s < kBigSeries; ++s)
                for (int i = 0; i < kBigSteps; ++i)
                    rows.push_back(MetricRow{"big", i, 1.7e9 + i, "series" + std::to_string(s), "", 3.0 / (1 + i + s)});
            if (!(*storage)->insert_metrics(rows)) throw std::runtime_error("insert_metrics failed");
        }
        // Each account reads a run of its own: each is its own client.
        std::vector<std::string> tokens;
        {
            auto storage = new_sqlite_storage(server.database().string());
            if (!storage) throw std::runtime_error(storage.error().display());
            for (int a = 0; a < kLinks; ++a) {
                tokens.push_back(server.user_token("reader" + std::to_string(a)));
                const std::string run = "crowd-" + std::to_string(a);
                HttpClient client(server.port());
                if (post(client, "/api/v1/runs", tokens.back(), R"({"project":")" + run + R"(","run_id":")" + run + "\"}") != 201)
                    throw std::runtime_error("run refused");
                std::vector<MetricRow> rows;
                for (int s = 0; s < kCrowdSeries; ++s)
                    for (int i = 0; i < kCrowdSteps; ++i)
                        rows.push_back(MetricRow{run, i, 1.7e9 + i, "c" + std::to_string(s), "", 1.0 / (1 + i + s)});
                if (!(*storage)->insert_metrics(rows)) throw std::runtime_error("insert_metrics failed");
            }
        }
        const std::string big_target = "/api/v1/metrics?run_id=big&max_points=" + std::to_string(kBigSteps);

        for (auto _ : state) {
            const auto start = Clock::now();
            std::atomic<bool> done{false};
            AnonPeak heap(std::chrono::milliseconds(50), server.pid());
            // Each account: one connection that never reads, asked again once ended or refused.
            std::vector<std::thread> crowd;
            for (int t = 0; t < 4; ++t) {
                crowd.emplace_back([&, t] {
                    struct Asker {
                        std::string token;
                        std::string run;
                        int fd = -1;
                        Clock::time_point again;
                    };
                    std::vector<Asker> askers;
                    for (int a = t; a < kLinks; a += 4)
                        askers.push_back(Asker{tokens[static_cast<std::size_t>(a)], "crowd-" + std::to_string(a)});
                    int n = t;
                    for (int round = 0; round < 1'000'000 && !done; ++round) {
                        for (auto& asker : askers) {
                            if (asker.fd >= 0) {
                                char peek[12];
                                const auto got = ::recv(asker.fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
                                const bool open = got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
                                const bool refused = got >= 12 && std::string_view(peek, 12) == "HTTP/1.1 503";
                                if (open && !refused) continue;
                                ::close(asker.fd);
                                asker.fd = -1;
                                asker.again = Clock::now() + (refused ? std::chrono::milliseconds(200) : Clock::duration{});
                            }
                            if (Clock::now() < asker.again) continue;
                            asker.fd = connect_slow_reader(server.port());
                            if (asker.fd < 0) continue;
                            n += 4;
                            const std::string ask = "GET /api/v1/metrics?run_id=" + asker.run + "&max_points=" +
                                                    std::to_string(kCrowdSteps + n) +
                                                    " HTTP/1.1\r\nhost: bench\r\nauthorization: Bearer " +
                                                    asker.token + "\r\n\r\n";
                            (void)::send(asker.fd, ask.data(), ask.size(), MSG_NOSIGNAL);
                            ++crowd_asks;
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    }
                    for (auto& asker : askers)
                        if (asker.fd >= 0) ::close(asker.fd);
                });
            }
            std::this_thread::sleep_for(std::chrono::seconds(10));  // the crowd holds the bound, unread
            std::thread queries([&] {
                std::unique_ptr<HttpClient> client;
                const auto first = Clock::now();
                for (int i = 0; i < kQueries; ++i) {
                    std::this_thread::sleep_until(first + i * std::chrono::milliseconds(800));
                    ++asked;
                    try {
                        if (!client) {
                            client = std::make_unique<HttpClient>(server.port());
                            client->discard_bodies();
                        }
                        if (client->exchange("GET /api/v1/metrics?run_id=own&key=loss&max_points=" +
                                             std::to_string(50'000 + i) + " HTTP/1.1\r\nhost: bench\r\nauthorization: Bearer " +
                                             victim + "\r\n\r\n") == 200)
                            ++answered;
                    } catch (const std::runtime_error&) {
                        client.reset();
                    }
                }
            });
            std::string seen;
            for (int d = 0; d < kDownloads; ++d)
                download_with_retries(server.port(), big_target, victim, completed, refusals, download_bytes, seen);
            queries.join();
            peak_heap = heap.stop();
            done = true;
            for (auto& c : crowd) c.join();
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
            std::printf("downloads:%s\n", seen.c_str());
        }
    }
    std::filesystem::remove_all(dir);
    state.counters["downloads completed"] = completed;
    state.counters["downloads refused"] = refusals;
    state.counters["queries answered"] = answered;
    state.counters["peak heap MiB"] = peak_heap;
    std::printf("128 accounts asking past the bound beside a steady reader: %d of %d downloads of %.1f MiB completed "
                "(target %d), %d asks refused with 503 before one began; %d of %d of his queries answered 200; the crowd "
                "asked %d times; server peak heap %.0f MiB\n",
                completed, kDownloads, static_cast<double>(download_bytes) / (1 << 20), kDownloads, refusals, answered,
                asked, crowd_asks.load(), peak_heap);
}
BENCHMARK(BM_SteadyReaderBesideAccounts)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

// One account's steady readers beside another user's downloads: account "reader" keeps 56
// connections each reading a run of its own (about 9.8 MB of JSON an answer, each its own query)
// at 512 or 64 KiB/s (the first argument), asking again once an answer is whole (or 1 s after a
// 503), while user "victim" downloads his run "big" (about 41.5 MiB) eight times, one or two at a
// time (the second argument), each at about 2 MB/s, asking again 5 s after a 503 (at most six
// times). Reported: downloads completed (target 8) and the 503s met before one began.
void BM_OneAccountsSteadyReadersBesideDownloads(benchmark::State& state) {
    constexpr int kDownloads = 8;
    constexpr int kReaders = 56;
    const double read_rate = 1024.0 * static_cast<double>(state.range(0));
    const int at_once = static_cast<int>(state.range(1));
    const auto dir = fresh_dir("vondrik-answer-crowds");
    int completed = 0, refusals = 0;
    std::atomic<int> reads_whole{0}, reads_refused{0};
    std::size_t download_bytes = 0;
    {
        ServerProcess server(dir);
        const std::string victim = server.user_token("victim");
        const std::string reader = server.user_token("reader");
        for (const auto& [token, run] : {std::pair{victim, "big"}, std::pair{reader, "mine"}}) {
            HttpClient client(server.port());
            if (post(client, "/api/v1/runs", token, std::string(R"({"project":")") + run + R"(","run_id":")" + run + "\"}") != 201)
                throw std::runtime_error("run refused");
        }
        {
            auto storage = new_sqlite_storage(server.database().string());
            if (!storage) throw std::runtime_error(storage.error().display());
            std::vector<MetricRow> rows;
            for (int s = 0; s < kBigSeries; ++s)
                for (int i = 0; i < kBigSteps; ++i)
                    rows.push_back(MetricRow{"big", i, 1.7e9 + i, "series" + std::to_string(s), "", 3.0 / (1 + i + s)});
            for (int s = 0; s < kCrowdSeries; ++s)
                for (int i = 0; i < kCrowdSteps; ++i)
                    rows.push_back(MetricRow{"mine", i, 1.7e9 + i, "c" + std::to_string(s), "", 1.0 / (1 + i + s)});
            if (!(*storage)->insert_metrics(rows)) throw std::runtime_error("insert_metrics failed");
        }
        const std::string big_target = "/api/v1/metrics?run_id=big&max_points=" + std::to_string(kBigSteps);

        for (auto _ : state) {
            const auto start = Clock::now();
            std::atomic<bool> done{false};
            std::atomic<int> next{0};
            std::vector<std::thread> readers;
            for (int r = 0; r < kReaders; ++r) {
                readers.emplace_back([&] {
                    for (int round = 0; round < 10'000 && !done; ++round) {
                        std::size_t bytes = 0;
                        const std::string target =
                            "/api/v1/metrics?run_id=mine&max_points=" + std::to_string(kCrowdSteps + ++next);
                        if (paced_download(server.port(), target, reader, read_rate, bytes, &done)) {
                            ++reads_whole;
                        } else if (bytes == 0) {
                            ++reads_refused;
                            std::this_thread::sleep_for(std::chrono::seconds(1));
                        }
                    }
                });
            }
            std::this_thread::sleep_for(std::chrono::seconds(10));  // the readers fill the bound
            std::string seen;
            for (int d = 0; d < kDownloads; d += at_once) {
                struct One {
                    int completed = 0, refusals = 0;
                    std::size_t bytes = 0;
                    std::string seen;
                };
                std::vector<One> ones(static_cast<std::size_t>(at_once));
                std::vector<std::thread> together;
                for (auto& one : ones)
                    together.emplace_back([&, &one = one] {
                        download_with_retries(server.port(), big_target, victim, one.completed, one.refusals, one.bytes,
                                              one.seen);
                    });
                for (auto& t : together) t.join();
                for (const auto& one : ones) {
                    completed += one.completed;
                    refusals += one.refusals;
                    download_bytes = std::max(download_bytes, one.bytes);
                    seen += one.seen;
                }
            }
            done = true;
            for (auto& r : readers) r.join();
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
            std::printf("downloads:%s\n", seen.c_str());
        }
    }
    std::filesystem::remove_all(dir);
    state.counters["downloads completed"] = completed;
    state.counters["downloads refused"] = refusals;
    std::printf("one account's %d steady readers at %.0f KiB/s beside downloads: %d of %d downloads of %.1f MiB completed (target %d), "
                "%d asks refused with 503 before one began; the readers read %d answers whole and met %d refusals\n",
                kReaders, read_rate / 1024, completed, kDownloads, static_cast<double>(download_bytes) / (1 << 20), kDownloads, refusals,
                reads_whole.load(), reads_refused.load());
}
BENCHMARK(BM_OneAccountsSteadyReadersBesideDownloads)
    ->ArgNames({"read_kib", "at_once"})
    ->Args({512, 1})
    ->Args({64, 2})
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

void BM_ShareLinksOfOneUserBesideAnotherUser(benchmark::State& state) { crowd_beside_another_user(state, false); }
BENCHMARK(BM_ShareLinksOfOneUserBesideAnotherUser)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

void BM_AccountsBesideAnotherUser(benchmark::State& state) { crowd_beside_another_user(state, true); }
BENCHMARK(BM_AccountsBesideAnotherUser)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace
