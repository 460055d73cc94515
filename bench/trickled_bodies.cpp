// Ingest bodies that trickle in, against the real server binary (bench/server_process.hpp; set
// VONDRIK_BENCH_SERVER to measure another build):
//
// - Trickled bodies: registered accounts keep connections that each declare a body and send one
//   byte of it every 4 s (a connection the server closes is opened again at once), while another
//   user sends a 10-point batch every 5 s. Two shapes: 4 accounts x 256 bodies of 64 KiB, and
//   130 accounts x 8 bodies of 2 MiB. Reported: the other user's slowest answer and how many were
//   not 200 within 5 s (target: every one 200 within 5 s). 60 s a shape (VONDRIK_BENCH_SECONDS).
// - Paced steps: 4 accounts x 240 bodies each declare 2 MiB and send one byte, 128 KiB 2 s later,
//   then 64 KiB every 4 s (above the pace rule), each re-opened when closed, for 180 s
//   (VONDRIK_BENCH_SECONDS), while another user sends a 10-point batch every 5 s. Reported: his
//   slowest answer (target under 5 s). Beside it, and first alone, an honest uploader sends a
//   256 KiB batch at 8 KB/s, again and again: what it was answered.
// - Stalled bodies: 16 accounts x 8 connections each declare a 2 MiB body and send one byte of it.
//   Reported: how much the server's heap address space (VmData) grew (target: under 32 MiB).
// - Strangers' bodies: 1,500 or 5,000 connections without a token each declare a 2 MiB body to
//   a route (login, whose bodies are small by nature, or run creation, which takes 2 MiB) and send
//   all of it but its last byte, for 10 s, while another user logs in and sends a 10-point batch
//   every second, from another address. Reported: the server's peak heap and stacks (RssAnon; target under 256 MiB),
//   the other user's slowest login and batch (target under 1 s), and RssAnon 10 s after the
//   strangers closed.

