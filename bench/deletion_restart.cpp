// A run's deletion cut off by a crash, then the server started again (SQLite, the real server
// binary, VONDRIK_BENCH_SERVER for another build):
//   - a finished run of 4,000,000 points (4 keys x 1,000,000 steps) is deleted, and the server is
//     killed (SIGKILL) 1 s into the deletion, then started again on the same file;
//   - another user posts 10-point batches for the same run id every 50 ms from the deletion on,
//     through the crash and the restart, until 2 s after the old rows are gone (or the limit
//     passed), then creates a run under the id.
// Reported:
//   - left_at_restart: the deleted run's rows still stored when the server starts again;
//   - rows_gone_s: from the restart until none of them is left, with no request asking for it
//     (the limit, 120 s, when they never go);
//   - acked_points / stored_points / lost_points: every acknowledged point of the other user must
//     be stored in his run at the end; refused_batches counts the 503 answers meanwhile.
// And the same on the file store (BM_FileDeletionKilledAt/<ms>): a finished run of 8,000 series
// (files planted in its directory, one point each) is deleted and the server killed (SIGKILL) the
// given milliseconds after the request went out, then started again; its owner creates a run
// under the id, trying again after each 503 until it is created.
//   - left_at_restart: the old run's series files left when the server starts again;
//   - old_series_visible: the old run's series files in the run directory once the id is created
//     again (what every read of the new run finds);
//   - files_gone_s: from the restart until none of the old run's files is left anywhere (the
//     limit, 60 s, when some never go); create_after_s: until the id was created again.
// Every loop is bounded by a count and a time; everything runs on 127.0.0.1.

#include "bench/metric_server_fixture.hpp"
#include "bench/raw_sqlite.hpp"
#include "bench/server_process.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace vondrik;
using namespace vondrik::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kKeys = 4;
constexpr int kStepsPerKey = 1'000'000;
constexpr int kPointsPerBatch = 10;
constexpr auto kPace = 50ms;
constexpr auto kBeforeKill = 1s;
constexpr auto kGoneLimit = 120s;
constexpr auto kAfterGone = 2s;
constexpr int kMaxBatches = 20'000;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Outcome {
    std::int64_t left_at_restart = 0;
    double rows_gone_s = 0;
    std::int64_t acked = 0;
    std::int64_t stored = 0;
    std::int64_t refused = 0;
    unsigned created = 0;
};

Outcome run_once() {
    const auto dir = fresh_dir("vondrik-deletion-restart");
    Outcome out;
    {
        auto server = std::make_unique<ServerProcess>(dir);
        const std::string alice = server->user_token("alice");
        const std::string bob = server->user_token("bob");
        server->add_run(alice, "doomed");
        {
            Client c(server->port(), alice);
            if (c.request("POST", "/api/v1/runs/doomed/finish") != 200) throw std::runtime_error("finish refused");
        }
        sqlite3* raw = nullptr;
        if (sqlite3_open(server->database().c_str(), &raw) != SQLITE_OK) throw std::runtime_error("open failed");
        sqlite3_busy_timeout(raw, 5000);
        exec(raw, "WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i + 1 < " +
                      std::to_string(std::int64_t{kKeys} * kStepsPerKey) +
                      ") INSERT INTO metrics (run_id, step, wall_time, key, context, value) SELECT 'doomed', i / " +
                      std::to_string(kKeys) + ", 1.7e9, 'k' || (i % " + std::to_string(kKeys) + "), '', i * 0.001 FROM s");
        const auto old_rows = [&] { return scalar(raw, "SELECT COUNT(*) FROM metrics WHERE run_id = 'doomed' AND key IN ('k0', 'k1', 'k2', 'k3')"); };

        std::atomic<unsigned short> port{server->port()};
        std::atomic<bool> stop{false};
        std::atomic<std::int64_t> acked{0};
        std::atomic<std::int64_t> refused{0};
        std::thread other_user([&] {
            std::optional<Client> c;
            unsigned short connected = 0;
            auto next = Clock::now();
            for (int b = 0; b < kMaxBatches && !stop.load(); ++b) {
                next += kPace;
                const unsigned short now_port = port.load();
                try {
                    if (now_port != 0) {
                        if (!c || connected != now_port) {
                            c.emplace(now_port, bob);
                            connected = now_port;
                        }
                        const unsigned status = c->request(
                            "POST", "/api/v1/ingest", metric_batch("doomed", 10'000'000 + b, 1, kPointsPerBatch),
                            "application/msgpack");
                        if (status == 200) acked += kPointsPerBatch;
                        if (status == 503) ++refused;
                    }
                } catch (const std::runtime_error&) {
                    c.reset();  // the server went away: no answer, nothing acknowledged
                }
                std::this_thread::sleep_until(next);
            }
        });
        std::thread deletion([&] {
            try {
                Client c(port.load(), alice);
                (void)c.request("POST", "/api/v1/runs/doomed/delete");
            } catch (const std::runtime_error&) {
            }
        });
        std::this_thread::sleep_for(kBeforeKill);
        ::kill(server->pid(), SIGKILL);
        port = 0;
        deletion.join();
        server.reset();  // reaps the killed process
        out.left_at_restart = old_rows();

        const auto restarted = Clock::now();
        server = std::make_unique<ServerProcess>(dir);
        port = server->port();
        for (;;) {
            const bool gone = old_rows() == 0 && scalar(raw, "SELECT COUNT(*) FROM run_deletions") == 0;
            out.rows_gone_s = seconds(Clock::now() - restarted);
            if (gone || Clock::now() - restarted > kGoneLimit) break;
            std::this_thread::sleep_for(50ms);
        }
        std::this_thread::sleep_for(kAfterGone);
        stop = true;
        other_user.join();
        out.acked = acked.load();
        out.refused = refused.load();
        {
            Client c(server->port(), bob);
            out.created = c.request("POST", "/api/v1/runs", R"({"project":"bobs","run_id":"doomed"})",
                                    "application/json");
        }
        out.stored = count_until(
            raw, "SELECT COUNT(*) FROM metrics WHERE run_id = 'doomed' AND key NOT IN ('k0', 'k1', 'k2', 'k3')",
            out.acked, 30s);
        sqlite3_close_v2(raw);
    }
    std::filesystem::remove_all(dir);
    return out;
}

