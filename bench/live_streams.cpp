// Many viewers, one writer. Each figure is measured against its own baseline within one
// repetition, since the machine may be busy with other work:
// - ingest over HTTP (4 clients posting 1,000-point batches, one metric per envelope, until the
//   writer has stored every point) with 0, 50 and 200 open event streams on the ingested runs,
//   each read continuously; the rates with streams as a share of the rate without;
// - one run logged at 20,000 events per second with one stream reading it: events received of
//   events sent;
// - GET /api/v1/auth/me against GET /api/v1/version over 64 connections.
// All traffic stays on 127.0.0.1, and every loop is bounded in count and time.

#include "bench/metric_server_fixture.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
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

// Each client sends at most 500 batches of 1,000 points (500,000 points). It stops earlier once
// kIngestTime has passed, so each run is bounded in both count and time.
constexpr int kClients = 4;
constexpr int kPointsPerBatch = 1'000;
constexpr int kMaxBatchesPerClient = 500;
constexpr auto kIngestTime = std::chrono::seconds(6);
// The marker starts with a newline, so it matches only where an event line begins. Each metric
// event a stream receives is counted by finding this string.
constexpr std::string_view kMetricFrame = "\nevent: metric\n";

// Client c posts to run live-run-c, and stream i watches the run of client i % kClients.
std::string run_of(int client) { return "live-run-" + std::to_string(client); }