#include "bench/process_memory.hpp"
#include "bench/server_process.hpp"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace vondrik;
using namespace vondrik::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kMaxRounds = 100'000;  // a bound on every loop besides its time

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// Sends what it can of `data`; false when the server closed the connection.
bool send_some(int fd, const std::string& data) {
    for (std::size_t sent = 0; sent < data.size();) {
        const auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Whether the server answered (a 408, say) or closed the connection.
bool answered_or_closed(int fd) {
    char buffer[1024];
    const auto n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

std::string ingest_head(const std::string& token, std::size_t length) {
    return "POST /api/v1/ingest HTTP/1.1\r\nhost: bench\r\nauthorization: Bearer " + token +
           "\r\ncontent-type: application/msgpack\r\ncontent-length: " + std::to_string(length) + "\r\n\r\n";
}

// A 10-point batch (one step of 10 metrics) of `run_id`.
std::string ten_points(const std::string& run_id, int step) {
    auto str = [](std::string& out, const std::string& s) {
        out.push_back(static_cast<char>(0xA0 | s.size()));
        out.append(s);
    };
    std::string out = "\x91\x96";
    str(out, "metric");
    str(out, run_id);
    out += '\xCD';
    out.push_back(static_cast<char>((step >> 8) & 0xFF));
    out.push_back(static_cast<char>(step & 0xFF));
    out += '\xCB';
    out.append("\x40\x8F\x40\x00\x00\x00\x00\x00", 8);  // 1000.0
    str(out, "");
    out += '\x8A';
    for (int m = 0; m < 10; ++m) {
        str(out, "m" + std::to_string(m));
        out += '\xCB';
        out.append("\x3F\xE0\x00\x00\x00\x00\x00\x00", 8);  // 0.5
    }
    return out;
}

// Connections each holding an unfinished body: opened, sent their head and one byte, then a byte
// every `pace`; each one the server answers or closes is opened again.
class Trickle {
public:
    Trickle(unsigned short port, std::vector<std::string> tokens, int each, std::size_t length,
            std::chrono::milliseconds pace)
        : port_(port), pace_(pace) {
        for (const auto& token : tokens)
            for (int b = 0; b < each; ++b) bodies_.push_back(Body{-1, ingest_head(token, length)});
    }
    ~Trickle() { stop(); }

    // Opens every body, then keeps them going on `threads` threads.
    void start(int threads) {
        for (auto& body : bodies_) open(body);
        for (int t = 0; t < threads; ++t)
            workers_.emplace_back([this, t, threads] {
                for (int round = 0; round < kMaxRounds && !stopping_.load(); ++round) {
                    const auto next = Clock::now() + pace_;
                    for (std::size_t i = static_cast<std::size_t>(t); i < bodies_.size(); i += static_cast<std::size_t>(threads)) {
                        Body& body = bodies_[i];
                        if (answered_or_closed(body.fd) || !send_some(body.fd, std::string(1, '\x90'))) {
                            ::close(body.fd);
                            open(body);
                            ++reopened_;
                        }
                    }
                    // Bodies closed meanwhile are opened again within a tenth of the pace.
                    while (!stopping_.load() && Clock::now() < next) {
                        std::this_thread::sleep_for(pace_ / 10);
                        for (std::size_t i = static_cast<std::size_t>(t); i < bodies_.size(); i += static_cast<std::size_t>(threads)) {
                            Body& body = bodies_[i];
                            if (!answered_or_closed(body.fd)) continue;
                            ::close(body.fd);
                            open(body);
                            ++reopened_;
                        }
                    }
                }
            });
    }
    void stop() {
        stopping_ = true;
        for (auto& w : workers_) w.join();
        workers_.clear();
        for (auto& body : bodies_)
            if (body.fd >= 0) ::close(body.fd);
        bodies_.clear();
    }
    int reopened() const { return reopened_.load(); }
    std::size_t size() const { return bodies_.size(); }

private:
    struct Body {
        int fd = -1;
        std::string head;
    };
    // A connection refused is tried again on the next pass.
    void open(Body& body) {
        try {
            body.fd = connect_loopback(port_);
            send_some(body.fd, body.head + '\x90');
        } catch (const std::exception&) {
            body.fd = -1;
        }
    }

    unsigned short port_;
    std::chrono::milliseconds pace_;
    std::vector<Body> bodies_;
    std::vector<std::thread> workers_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> reopened_{0};
};

std::chrono::seconds bench_seconds() {
    const char* set = std::getenv("VONDRIK_BENCH_SECONDS");
    return std::chrono::seconds(set && *set ? std::atoi(set) : 60);
}

// The other user's batches: the slowest, how many were not 200 within 5 s, and each as
// " status/seconds" (status 0: connection lost); the first two also as counters.
struct BatchAnswers {
    double slowest = 0;
    int late = 0;
    std::string seen;
};

BatchAnswers sum_up(benchmark::State& state, const std::vector<std::pair<int, double>>& answers) {
    BatchAnswers sum;
    for (const auto& [status, seconds] : answers) {
        sum.slowest = std::max(sum.slowest, seconds);
        if (status != 200 || seconds > 5.0) ++sum.late;
        char one[32];
        std::snprintf(one, sizeof one, " %d/%.2f", status, seconds);
        sum.seen += one;
    }
    state.counters["slowest s"] = sum.slowest;
    state.counters["not 200 in 5 s"] = sum.late;
    return sum;
}

void BM_TrickledBodies(benchmark::State& state) {
    const int accounts = static_cast<int>(state.range(0));
    const int each = static_cast<int>(state.range(1));
    const auto length = static_cast<std::size_t>(state.range(2));
    raise_descriptor_limit();
    const auto dir = fresh_dir("vondrik-trickled-bodies");
    {
        ServerProcess server(dir);
        std::vector<std::string> tokens;
        for (int a = 0; a < accounts; ++a) tokens.push_back(server.user_token("trickler" + std::to_string(a)));
        const std::string probe = server.user_token("probe");
        server.add_run(probe, "probe-run");
        for (auto _ : state) {
            Trickle trickle(server.port(), tokens, each, length, 4s);
            trickle.start(8);
            std::this_thread::sleep_for(3s);  // the bodies are in
            std::vector<std::pair<int, double>> answers;  // status (0: connection lost), seconds
            const auto start = Clock::now();
            for (int round = 0; round < kMaxRounds && Clock::now() - start < bench_seconds(); ++round) {
                const auto sent = Clock::now();
                int status = 0;
                try {
                    HttpClient client(server.port());
                    status = static_cast<int>(client.exchange(
                        "POST /api/v1/ingest HTTP/1.1\r\nhost: bench\r\nauthorization: Bearer " + probe +
                        "\r\ncontent-type: application/msgpack\r\ncontent-length: " +
                        std::to_string(ten_points("probe-run", round).size()) + "\r\n\r\n" + ten_points("probe-run", round)));
                } catch (const std::exception&) {
                }
                const double took = std::chrono::duration<double>(Clock::now() - sent).count();
                answers.emplace_back(status, took);
                std::this_thread::sleep_until(sent + 5s);
            }
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
            const int reopened = trickle.reopened();
            trickle.stop();
            const auto [slowest, late, seen] = sum_up(state, answers);
            std::printf("%d accounts x %d bodies of %zu KiB, a byte every 4 s: other user's batches slowest %.2f s, "
                        "%d of %zu not 200 within 5 s; bodies re-opened %d\n  answers:%s\n",
                        accounts, each, length / 1024, slowest, late, answers.size(), reopened, seen.c_str());
        }
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TrickledBodies)
    ->Args({4, 256, 64 * 1024})
    ->Args({130, 8, 2 * 1024 * 1024})
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

// Bodies keeping a pace above the pace rule and then waiting for their later steps: each one sends
// its head and a byte, 128 KiB two seconds later, then 64 KiB every 4 s, and is opened again once
// the server answers or closes it.
class PacedSteps {
public:
    PacedSteps(unsigned short port, const std::vector<std::string>& tokens, int each, std::size_t length)
        : port_(port), length_(length) {
        for (const auto& token : tokens)
            for (int b = 0; b < each; ++b) bodies_.push_back(Body{ingest_head(token, length)});
    }
    ~PacedSteps() { stop(); }

    void start(int threads) {
        for (int t = 0; t < threads; ++t)
            workers_.emplace_back([this, t, threads] {
                for (int round = 0; round < kMaxRounds && !stopping_.load(); ++round) {
                    const auto now = Clock::now();
                    for (std::size_t i = static_cast<std::size_t>(t); i < bodies_.size(); i += static_cast<std::size_t>(threads))
                        pace(bodies_[i], now);
                    std::this_thread::sleep_for(100ms);
                }
            });
    }
    void stop() {
        stopping_ = true;
        for (auto& w : workers_) w.join();
        workers_.clear();
        for (auto& body : bodies_)
            if (body.fd >= 0) ::close(body.fd);
        bodies_.clear();
    }
    int reopened() const { return reopened_.load(); }

private:
    struct Body {
        std::string head;
        int fd = -1;
        Clock::time_point next;  // the next piece is owed then
        std::size_t promised = 0;  // bytes owed so far, sent or not
        std::size_t sent = 0;
    };
    void pace(Body& body, Clock::time_point now) {
        if (body.fd >= 0 && answered_or_closed(body.fd)) {
            ::close(body.fd);
            body.fd = -1;
            ++reopened_;
        }
        if (body.fd < 0) {
            try {
                body.fd = connect_loopback(port_);
            } catch (const std::exception&) {
                return;
            }
            send_some(body.fd, body.head + '\x90');
            body.promised = body.sent = 1;
            body.next = now + 2s;
            return;
        }
        if (now >= body.next && body.promised < length_) {
            body.promised = std::min(length_, body.promised + (body.promised == 1 ? 128 * 1024 : 64 * 1024));
            body.next = now + 4s;
        }
        while (body.sent < body.promised) {
            const std::string piece(std::min<std::size_t>(body.promised - body.sent, 64 * 1024), '\x90');
            const auto n = ::send(body.fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) break;  // the kernel holds what it can: the rest on a later pass
            body.sent += static_cast<std::size_t>(n);
        }
    }

    unsigned short port_;
    std::size_t length_;
    std::vector<Body> bodies_;
    std::vector<std::thread> workers_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> reopened_{0};
};

// A batch of about 256 KiB: `count` steps of 10 points of `run_id`.
std::string honest_batch(const std::string& run_id, int count) {
    std::string out = "\xDC";
    out.push_back(static_cast<char>((count >> 8) & 0xFF));
    out.push_back(static_cast<char>(count & 0xFF));
    for (int i = 0; i < count; ++i) out += ten_points(run_id, i).substr(1);
    return out;
}

// Sends `batch` at 8 KB/s (8 KiB a second) and reads the answer: its status line and body, and
// how long it took.
std::string honest_upload(unsigned short port, const std::string& token, const std::string& batch) {
    const auto start = Clock::now();
    const int fd = connect_loopback(port);
    timeval tv{120, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The connection closes after the answer: reading to its end reads the answer alone.
    std::string out = ingest_head(token, batch.size());
    out.insert(out.size() - 2, "connection: close\r\n");
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    for (std::size_t at = 0; at < batch.size(); at += 8192) {
        if (at > 0) std::this_thread::sleep_until(start + std::chrono::seconds(at / 8192));
        char peek;
        const auto n = ::recv(fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;  // answered before the end: read it
        const std::string_view piece = std::string_view(batch).substr(at, 8192);
        if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) break;
    }
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    const auto line_end = got.find("\r\n");
    const auto body = got.find("\r\n\r\n");
    char took[32];
    std::snprintf(took, sizeof took, " after %.1f s", std::chrono::duration<double>(Clock::now() - start).count());
    return (line_end == std::string::npos ? std::string("no answer") : got.substr(9, line_end - 9)) +
           (body == std::string::npos || body + 4 >= got.size() ? "" : " " + got.substr(body + 4)) + took;
}

void BM_PacedSteps(benchmark::State& state) {
    const char* set = std::getenv("VONDRIK_BENCH_SECONDS");
    const auto duration = std::chrono::seconds(set && *set ? std::atoi(set) : 180);
    raise_descriptor_limit();
    const auto dir = fresh_dir("vondrik-paced-steps");
    {
        ServerProcess server(dir);
        std::vector<std::string> tokens;
        for (int a = 0; a < 4; ++a) tokens.push_back(server.user_token("pacer" + std::to_string(a)));
        const std::string probe = server.user_token("probe");
        server.add_run(probe, "probe-run");
        const std::string honest = server.user_token("honest");
        {
            // A project of its own: "bench" is the probe's.
            HttpClient client(server.port());
            const std::string run = R"({"project":"honest","run_id":"honest-run"})";
            if (client.exchange("POST /api/v1/runs HTTP/1.1\r\nhost: bench\r\ncontent-type: application/json\r\n"
                                "authorization: Bearer " + honest + "\r\ncontent-length: " + std::to_string(run.size()) +
                                "\r\n\r\n" + run) != 201)
                throw std::runtime_error("run refused");
        }
        const std::string batch = honest_batch("honest-run", 1700);
        for (auto _ : state) {
            const std::string alone = honest_upload(server.port(), honest, batch);
            std::printf("an honest %zu-byte upload at 8 KB/s alone: %s\n", batch.size(), alone.c_str());
            PacedSteps paced(server.port(), tokens, 240, 2 * 1024 * 1024);
            paced.start(4);
            std::atomic<bool> done{false};
            std::vector<std::string> beside;
            std::thread uploader([&] {
                for (int i = 0; i < 100 && !done.load(); ++i) beside.push_back(honest_upload(server.port(), honest, batch));
            });
            std::vector<std::pair<int, double>> answers;  // status (0: connection lost), seconds
            const auto start = Clock::now();
            for (int round = 0; round < kMaxRounds && Clock::now() - start < duration; ++round) {
                const auto sent = Clock::now();
                int status = 0;
                try {
                    HttpClient client(server.port());
                    const std::string points = ten_points("probe-run", round);
                    status = static_cast<int>(client.exchange(
                        "POST /api/v1/ingest HTTP/1.1\r\nhost: bench\r\nauthorization: Bearer " + probe +
                        "\r\ncontent-type: application/msgpack\r\ncontent-length: " + std::to_string(points.size()) +
                        "\r\n\r\n" + points));
                } catch (const std::exception&) {
                }
                answers.emplace_back(status, std::chrono::duration<double>(Clock::now() - sent).count());
                std::this_thread::sleep_until(sent + 5s);
            }
            done = true;
            uploader.join();
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
            const int reopened = paced.reopened();
            paced.stop();
            const auto [slowest, late, seen] = sum_up(state, answers);
            std::printf("4 accounts x 240 paced bodies of 2 MiB: other user's batches slowest %.2f s, %d of %zu not 200 "
                        "within 5 s; bodies re-opened %d\n  answers:%s\n",
                        slowest, late, answers.size(), reopened, seen.c_str());
            for (const auto& b : beside) std::printf("  an honest upload at 8 KB/s beside them: %s\n", b.c_str());
        }
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PacedSteps)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

void BM_StalledBodiesHeap(benchmark::State& state) {
    constexpr int kAccounts = 16;
    constexpr int kEach = 8;
    constexpr std::size_t kLength = 2 * 1024 * 1024;
    raise_descriptor_limit();
    const auto dir = fresh_dir("vondrik-stalled-bodies");
    {
        ServerProcess server(dir);
        std::vector<std::string> tokens;
        for (int a = 0; a < kAccounts; ++a) tokens.push_back(server.user_token("staller" + std::to_string(a)));
        for (auto _ : state) {
            std::this_thread::sleep_for(1s);
            const std::uint64_t before = status_bytes(server.pid(), "VmData");
            const auto start = Clock::now();
            std::vector<int> fds;
            for (const auto& token : tokens) {
                for (int b = 0; b < kEach; ++b) {
                    fds.push_back(connect_loopback(server.port()));
                    send_some(fds.back(), ingest_head(token, kLength) + '\x90');
                }
            }
            std::this_thread::sleep_for(2s);  // every byte is read
            const std::uint64_t after = status_bytes(server.pid(), "VmData");
            int open = 0;
            for (const int fd : fds) open += answered_or_closed(fd) ? 0 : 1;
            for (const int fd : fds) ::close(fd);
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
            state.counters["VmData growth MiB"] = mib(after - std::min(after, before));
            std::printf("%d stalled bodies declaring 2 MiB, one byte each: VmData %.1f -> %.1f MiB (+%.1f MiB), "
                        "%d still open\n",
                        kAccounts * kEach, mib(before), mib(after), mib(after - std::min(after, before)), open);
        }
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StalledBodiesHeap)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

// Connections that each declare a body of `length` to `target` and push all of it but its last
// byte as fast as the server takes it.
class Strangers {
public:
    Strangers(unsigned short port, int count, const std::string& target, std::size_t length)
        : body_(length - 1, ' ') {
        const std::string head = "POST " + target + " HTTP/1.1\r\nhost: bench\r\ncontent-type: application/json\r\n"
                                 "content-length: " + std::to_string(length) + "\r\n\r\n";
        for (int i = 0; i < count; ++i) {
            try {
                const int fd = connect_loopback(port);
                if (!send_some(fd, head)) {
                    ::close(fd);
                    continue;
                }
                fds_.push_back(fd);
                sent_.push_back(0);
            } catch (const std::exception&) {
                ++refused_;
            }
        }
        pusher_ = std::thread([this] {
            for (int round = 0; round < kMaxRounds && !stopping_.load(); ++round) {
                bool any = false;
                for (std::size_t i = 0; i < fds_.size(); ++i) {
                    if (fds_[i] < 0 || sent_[i] >= body_.size()) continue;
                    const auto n = ::send(fds_[i], body_.data() + sent_[i], body_.size() - sent_[i],
                                          MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n > 0) {
                        sent_[i] += static_cast<std::size_t>(n);
                        any = true;
                    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                        ::close(fds_[i]);
                        fds_[i] = -1;
                        ++ended_;
                    }
                }
                if (!any) std::this_thread::sleep_for(20ms);
            }
        });
    }
    ~Strangers() { close(); }
    void close() {
        stopping_ = true;
        if (pusher_.joinable()) pusher_.join();
        for (int& fd : fds_)
            if (fd >= 0) ::close(fd);
        fds_.clear();
    }
    int ended() const { return ended_.load(); }
    int refused() const { return refused_; }
    std::uint64_t sent() const {
        std::uint64_t total = 0;
        for (auto n : sent_) total += n;
        return total;
    }

private:
    std::string body_;
    std::vector<int> fds_;
    std::vector<std::size_t> sent_;
    std::thread pusher_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> ended_{0};
    int refused_ = 0;
};

void BM_StrangerBodies(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::string target = state.range(1) == 0 ? "/api/v1/auth/login" : "/api/v1/runs";
    raise_descriptor_limit();
    const auto dir = fresh_dir("vondrik-stranger-bodies");
    {
        ServerProcess server(dir);
        const std::string probe = server.user_token("probe");
        server.add_run(probe, "probe-run");
        const std::string credentials = R"({"username":"probe","password":"bench-password"})";
        for (auto _ : state) {
            std::this_thread::sleep_for(1s);
            const double before = mib(status_bytes(server.pid(), "RssAnon"));
            AnonPeak peak(100ms, server.pid());
            const auto start = Clock::now();
            Strangers strangers(server.port(), count, target, 2 * 1024 * 1024);
            double slowest_login = 0;
            double slowest_batch = 0;
            int failed = 0;
            std::string failures;
            for (int round = 0; round < 10; ++round) {
                const auto sent = Clock::now();
                try {
                    // From another address: without a token, a client at the strangers' own address is
                    // one of them for the bounds.
                    HttpClient client(server.port(), "127.0.0.2");
                    const unsigned login = client.exchange(
                        "POST /api/v1/auth/login HTTP/1.1\r\nhost: bench\r\ncontent-type: application/json\r\n"
                        "content-length: " + std::to_string(credentials.size()) + "\r\n\r\n" + credentials);
                    if (login != 200) {
                        ++failed;
                        failures += " login " + std::to_string(login);
                    }
                    slowest_login = std::max(slowest_login, std::chrono::duration<double>(Clock::now() - sent).count());
                    const auto batch_sent = Clock::now();
                    const std::string batch = ten_points("probe-run", round);
                    if (client.exchange("POST /api/v1/ingest HTTP/1.1\r\nhost: bench\r\nauthorization: Bearer " + probe +
                                        "\r\ncontent-type: application/msgpack\r\ncontent-length: " +
                                        std::to_string(batch.size()) + "\r\n\r\n" + batch) != 200) {
                        ++failed;
                        failures += " batch";
                    }
                    slowest_batch = std::max(slowest_batch, std::chrono::duration<double>(Clock::now() - batch_sent).count());
                } catch (const std::exception& e) {
                    ++failed;
                    failures += std::string(" ") + e.what();
                }
                std::this_thread::sleep_until(sent + 1s);
            }
            const std::uint64_t pushed = strangers.sent();
            const int ended = strangers.ended();
            strangers.close();
            const double peak_mib = peak.stop();
            std::this_thread::sleep_for(10s);
            const double after = mib(status_bytes(server.pid(), "RssAnon"));
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
            state.counters["peak RssAnon MiB"] = peak_mib;
            state.counters["slowest login s"] = slowest_login;
            state.counters["slowest batch s"] = slowest_batch;
            state.counters["RssAnon 10 s after MiB"] = after;
            std::printf("%d strangers' 2 MiB bodies to %s: RssAnon %.0f MiB before, peak %.0f MiB, %.0f MiB 10 s after "
                        "they closed; other user's slowest login %.3f s, batch %.3f s, %d of 20 failed; strangers sent "
                        "%.0f MiB, %d ended by the server;%s\n",
                        count, target.c_str(), before, peak_mib, after, slowest_login, slowest_batch, failed,
                        mib(pushed), ended, failures.c_str());
        }
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StrangerBodies)
    ->Args({1500, 0})
    ->Args({5000, 0})
    ->Args({1500, 1})
    ->Args({5000, 1})
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