void BM_DeletionCutOffByACrash(benchmark::State& state) {
    for (auto _ : state) {
        const Outcome o = run_once();
        state.SetIterationTime(o.rows_gone_s);
        state.counters["left_at_restart"] = static_cast<double>(o.left_at_restart);
        state.counters["rows_gone_s"] = o.rows_gone_s;
        state.counters["acked_points"] = static_cast<double>(o.acked);
        state.counters["stored_points"] = static_cast<double>(o.stored);
        state.counters["lost_points"] = static_cast<double>(o.acked - o.stored);
        state.counters["refused_batches"] = static_cast<double>(o.refused);
        state.counters["create_status"] = o.created;
    }
}
BENCHMARK(BM_DeletionCutOffByACrash)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

constexpr int kFileSeries = 8'000;
constexpr auto kFileGoneLimit = 60s;

// The old run's series files below `dir` (its run directory, or what a deletion moved away).
std::int64_t old_series_files(const std::filesystem::path& dir) {
    std::int64_t count = 0;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("k") && name.find("@.json") != std::string::npos) ++count;
    }
    return count;
}

// The server of this process's environment, on the file store at `data`.
std::unique_ptr<ServerProcess> file_store_server(const std::filesystem::path& dir, const std::filesystem::path& data) {
    ::setenv("VONDRIK_STORAGE", "file", 1);
    ::setenv("VONDRIK_DATA_DIR", data.c_str(), 1);
    auto server = std::make_unique<ServerProcess>(dir);
    ::unsetenv("VONDRIK_STORAGE");
    ::unsetenv("VONDRIK_DATA_DIR");
    return server;
}

void BM_FileDeletionKilledAt(benchmark::State& state) {
    const auto kill_after = std::chrono::milliseconds(state.range(0));
    for (auto _ : state) {
        const auto dir = fresh_dir("vondrik-file-deletion");
        const auto data = dir / "files";
        std::int64_t visible = -1;
        std::int64_t left = -1;
        double gone_s = -1;
        double create_s = -1;
        unsigned create_status = 0;
        {
            auto server = file_store_server(dir, data);
            const std::string alice = server->user_token("alice");
            server->add_run(alice, "doomed");
            {
                Client c(server->port(), alice);
                if (c.request("POST", "/api/v1/runs/doomed/finish") != 200) throw std::runtime_error("finish refused");
            }
            const auto metrics = data / "bench" / "doomed" / "metrics";
            std::filesystem::create_directories(metrics);
            for (int k = 0; k < kFileSeries; ++k) {
                const std::string key = "k" + std::to_string(k);
                std::ofstream(metrics / (key + "@.json"))
                    << R"([{"run_id":"doomed","step":0,"wall_time":1.0,"key":")" << key << R"(","context":"","value":0.5}])";
            }
            std::thread deletion([&, port = server->port()] {
                try {
                    Client c(port, alice);
                    (void)c.request("POST", "/api/v1/runs/doomed/delete");
                } catch (const std::runtime_error&) {
                }
            });
            std::this_thread::sleep_for(kill_after);
            ::kill(server->pid(), SIGKILL);
            deletion.join();
            server.reset();  // reaps the killed process
            left = old_series_files(data);

            const auto restarted = Clock::now();
            server = file_store_server(dir, data);
            Client c(server->port(), alice);
            for (;;) {
                create_status = c.request("POST", "/api/v1/runs", R"({"project":"bench","run_id":"doomed"})",
                                          "application/json");
                if (create_status != 503 || Clock::now() - restarted > kFileGoneLimit) break;
                std::this_thread::sleep_for(20ms);
            }
            create_s = seconds(Clock::now() - restarted);
            visible = old_series_files(data / "bench" / "doomed");
            for (;;) {
                gone_s = seconds(Clock::now() - restarted);
                if (old_series_files(data) == 0 || Clock::now() - restarted > kFileGoneLimit) break;
                std::this_thread::sleep_for(20ms);
            }
        }
        std::filesystem::remove_all(dir);
        state.SetIterationTime(gone_s);
        state.counters["left_at_restart"] = static_cast<double>(left);
        state.counters["old_series_visible"] = static_cast<double>(visible);
        state.counters["files_gone_s"] = gone_s;
        state.counters["create_after_s"] = create_s;
        state.counters["create_status"] = create_status;
    }
}
BENCHMARK(BM_FileDeletionKilledAt)
    ->Arg(10)->Arg(30)->Arg(60)->Arg(100)->Arg(200)->Arg(400)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
