// Metric reads against a spawned server process (the binary in VONDRIK_BENCH_SERVER, so that two
// builds run the same benchmark):
// - File store, one 1,000,000-point series: 3 rounds of 16 concurrent GET /metrics of small
//   max_points (distinct, so none is served from the cache). Reported: the server's peak heap
//   (RssAnon, sampled every 20 ms) and peak resident size (VmHWM), target heap under 1 GiB.
// - SQLite, a 10,000-series x 128-step run: 16 batch queries of ITEMS whole-run items each
//   (VONDRIK_BENCH_ITEMS, default 200), their clients hanging up once sent; then another user's
//   GET /runs?limit=1 (its latency, target under 1 s), then SIGTERM (time to exit, target within
//   the 30 s drain limit). Waits are cut at 120 s. With the argument 1 the clients stay, waiting
//   for their answers, until the server has stopped.
// - File store, the same series: 3 rounds of 16 concurrent GET /runs/{id}/last_step; target heap
//   under 512 MiB.
// - A 60,000-step histogram series of 64 buckets, each store (argument 0 SQLite, 1 the file
//   store): 2 rounds of 16 concurrent GET /runs/{id}/histograms, then one reader alone, whose
//   records are counted. Target heap under 1 GiB, and all 60,000 records for the lone reader.
// A query refused for room (503) is asked again after a second.

#include "bench/http_client.hpp"
#include "bench/metric_server_fixture.hpp"
#include "bench/process_memory.hpp"
#include "core/storage/file/file_storage.hpp"
#include "core/storage/storage.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vondrik;
using namespace vondrik::bench;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kOtherToken = "other-token";

// The two users, each with a token (kToken, kOtherToken), run `run_id` owned by the first and
// "other-run" by the second.
void add_users_and_run(const Storage& storage, const std::string& run_id) {
    const std::int64_t bench = add_user(storage, "bench", kToken);
    const std::int64_t other = add_user(storage, "other", kOtherToken);
    add_run(storage, run_id, bench);
    add_run(storage, "other-run", other);
}

unsigned short free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