// Open event streams, read continuously by a few threads that count the metric frames each
// stream receives.
class StreamReaders {
public:
    // Streams are connected, subscribed and checked one at a time on the calling thread, using
    // blocking reads. The reader threads start only after all streams are registered, so streams_
    // never changes while they run and needs no lock. A failed connection or a refused stream
    // throws from here.
    StreamReaders(unsigned short port, const std::vector<std::string>& run_ids, int threads = 2) {
        // There is one epoll instance per reader thread, and each thread waits only on its own
        // instance.
        for (int t = 0; t < threads; ++t) polls_.push_back(::epoll_create1(0));
        for (std::size_t i = 0; i < run_ids.size(); ++i) {
            auto s = std::make_unique<Stream>();
            s->fd = connect_loopback(port);
            const std::string req = "GET /api/v1/runs/" + run_ids[i] +
                                    "/stream HTTP/1.1\r\nhost: bench\r\nauthorization: Bearer " + kToken + "\r\n\r\n";
            // A short send counts as a failure. MSG_NOSIGNAL makes a closed peer return an error
            // instead of raising SIGPIPE.
            if (::send(s->fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
                throw std::runtime_error("stream request failed");
            // The head comes after the subscription: once it is here, the stream gets every event.
            std::string head;
            // A read may run past the end of the head into the first events, so that remainder is
            // counted below.
            while (head.find("\r\n\r\n") == std::string::npos) {
                char buf[4096];
                const auto n = ::recv(s->fd, buf, sizeof buf, 0);
                if (n <= 0) throw std::runtime_error("stream closed before its head");
                head.append(buf, static_cast<std::size_t>(n));
            }
            if (!head.starts_with("HTTP/1.1 200")) throw std::runtime_error("stream refused");
            // Counts whatever followed the head in the last read, so frames that arrived together
            // with the head are not lost.
            s->count(std::string_view(head).substr(head.find("\r\n\r\n") + 4));
            ::fcntl(s->fd, F_SETFL, ::fcntl(s->fd, F_GETFL) | O_NONBLOCK);
            epoll_event ev{};
            ev.events = EPOLLIN;
            // The pointer stays valid while the vector grows, because each Stream has its own heap
            // allocation owned by streams_.
            ev.data.ptr = s.get();
            ::epoll_ctl(polls_[i % polls_.size()], EPOLL_CTL_ADD, s->fd, &ev);
            streams_.push_back(std::move(s));
        }
        for (int poll : polls_) threads_.emplace_back([this, poll] { read_loop(poll); });
    }

    // The order matters. Threads see stop_ within one 50 ms epoll_wait timeout and are joined
    // before any descriptor they read is closed.
    ~StreamReaders() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        for (auto& s : streams_) ::close(s->fd);
        for (int poll : polls_) ::close(poll);
    }

    std::uint64_t frames(std::size_t i) const { return streams_[i]->frames.load(); }
    std::uint64_t total_frames() const {
        std::uint64_t sum = 0;
        for (const auto& s : streams_) sum += s->frames.load();
        return sum;
    }

    // Waits (at most `limit`) until no stream has received anything for a moment.
    void settle(std::chrono::milliseconds limit) const {
        // Compares the total 200 ms apart and returns at the first interval with no new frame. A 3
        // s limit allows at most 15 comparisons.
        const auto end = Clock::now() + limit;
        auto last = total_frames();
        while (Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const auto now = total_frames();
            if (now == last) return;
            last = now;
        }
    }

private:
    struct Stream {
        int fd = -1;
        std::string carry;  // the last bytes read, where a frame's marker may begin
        std::atomic<std::uint64_t> frames{0};

        // Counts markers without copying what was read: only a marker split between two reads
        // is looked for in the few bytes around the split.
        void count(std::string_view data) {
            // keep is one byte shorter than the 15-byte marker, i.e. 14. Neither the carried tail
            // nor the first 14 bytes of new data can hold a whole marker. So the window of carry
            // plus head finds only a marker that straddles the split, never one counted elsewhere.
            constexpr std::size_t keep = kMetricFrame.size() - 1;
            carry.append(data.substr(0, std::min(keep, data.size())));
            std::uint64_t found = carry.find(kMetricFrame) != std::string::npos ? 1 : 0;
            // Searching again from at + 1 also counts markers that share a newline: "\nevent:
            // metric\nevent: metric\n" holds two.
            for (auto at = data.find(kMetricFrame); at != std::string_view::npos; at = data.find(kMetricFrame, at + 1))
                ++found;
            // Relaxed order is enough because the counter publishes no other data.
            frames.fetch_add(found, std::memory_order_relaxed);
            // The new carry is the last 14 bytes seen. After a short read, old and new bytes are
            // trimmed to 14: 14 carried plus 5 read gives 19, and the first 5 are erased.
            if (data.size() >= keep) {
                carry.assign(data.substr(data.size() - keep));
            } else if (carry.size() > keep) {
                carry.erase(0, carry.size() - keep);
            }
        }
    };

    // Uses level-triggered EPOLLIN with a 50 ms timeout, so stop_ is checked at least every 50 ms
    // even when no stream has data.
    void read_loop(int poll) {
        std::array<epoll_event, 64> events;
        // One 64 KiB buffer per thread. count keeps no view into it after returning, only a copied
        // carry.
        std::vector<char> buf(1 << 16);
        while (!stop_) {
            const int n = ::epoll_wait(poll, events.data(), static_cast<int>(events.size()), 50);
            for (int i = 0; i < n; ++i) {
                auto* s = static_cast<Stream*>(events[i].data.ptr);
                // Drains a ready stream until recv has nothing more to give or the peer closes.
                while (true) {
                    const auto got = ::recv(s->fd, buf.data(), buf.size(), 0);
                    if (got <= 0) break;
                    s->count(std::string_view(buf.data(), static_cast<std::size_t>(got)));
                }
            }
        }
    }

    std::vector<int> polls_;
    std::vector<std::unique_ptr<Stream>> streams_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
};

// delivered stays 0 for a run with no streams.
struct IngestFigures {
    double points_per_second = 0;
    double delivered = 0;  // share of their runs' events that the streams received
};

// 4 clients post for kIngestTime (or until their batches run out); timed until stored.
IngestFigures ingest_with_streams(int stream_count) {
    const auto dir = fresh_dir("vondrik-live-streams");
    IngestFigures figures;
    {
        MetricServer server(open_sqlite(dir));
        // Builds 4 × 500 = 2,000 bodies ahead of time. Batch b of a client starts at step b ×
        // 1,000, so no two batches of a run share a step.
        std::vector<std::vector<std::string>> bodies(kClients);
        for (int c = 0; c < kClients; ++c) {
            server.add_run(run_of(c));
            for (int b = 0; b < kMaxBatchesPerClient; ++b)
                bodies[c].push_back(metric_batch(run_of(c), std::int64_t{b} * kPointsPerBatch, kPointsPerBatch, 1));
        }
        std::vector<std::string> watched;
        // With 50 streams, runs 0 and 1 get 13 watchers and runs 2 and 3 get 12. With 200 streams,
        // each run gets 50.
        for (int i = 0; i < stream_count; ++i) watched.push_back(run_of(i % kClients));
        // Declared after the server and before the clients, so the readers are destroyed after the
        // clients and before the server.
        StreamReaders readers(server.port(), watched);
        std::vector<std::unique_ptr<Client>> clients;
        for (int c = 0; c < kClients; ++c) clients.push_back(std::make_unique<Client>(server.port()));

        // Each element is written only by its own sender thread and read after all senders are
        // joined.
        std::array<std::uint64_t, kClients> acked{};
        const auto start = Clock::now();
        std::vector<std::thread> senders;
        for (int c = 0; c < kClients; ++c) {
            senders.emplace_back([&, c] {
                for (const auto& body : bodies[c]) {
                    // The time is checked before each post, so a batch already sent completes and
                    // a client may run past kIngestTime by one request.
                    if (Clock::now() - start >= kIngestTime) break;
                    // An exception leaving a sender thread's function calls std::terminate, so a
                    // refused batch ends the process.
                    if (clients[c]->request("POST", "/api/v1/ingest", body, "application/msgpack") != 200)
                        throw std::runtime_error("ingest refused");
                    acked[c] += kPointsPerBatch;
                }
            });
        }
        for (auto& t : senders) t.join();
        std::uint64_t total = 0;
        for (auto a : acked) total += a;
        // The clock runs until the writer has stored every acknowledged point, so a slow writer
        // lowers the rate even when posting is fast.
        wait_metric_rows(dir, static_cast<std::int64_t>(total));
        const std::chrono::duration<double> elapsed = Clock::now() - start;
        // For example, 1,200,000 points stored within 6.5 s gives about 184,615 points per second.
        figures.points_per_second = static_cast<double>(total) / elapsed.count();

        if (stream_count > 0) {
            readers.settle(std::chrono::seconds(3));
            double expected = 0;
            // One frame is expected per acknowledged point of the watched run. With 200 streams
            // and 300,000 points acknowledged per client, expected is 200 × 300,000 = 60,000,000.
            for (int i = 0; i < stream_count; ++i) expected += static_cast<double>(acked[i % kClients]);
            figures.delivered = static_cast<double>(readers.total_frames()) / expected;
        }
    }
    std::filesystem::remove_all(dir);
    return figures;
}

// The three stream counts run back to back in each repetition, so each ratio compares runs made
// under the same machine load. For example, 180,000 against 200,000 points per second gives
// 50_vs_none of 0.9.
void BM_IngestWithOpenStreams(benchmark::State& state) {
    for (auto _ : state) {
        const auto none = ingest_with_streams(0);
        const auto fifty = ingest_with_streams(50);
        const auto two_hundred = ingest_with_streams(200);
        state.counters["none_pts/s"] = none.points_per_second;
        state.counters["50_pts/s"] = fifty.points_per_second;
        state.counters["200_pts/s"] = two_hundred.points_per_second;
        state.counters["50_vs_none"] = fifty.points_per_second / none.points_per_second;
        state.counters["200_vs_none"] = two_hundred.points_per_second / none.points_per_second;
        state.counters["50_delivered"] = fifty.delivered;
        state.counters["200_delivered"] = two_hundred.delivered;
    }
}
BENCHMARK(BM_IngestWithOpenStreams)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)->Repetitions(5);

