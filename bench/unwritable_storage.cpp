// The vondrik-server binary (bench/server_process.hpp; VONDRIK_BENCH_SERVER measures another
// build the same way) over a database that cannot take its writes for a while:
//   - BM_IngestOnAFullDisk: the data directory is a tmpfs with 3 MiB free (mounted here, so run
//     as root); one client posts a 2,000-point batch every 50 ms for 15 s, then the tmpfs is
//     enlarged. Answers by status, points acknowledged (200) and stored, and how long after space
//     returned every acknowledged point was stored.
//   - BM_ShutdownUnderALock: another connection takes the write lock 2 s in and keeps it; a client
//     posts a 10-point batch every 0.5 s; SIGTERM at 12 s. Answers by status, points acknowledged
//     and stored (the lock let go once the server ended), the exit status, the count the server
//     logged as dropped and how long it took to end.
//   - BM_TwoSeriesOnAFullDisk/<store> (0 SQLite, 1 the file store): a run holds a series "zbig" of
//     9,000 points (about 800 KB as a file) on a tmpfs with 300 KB left; one batch of 3 steps of
//     "asmall" and "zbig" is posted (the file store refuses it, 507, as its copy of "zbig" cannot
//     fit: it is posted again once there is room); 3 s later the tmpfs is enlarged. Points of each series
//     once the batch is stored (3 new each, each once), temporary files (*.tmp, *.old) and their
//     bytes while the disk was full and after, and the writer's total (logged at shutdown)
//     against the points stored.
//   - BM_GrowingSeriesBesideSmallBatches: the file store on a 96 MiB tmpfs (mounted here); one user
//     grows one series by 20,000 points a batch (about 2 MB of its file each), posting again at
//     once after a 200 and after 1 s otherwise, while another posts 10 points of his own run
//     every 5 s; SIGTERM after 90 s, then a restart on the same data. The other user's answers
//     by status and slowest answer, his points acknowledged and stored (read through the
//     restarted server), the grower's answers and his file's size, the exit status, the count
//     logged as dropped and how long the server took to end.
// Target: every acknowledged point stored, or counted as dropped at an exit with status 3; new
// batches refused before they are acknowledged, with 507 where the disk has no room for them and
// 503 while storage has held the writer for a few seconds; beside a series too
// long for the disk, all of the other user's acknowledged points. Every loop is bounded by a
// count and a time.

#include "bench/metric_server_fixture.hpp"
#include "bench/raw_sqlite.hpp"
#include "bench/server_process.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace vondrik;
using namespace vondrik::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kStoreLimit = 120s;  // for the last points to be stored

// A tmpfs of its own at `dir`, unmounted when done.
class Tmpfs {
public:
    Tmpfs(std::filesystem::path dir, std::uint64_t bytes) : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_);
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, size_option(bytes).c_str()) != 0)
            throw std::runtime_error("cannot mount a tmpfs (run as root)");
    }
    ~Tmpfs() { ::umount2(dir_.c_str(), MNT_DETACH); }
    void resize(std::uint64_t bytes) {
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, size_option(bytes).c_str()) != 0)
            throw std::runtime_error("cannot resize the tmpfs");
    }
    std::uint64_t used() const {
        struct statvfs fs {};
        ::statvfs(dir_.c_str(), &fs);
        return (fs.f_blocks - fs.f_bfree) * fs.f_frsize;
    }

private:
    static std::string size_option(std::uint64_t bytes) { return "size=" + std::to_string((bytes + 4095) / 4096 * 4096); }
    std::filesystem::path dir_;
};

// Posts on one connection, opening another when the server closed it; a post that finds no
// server counts as status 0.
class Poster {
public:
    Poster(unsigned short port, std::string token) : port_(port), token_(std::move(token)) {}
    unsigned post(const std::string& body) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                if (!client_) client_ = std::make_unique<Client>(port_, token_);
                return client_->request("POST", "/api/v1/ingest", body, "application/msgpack");
            } catch (const std::runtime_error&) {
                client_.reset();
            }
        }
        return 0;
    }

private:
    unsigned short port_;
    std::string token_;
    std::unique_ptr<Client> client_;
};

void count_answers(benchmark::State& state, const std::map<unsigned, std::int64_t>& answers) {
    for (const auto& [status, n] : answers) state.counters["answers_" + std::to_string(status)] = static_cast<double>(n);
}

// The count of the server's "ingest batches dropped at shutdown" event in its log files, -1
// without one.
double dropped_logged(const std::filesystem::path& logs) {
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            if (line.find("ingest batches dropped at shutdown") == std::string::npos) continue;
            const auto at = line.find("count=");
            if (at != std::string::npos) return std::stod(line.substr(at + 6));
        }
    }
    return -1;
}

double exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status); }

void BM_IngestOnAFullDisk(benchmark::State& state) {
    constexpr int kSteps = 200;
    constexpr int kMetrics = 10;  // 2,000 points a batch
    constexpr auto kEvery = 50ms;
    constexpr auto kFor = 15s;
    for (auto _ : state) {
        const auto dir = fresh_dir("vondrik-full-disk");
        std::map<unsigned, std::int64_t> answers;
        std::int64_t acknowledged = 0;
        std::int64_t stored = 0;
        double stored_after_s = -1;
        int status = 0;
        {
            Tmpfs data(dir / "data", std::uint64_t{64} << 20);
            ServerProcess server(dir, dir / "data" / "bench.db");
            const std::string token = server.user_token("bench");
            server.add_run(token, "full");
            data.resize(data.used() + (std::uint64_t{3} << 20));
            Poster poster(server.port(), token);
            const auto start = Clock::now();
            for (int b = 0; Clock::now() - start < kFor; ++b) {
                std::this_thread::sleep_until(start + b * kEvery);
                const unsigned answer = poster.post(metric_batch("full", std::int64_t{b} * kSteps, kSteps, kMetrics));
                ++answers[answer];
                if (answer == 200) acknowledged += kSteps * kMetrics;
            }
            data.resize(std::uint64_t{1} << 30);
            const auto freed = Clock::now();
            RawConnection reader(server.database());
            while (Clock::now() - freed < kStoreLimit) {
                stored = reader.count("SELECT COUNT(*) FROM metrics");
                if (stored >= acknowledged) {
                    stored_after_s = std::chrono::duration<double>(Clock::now() - freed).count();
                    break;
                }
                std::this_thread::sleep_for(20ms);
            }
            server.terminate();
            status = server.wait();
        }
        std::filesystem::remove_all(dir);
        count_answers(state, answers);
        state.counters["points_acknowledged"] = static_cast<double>(acknowledged);
        state.counters["points_stored"] = static_cast<double>(stored);
        state.counters["stored_after_space_s"] = stored_after_s;
        state.counters["exit_status"] = exit_status(status);
    }
}
BENCHMARK(BM_IngestOnAFullDisk)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One envelope per step, each of `keys` valued by its step.
std::string steps_batch(const std::string& run_id, std::int64_t first_step, int steps,
                        const std::vector<std::string>& keys) {
    return keyed_batch(run_id, first_step, steps, keys,
                       [](std::int64_t step, std::size_t) { return static_cast<double>(step); });
}

// Temporary files (a write's *.tmp, a replaced file's *.old) below `dir`, and their bytes.
std::pair<std::int64_t, std::int64_t> leftovers(const std::filesystem::path& dir) {
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(".tmp") && !name.ends_with(".old")) continue;
        ++files;
        bytes += static_cast<std::int64_t>(it->file_size(error));
    }
    return {files, bytes};
}

// The writer's total as logged when it finished, -1 without the line.
double writer_total_logged(const std::filesystem::path& logs) {
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            if (line.find("ingestion writer finished") == std::string::npos) continue;
            const auto at = line.find("total=");
            if (at != std::string::npos) return std::stod(line.substr(at + 6));
        }
    }
    return -1;
}

void BM_TwoSeriesOnAFullDisk(benchmark::State& state) {
    const bool file_store = state.range(0) == 1;
    constexpr int kStored = 9'000;
    constexpr int kPrefillBatch = 1'000;
    constexpr std::uint64_t kLeft = 300 << 10;
    constexpr auto kFullFor = 3s;
    for (auto _ : state) {
        const auto dir = fresh_dir("vondrik-two-series");
        std::int64_t small = -1;
        std::int64_t big = -1;
        std::pair<std::int64_t, std::int64_t> full_leftovers{-1, -1};
        std::pair<std::int64_t, std::int64_t> after_leftovers{-1, -1};
        double total = -1;
        unsigned answer = 0;
        {
            Tmpfs data(dir / "data", std::uint64_t{64} << 20);
            const auto files = dir / "data" / "files";
            if (file_store) {
                ::setenv("VONDRIK_STORAGE", "file", 1);
                ::setenv("VONDRIK_DATA_DIR", files.c_str(), 1);
            }
            ServerProcess server(dir, dir / "data" / "bench.db");
            ::unsetenv("VONDRIK_STORAGE");
            ::unsetenv("VONDRIK_DATA_DIR");
            const std::string token = server.user_token("bench");
            server.add_run(token, "two");
            // Points of one series as stored: rows of the database, or rows of its file.
            const auto count = [&](const std::string& key) -> std::int64_t {
                if (!file_store) {
                    RawConnection reader(server.database());
                    return reader.count(("SELECT COUNT(*) FROM metrics WHERE key = '" + key + "'").c_str());
                }
                std::ifstream in(files / "bench" / "two" / "metrics" / (key + "@.json"));
                const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                std::int64_t rows = 0;
                for (auto at = text.find("\"run_id\""); at != std::string::npos; at = text.find("\"run_id\"", at + 1)) ++rows;
                return rows;
            };
            const auto wait_for = [&](const std::string& key, std::int64_t rows) {
                const auto began = Clock::now();
                while (count(key) < rows && Clock::now() - began < kStoreLimit) std::this_thread::sleep_for(20ms);
            };
            Poster poster(server.port(), token);
            for (int b = 0; b < kStored / kPrefillBatch; ++b) {
                if (poster.post(steps_batch("two", -kStored + b * kPrefillBatch, kPrefillBatch, {"zbig"})) != 200)
                    throw std::runtime_error("prefill refused");
            }
            wait_for("zbig", kStored);
            data.resize(data.used() + kLeft);
            const std::string batch = steps_batch("two", 1, 3, {"asmall", "zbig"});
            answer = poster.post(batch);
            if (answer != 200 && answer != 507) throw std::runtime_error("batch refused");
            std::this_thread::sleep_for(kFullFor);
            full_leftovers = leftovers(dir / "data");
            data.resize(std::uint64_t{1} << 30);
            // Refused for want of space, the client sends it again once there is room.
            if (answer == 507 && poster.post(batch) != 200) throw std::runtime_error("batch refused again");
            wait_for("asmall", 3);
            wait_for("zbig", kStored + 3);
            std::this_thread::sleep_for(1s);  // for copies a retry would add
            small = count("asmall");
            big = count("zbig") - kStored;
            after_leftovers = leftovers(dir / "data");
            server.terminate();
            (void)server.wait();
            total = writer_total_logged(dir / "logs");
        }
        std::filesystem::remove_all(dir);
        state.counters["first_answer"] = answer;
        state.counters["asmall_points"] = static_cast<double>(small);
        state.counters["zbig_new_points"] = static_cast<double>(big);
        state.counters["tmp_files_full"] = static_cast<double>(full_leftovers.first);
        state.counters["tmp_bytes_full"] = static_cast<double>(full_leftovers.second);
        state.counters["tmp_files_after"] = static_cast<double>(after_leftovers.first);
        state.counters["writer_total"] = total;
        state.counters["points_stored"] = static_cast<double>(small + big + kStored);
    }
}
BENCHMARK(BM_TwoSeriesOnAFullDisk)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_GrowingSeriesBesideSmallBatches(benchmark::State& state) {
    constexpr int kBigPoints = 20'000;
    constexpr int kSmallPoints = 10;
    constexpr auto kSmallEvery = 5s;
    constexpr auto kFor = 90s;
    for (auto _ : state) {
        const auto dir = fresh_dir("vondrik-growing-series");
        std::map<unsigned, std::int64_t> small_answers;
        std::map<unsigned, std::int64_t> big_answers;
        std::int64_t small_acknowledged = 0;
        std::int64_t small_stored = -1;
        double slowest_small_s = 0;
        double big_file_mb = -1;
        double ended_after_s = -1;
        double dropped = -1;
        int status = 0;
        {
            Tmpfs data(dir / "data", std::uint64_t{96} << 20);
            const auto files = dir / "data" / "files";
            const std::vector<std::string> file_store = {"--storage", "file", "--data-dir", files.string()};
            std::string light;
            {
                ServerProcess server(dir, dir / "bench.db", file_store);
                const std::string heavy = server.user_token("heavy");
                light = server.user_token("light");
                server.add_run(heavy, "grow", "heavy");
                server.add_run(light, "small", "light");
                const auto start = Clock::now();
                std::thread grower([&] {
                    Poster poster(server.port(), heavy);
                    for (std::int64_t b = 0; Clock::now() - start < kFor; ++b) {
                        const unsigned answer = poster.post(keyed_batch("grow", b * kBigPoints, kBigPoints, {"loss"},
                                                                        [](std::int64_t step, std::size_t) { return 0.5 + 1e-9 * static_cast<double>(step); }));
                        ++big_answers[answer];
                        if (answer != 200) std::this_thread::sleep_for(1s);
                    }
                });
                Poster poster(server.port(), light);
                for (std::int64_t b = 0; Clock::now() - start < kFor; ++b) {
                    std::this_thread::sleep_until(start + b * kSmallEvery);
                    const auto sent = Clock::now();
                    const unsigned answer = poster.post(keyed_batch("small", b * kSmallPoints, kSmallPoints, {"acc"},
                                                                    [](std::int64_t step, std::size_t) { return 1.0 * static_cast<double>(step); }));
                    slowest_small_s = std::max(slowest_small_s, std::chrono::duration<double>(Clock::now() - sent).count());
                    ++small_answers[answer];
                    if (answer == 200) small_acknowledged += kSmallPoints;
                }
                grower.join();
                std::error_code error;
                big_file_mb = static_cast<double>(std::filesystem::file_size(files / "heavy" / "grow" / "metrics" / "loss@.json", error)) / 1e6;
                const auto term = Clock::now();
                server.terminate();
                status = server.wait();
                ended_after_s = std::chrono::duration<double>(Clock::now() - term).count();
                dropped = dropped_logged(dir / "logs");
            }
            ServerProcess again(dir, dir / "bench.db", file_store);
            Client reader(again.port(), light);
            if (reader.request("GET", "/api/v1/metrics?run_id=small&key=acc&max_points=100000") == 200) {
                small_stored = 0;
                const std::string& body = reader.body();
                for (auto at = body.find("\"step\""); at != std::string::npos; at = body.find("\"step\"", at + 1)) ++small_stored;
            }
        }
        std::filesystem::remove_all(dir);
        for (const auto& [status_code, n] : small_answers)
            state.counters["small_answers_" + std::to_string(status_code)] = static_cast<double>(n);
        for (const auto& [status_code, n] : big_answers)
            state.counters["big_answers_" + std::to_string(status_code)] = static_cast<double>(n);
        state.counters["small_slowest_answer_s"] = slowest_small_s;
        state.counters["small_points_acknowledged"] = static_cast<double>(small_acknowledged);
        state.counters["small_points_stored"] = static_cast<double>(small_stored);
        state.counters["big_file_mb"] = big_file_mb;
        state.counters["exit_status"] = exit_status(status);
        state.counters["ended_after_term_s"] = ended_after_s;
        state.counters["batches_dropped_logged"] = dropped;
    }
}
BENCHMARK(BM_GrowingSeriesBesideSmallBatches)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ShutdownUnderALock(benchmark::State& state) {
    constexpr int kPoints = 10;
    constexpr auto kEvery = 500ms;
    constexpr auto kLockAt = 2s;
    constexpr auto kTermAt = 12s;
    constexpr auto kPostLimit = 90s;
    for (auto _ : state) {
        const auto dir = fresh_dir("vondrik-shutdown-lock");
        std::map<unsigned, std::int64_t> answers;
        std::int64_t acknowledged = 0;
        std::int64_t stored = 0;
        double ended_after_s = -1;
        double dropped = -1;
        int status = 0;
        {
            ServerProcess server(dir);
            const std::string token = server.user_token("bench");
            server.add_run(token, "locked");
            RawConnection holder(server.database());
            std::atomic<bool> ended{false};
            const auto start = Clock::now();
            std::thread signals([&] {
                std::this_thread::sleep_until(start + kLockAt);
                holder.exec("BEGIN IMMEDIATE");
                std::this_thread::sleep_until(start + kTermAt);
                server.terminate();
                status = server.wait();
                ended_after_s = std::chrono::duration<double>(Clock::now() - (start + kTermAt)).count();
                ended = true;
            });
            Poster poster(server.port(), token);
            for (int b = 0; !ended && Clock::now() - start < kPostLimit; ++b) {
                std::this_thread::sleep_until(start + b * kEvery);
                if (ended) break;
                const unsigned answer = poster.post(metric_batch("locked", b, 1, kPoints));
                ++answers[answer];
                if (answer == 200) acknowledged += kPoints;
            }
            signals.join();
            holder.exec("ROLLBACK");
            stored = holder.count("SELECT COUNT(*) FROM metrics");
            dropped = dropped_logged(dir / "logs");
        }
        std::filesystem::remove_all(dir);
        count_answers(state, answers);
        state.counters["points_acknowledged"] = static_cast<double>(acknowledged);
        state.counters["points_stored"] = static_cast<double>(stored);
        state.counters["batches_dropped_logged"] = dropped;
        state.counters["exit_status"] = exit_status(status);
        state.counters["ended_after_term_s"] = ended_after_s;
    }
}
BENCHMARK(BM_ShutdownUnderALock)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