class Server {
public:
    Server(const fs::path& dir, std::vector<std::string> storage_args) : port_(free_port()), log_(dir / "server.log") {
        const char* binary = std::getenv("VONDRIK_BENCH_SERVER");
        if (binary == nullptr) throw std::runtime_error("set VONDRIK_BENCH_SERVER to the server binary");
        std::vector<std::string> args{binary, "--host", "127.0.0.1", "--port", std::to_string(port_),
                                      "--log-dir", (dir / "logs").string(), "--artifacts-dir", (dir / "artifacts").string(),
                                      "--frontend-dir", (dir / "no-frontend").string()};
        args.insert(args.end(), storage_args.begin(), storage_args.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        for (int i = 0; i < 600; ++i) {
            try {
                HttpClient probe(port_);
                return;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        throw std::runtime_error("server did not start");
    }
    ~Server() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    unsigned short port() const { return port_; }
    pid_t pid() const { return pid_; }
    // SIGTERM, then the seconds until the process exits (cut at `limit`, then killed).
    double stop(std::chrono::seconds limit) {
        const auto start = Clock::now();
        ::kill(pid_, SIGTERM);
        while (Clock::now() - start < limit) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                exited_ = true;
                return std::chrono::duration<double>(Clock::now() - start).count();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1.0;
    }
    bool logged(const std::string& text) const {
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line))
            if (line.find(text) != std::string::npos) return true;
        for (const auto& entry : fs::recursive_directory_iterator(log_.parent_path() / "logs")) {
            std::ifstream file(entry.path());
            while (std::getline(file, line))
                if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    unsigned short port_;
    fs::path log_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

std::string request(const std::string& method, const std::string& target, const std::string& token,
                    const std::string& body = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\nhost: bench\r\nauthorization: Bearer " + token + "\r\n";
    if (!body.empty()) req += "content-type: application/json\r\n";
    req += "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
    return req + body;
}

// `rounds` rounds of 16 concurrent GETs of target_of(round, client), each asked again a second
// after a 503; the server's peak heap (MiB) and the answers.
struct Rounds {
    double heap = 0;
    double seconds = 0;
    int answered = 0;
    int refused = 0;
    int failed = 0;
};

template <class TargetOf>
Rounds concurrent_rounds(const Server& server, int rounds, TargetOf target_of) {
    AnonPeak anon(std::chrono::milliseconds(20), server.pid());
    std::atomic<int> answered{0}, refused{0}, failed{0};
    const auto start = Clock::now();
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::thread> clients;
        for (int c = 0; c < 16; ++c) {
            clients.emplace_back([&, round, c] {
                HttpClient client(server.port());
                client.discard_bodies();
                const std::string target = target_of(round, c);
                for (int tries = 0; tries < 300; ++tries) {
                    const unsigned status = client.exchange(request("GET", target, kToken));
                    if (status == 200) {
                        ++answered;
                        return;
                    }
                    if (status != 503) {
                        ++failed;
                        return;
                    }
                    ++refused;
                    std::this_thread::sleep_for(std::chrono::seconds(1));
                }
            });
        }
        for (auto& t : clients) t.join();
    }
    Rounds out;
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    out.heap = anon.stop();
    out.answered = answered.load();
    out.refused = refused.load();
    out.failed = failed.load();
    return out;
}

// A file store of the two users and one 1,000,000-point series "m0" of run "long".
fs::path long_series_store(const std::string& name) {
    const auto dir = fresh_dir(name);
    auto storage = FileStorage::open(dir / "data");
    if (!storage) throw std::runtime_error(storage.error().display());
    add_users_and_run(**storage, "long");
    fill_run(**storage, "long", 1, 1'000'000);
    return dir;
}

void report(benchmark::State& state, const Rounds& r) {
    state.SetIterationTime(r.seconds);
    state.counters["peak heap (RssAnon) MiB"] = r.heap;
    state.counters["answered"] = r.answered;
    state.counters["refused 503"] = r.refused;
    state.counters["failed"] = r.failed;
}

void BM_FileStoreLongSeriesQueries(benchmark::State& state) {
    const auto dir = long_series_store("vondrik-file-long-series");
    for (auto _ : state) {
        Server server(dir, {"--storage", "file", "--data-dir", (dir / "data").string()});
        const Rounds r = concurrent_rounds(server, 3, [](int round, int c) {
            return "/api/v1/metrics?run_id=long&key=m0&max_points=" + std::to_string(100 + round * 16 + c);
        });
        const double hwm = static_cast<double>(status_bytes(server.pid(), "VmHWM")) / (1 << 20);
        report(state, r);
        state.counters["peak resident (VmHWM) MiB"] = hwm;
        std::printf("file store, 1M-point series, 3 x 16 queries: peak heap %.0f MiB, peak resident %.0f MiB, "
                    "%d answered, %d refused, %d failed, in %.1f s\n",
                    r.heap, hwm, r.answered, r.refused, r.failed, r.seconds);
        server.stop(std::chrono::seconds(60));
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_FileStoreLongSeriesQueries)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

void BM_FileStoreLastStep(benchmark::State& state) {
    const auto dir = long_series_store("vondrik-file-last-step");
    for (auto _ : state) {
        Server server(dir, {"--storage", "file", "--data-dir", (dir / "data").string()});
        const Rounds r = concurrent_rounds(server, 3, [](int, int) { return std::string("/api/v1/runs/long/last_step"); });
        report(state, r);
        std::printf("file store, 1M-point series, 3 x 16 last_step: peak heap %.0f MiB, %d answered, %d refused, "
                    "%d failed, in %.1f s\n",
                    r.heap, r.answered, r.refused, r.failed, r.seconds);
        server.stop(std::chrono::seconds(60));
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_FileStoreLastStep)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

void BM_HistogramReads(benchmark::State& state) {
    const bool file_store = state.range(0) == 1;
    const auto dir = fresh_dir("vondrik-histogram-reads");
    {
        StorageHandle storage;
        if (file_store) {
            auto opened = FileStorage::open(dir / "data");
            if (!opened) throw std::runtime_error(opened.error().display());
            storage = *opened;
        } else {
            storage = open_sqlite(dir);
        }
        add_users_and_run(*storage, "hist");
        fill_histograms(*storage, "hist", 60'000);
    }
    const std::vector<std::string> storage_args =
        file_store ? std::vector<std::string>{"--storage", "file", "--data-dir", (dir / "data").string()}
                   : std::vector<std::string>{"--storage", "sqlite", "--database-url", (dir / "bench.db").string()};
    for (auto _ : state) {
        Server server(dir, storage_args);
        const std::string target = "/api/v1/runs/hist/histograms?key=weights";
        const Rounds r = concurrent_rounds(server, 2, [&](int, int) { return target; });
        // One reader alone: the whole series.
        HttpClient alone(server.port());
        const unsigned status = alone.exchange(request("GET", target, kToken));
        std::size_t records = 0;
        for (std::size_t at = alone.body().find("\"bucket_counts\""); at != std::string::npos;
             at = alone.body().find("\"bucket_counts\"", at + 1))
            ++records;
        report(state, r);
        state.counters["lone reader's records"] = static_cast<double>(records);
        std::printf("%s, 60,000 x 64-bucket histograms, 2 x 16 reads: peak heap %.0f MiB, %d answered, %d refused, "
                    "%d failed, in %.1f s; alone: %u with %zu records\n",
                    file_store ? "file store" : "SQLite", r.heap, r.answered, r.refused, r.failed, r.seconds, status,
                    records);
        server.stop(std::chrono::seconds(60));
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_HistogramReads)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1)->Arg(0)->Arg(1);

void BM_AbandonedBatchQueries(benchmark::State& state) {
    const char* items_env = std::getenv("VONDRIK_BENCH_ITEMS");
    const int items = items_env ? std::atoi(items_env) : 200;
    const auto dir = fresh_dir("vondrik-abandoned-batches");
    {
        auto storage = new_sqlite_storage((dir / "bench.db").string());
        if (!storage) throw std::runtime_error(storage.error().display());
        add_users_and_run(**storage, "many");
        fill_run(**storage, "many", 10'000, 128);
    }
    std::string body = R"({"queries":[)";
    for (int i = 0; i < items; ++i) body += std::string(i ? "," : "") + R"({"run_id":"many","max_points":100})";
    body += "]}";
    const std::string batch = request("POST", "/api/v1/metrics:batch-query", kToken, body);
    for (auto _ : state) {
        Server server(dir, {"--storage", "sqlite", "--database-url", (dir / "bench.db").string()});
        // Sent, then hung up at once; or, with the argument 1, kept open while the batches run.
        const bool stay = state.range(0) == 1;
        std::vector<int> open;
        for (int c = 0; c < 16; ++c) {
            const int fd = connect_loopback(server.port());
            std::size_t sent = 0;
            while (sent < batch.size()) {
                const ssize_t n = ::send(fd, batch.data() + sent, batch.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            if (stay) {
                open.push_back(fd);
            } else {
                ::close(fd);
            }
        }
        // Another user's run list, asked once the batches are under way.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        double listed = -1.0;
        {
            const int fd = connect_loopback(server.port());
            ::timeval tv{120, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            const std::string list = request("GET", "/api/v1/runs?limit=1", kOtherToken);
            const auto start = Clock::now();
            ::send(fd, list.data(), list.size(), MSG_NOSIGNAL);
            std::string head;
            char byte;
            while (!head.ends_with("\r\n\r\n") && ::recv(fd, &byte, 1, 0) == 1) head.push_back(byte);
            if (head.starts_with("HTTP/1.1 200")) listed = std::chrono::duration<double>(Clock::now() - start).count();
            ::close(fd);
        }
        const double exited = server.stop(std::chrono::seconds(120));
        // What the waiting clients were answered, if anything.
        std::map<std::string, int> answers;
        for (const int fd : open) {
            ::timeval tv{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char head[12] = {};
            const ssize_t n = ::recv(fd, head, sizeof head, MSG_WAITALL);
            ++answers[n == sizeof head ? std::string(head + 9, 3) : "none"];
            ::close(fd);
        }
        for (const auto& [status, count] : answers) std::printf("  %d answered %s\n", count, status.c_str());
        const bool drained = !server.logged("connections still open after the drain time-out");
        state.SetIterationTime(listed > 0 ? listed : 0.0);
        state.counters["other user's run list s"] = listed;
        state.counters["exit after SIGTERM s"] = exited;
        state.counters["drained in time"] = drained ? 1 : 0;
        std::printf("16 batches of %d items, clients %s: other user's run list in %.2f s; exit %.2f s after "
                    "SIGTERM (-1: not within 120 s); %s\n",
                    items, stay ? "waiting" : "gone", listed, exited, drained ? "drained in time" : "drain time-out logged");
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_AbandonedBatchQueries)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1)->Arg(0)->Arg(1);

}  // namespace