// One run logs 20,000 events a second (200 one-metric envelopes every 10 ms for 3 s) while one
// stream of it reads continuously: every event must arrive.
void BM_StreamKeepsUpWithOneRun(benchmark::State& state) {
    // 300 batches × 200 envelopes = 60,000 events over 300 × 10 ms = 3 s, which is 20,000 events
    // per second.
    constexpr int kBatches = 300;
    constexpr int kEnvelopes = 200;
    constexpr auto kEvery = std::chrono::milliseconds(10);
    for (auto _ : state) {
        const auto dir = fresh_dir("vondrik-live-paced");
        std::uint64_t received = 0;
        const std::uint64_t sent = std::uint64_t{kBatches} * kEnvelopes;
        {
            MetricServer server(open_sqlite(dir));
            server.add_run("paced");
            std::vector<std::string> bodies;
            for (int b = 0; b < kBatches; ++b)
                bodies.push_back(metric_batch("paced", std::int64_t{b} * kEnvelopes, kEnvelopes, 1));
            StreamReaders reader(server.port(), {"paced"}, 1);
            Client client(server.port());
            const auto start = Clock::now();
            for (int b = 0; b < kBatches; ++b) {
                // Sleeps until an absolute time measured from start, so a slow post does not shift
                // later batches. When behind schedule, the next batch is posted at once.
                std::this_thread::sleep_until(start + b * kEvery);
                if (client.request("POST", "/api/v1/ingest", bodies[b], "application/msgpack") != 200)
                    throw std::runtime_error("ingest refused");
            }
            // The writer must first store every event. The stream then gets up to 5 s more,
            // checked every 10 ms.
            wait_metric_rows(dir, static_cast<std::int64_t>(sent));
            const auto end = Clock::now() + std::chrono::seconds(5);
            while (reader.frames(0) < sent && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            received = reader.frames(0);
        }
        std::filesystem::remove_all(dir);
        state.counters["events_sent"] = static_cast<double>(sent);
        state.counters["events_received"] = static_cast<double>(received);
        state.counters["events_lost"] = static_cast<double>(sent - received);
    }
}
BENCHMARK(BM_StreamKeepsUpWithOneRun)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)->Repetitions(3);

// Requests per second over `connections` keep-alive connections for `time`.
double request_rate(unsigned short port, const std::string& raw, int connections, std::chrono::milliseconds time) {
    // Each thread gets its own connection, and all connections are opened before the clock starts.
    std::vector<std::unique_ptr<HttpClient>> clients;
    for (int i = 0; i < connections; ++i) clients.push_back(std::make_unique<HttpClient>(port));
    std::atomic<std::uint64_t> done{0};
    std::atomic<bool> failed{false};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (auto& client : clients) {
        // The raw pointer stays valid because clients outlives the threads, which are joined
        // before returning.
        threads.emplace_back([&, c = client.get()] {
            std::uint64_t mine = 0;
            // A thread stops at its first answer other than 200 and sets failed. The other threads
            // go on until time runs out.
            while (Clock::now() - start < time) {
                if (c->exchange(raw) != 200) {
                    failed = true;
                    break;
                }
                ++mine;
            }
            // Each thread counts locally and adds once, so the shared counter is not contended on
            // every request.
            done += mine;
        });
    }
    for (auto& t : threads) t.join();
    if (failed) throw std::runtime_error("request refused");
    // Elapsed is taken after the join, so it includes the last exchanges that finish past the time
    // limit.
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    return static_cast<double>(done.load()) / elapsed.count();
}

void BM_AuthMeAgainstVersion(benchmark::State& state) {
    constexpr int kConnections = 64;
    constexpr auto kTime = std::chrono::milliseconds(2'000);
    for (auto _ : state) {
        const auto dir = fresh_dir("vondrik-live-auth");
        double version = 0;
        double me = 0;
        {
            MetricServer server(open_sqlite(dir));
            // Both rates are measured one after the other against the same server. The version
            // request carries no token; the auth/me request carries the bench token.
            version = request_rate(server.port(), "GET /api/v1/version HTTP/1.1\r\nhost: bench\r\n\r\n", kConnections,
                                   kTime);
            me = request_rate(server.port(),
                              std::string("GET /api/v1/auth/me HTTP/1.1\r\nhost: bench\r\nauthorization: Bearer ") +
                                  kToken + "\r\n\r\n",
                              kConnections, kTime);
        }
        std::filesystem::remove_all(dir);
        state.counters["version_req/s"] = version;
        state.counters["me_req/s"] = me;
        state.counters["me_vs_version"] = me / version;
    }
}
BENCHMARK(BM_AuthMeAgainstVersion)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace
