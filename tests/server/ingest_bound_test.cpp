// Ingest over the real transport with a small bound on decoded memory: requests take their room
// before their bodies are read, the room held never passes the bound, clients wait their turn
// instead of failing, and every acknowledged batch is stored.

#include "core/ingest/ingest_queue.hpp"
#include "core/ingest/writer.hpp"
#include "tests/server/auth_test_support.hpp"
#include "tests/server/http_test_util.hpp"
#include "tests/server/loopback_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <optional>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace vondrik {
namespace {

using namespace std::chrono_literals;
using vondrik::testing::connect_to;

// Array-form envelopes of one metric each, steps from `first`.
std::string metric_batch(std::string_view run_id, int first, int count) {
    auto be = [](std::string& out, std::uint64_t v, int width) {
        for (int k = width - 1; k >= 0; --k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
    };
    auto str = [](std::string& out, std::string_view s) {
        out.push_back(static_cast<char>(0xA0 | s.size()));
        out.append(s);
    };
    std::string out = "\xDC";
    be(out, static_cast<std::uint64_t>(count), 2);
    for (int step = first; step < first + count; ++step) {
        out += '\x96';
        str(out, "metric");
        str(out, run_id);
        out += '\xCD';
        be(out, static_cast<std::uint64_t>(step), 2);
        out += '\xCB';
        be(out, std::bit_cast<std::uint64_t>(1000.0), 8);
        str(out, "");
        out += '\x81';
        str(out, "loss");
        out += '\xCB';
        be(out, std::bit_cast<std::uint64_t>(0.5 * step), 8);
    }
    return out;
}

// Looks at the queue each time the writer hands over a batch: the room held then, reservations
// of requests still reading or decoding included.
class PeakTap final : public BatchTap {
public:
    explicit PeakTap(std::shared_ptr<IngestQueue> queue) : queue_(std::move(queue)) {}
    StorageResult<void> on_batch(const ConvertedBatch&) override {
        peak_ = std::max(peak_.load(), queue_->bytes());
        return {};
    }
    std::size_t peak() const { return peak_.load(); }

private:
    std::shared_ptr<IngestQueue> queue_;
    std::atomic<std::size_t> peak_{0};  // written by the writer only
};


// Sends one request on a kept-alive connection and reads its answer; the status, 0 on failure.
unsigned exchange(int fd, std::string& buffer, const std::string& request) {
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return 0;
        sent += static_cast<std::size_t>(n);
    }
    char tmp[4096];
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return 0;
        buffer.append(tmp, static_cast<std::size_t>(n));
    }
    std::string head = buffer.substr(0, end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t length = 0;
    if (const auto at = head.find("content-length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
    while (buffer.size() < end + 4 + length) {
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return 0;
        buffer.append(tmp, static_cast<std::size_t>(n));
    }
    buffer.erase(0, end + 4 + length);
    return static_cast<unsigned>(std::stoul(head.substr(9, 3)));
}

// The server's ingest path over a loopback port: the real routes, transport and writer, an ingest
// queue bounded to `kBound` decoded bytes, and alice's run "ra".
class IngestBound : public ::testing::Test, protected auth_testing::AuthFixture {
protected:
    static constexpr std::size_t kBound = 64 * 1024;

    void SetUp() override {
        state = testing::bare_state();
        state.storage = storage;
        state.auth = std::shared_ptr<AuthState>(make_auth().release());
        state.ingest_tx = queue;
        const auto alice = add_user("alice", "experimenter");
        ASSERT_TRUE(storage->create_api_token("tok-alice", alice, "t", std::nullopt));
        RunMeta run;
        run.run_id = "ra";
        run.project = "p";
        run.state = "running";
        run.owner_id = alice;
        ASSERT_TRUE(storage->upsert_run(run));

        TapList taps;
        taps.push_back(std::make_unique<SharedTap>(peak));
        writer = std::thread([queue = queue, store = storage, taps = std::move(taps)]() mutable {
            run_ingestion_writer_with_taps(std::move(queue), std::move(store), std::move(taps));
        });
        server.emplace(state);
    }

    // Stops the server, then lets the writer store everything queued.
    void stop() {
        if (!server) return;
        server.reset();
        queue->close();
        writer.join();
    }
    void TearDown() override { stop(); }

    static std::string request(const std::string& batch) {
        return "POST /api/v1/ingest HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer tok-alice\r\nContent-Length: " +
               std::to_string(batch.size()) + "\r\n\r\n" + batch;
    }

    std::shared_ptr<IngestQueue> queue = std::make_shared<IngestQueue>(100, kBound);
    std::shared_ptr<PeakTap> peak = std::make_shared<PeakTap>(queue);
    AppState state;
    std::thread writer;
    std::optional<testing::LoopbackServer> server;
};

TEST_F(IngestBound, RequestsWaitForRoomBeforeTheirBodiesAndEveryAcknowledgedBatchIsStored) {
    // Room for about three requests of this size at once.
    constexpr int kClients = 6;
    constexpr int kBatches = 8;
    constexpr int kSteps = 60;
    ASSERT_GT(metric_batch("ra", 0, kSteps).size() * 9, kBound / 4);
    ASSERT_LT(metric_batch("ra", 0, kSteps).size() * 9, kBound / 2);

    std::atomic<int> acknowledged{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            const int fd = connect_to(server->port());
            std::string buffer;
            for (int b = 0; b < kBatches; ++b) {
                if (exchange(fd, buffer, request(metric_batch("ra", (c * kBatches + b) * kSteps, kSteps))) == 200)
                    ++acknowledged;
                else
                    ++failed;
            }
            ::close(fd);
        });
    }
    for (auto& t : clients) t.join();
    stop();

    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(acknowledged.load(), kClients * kBatches);
    auto rows = storage->metrics();
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(acknowledged.load() * kSteps));
    std::sort(rows.begin(), rows.end(), [](const MetricRow& a, const MetricRow& b) { return a.step < b.step; });
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].step, static_cast<std::int64_t>(i));
    EXPECT_LE(peak->peak(), kBound);
    EXPECT_GT(peak->peak(), 0u);
    EXPECT_EQ(queue->bytes(), 0u);
}

// While the bound is taken, a request waits with its body unread: one that gives up then has
// stored nothing and holds nothing, and one that stays is served once there is room.
TEST_F(IngestBound, ARequestWaitsWithItsBodyUnreadWhileThereIsNoRoom) {
    // Hold the whole bound, as requests still reading their bodies would.
    std::optional<IngestQueue::Reservation> held;
    queue->async_reserve(kBound, [&](IngestQueue::Reservation room) { held.emplace(std::move(room)); });
    ASSERT_TRUE(held && *held);

    const std::string leaving = request(metric_batch("ra", 1000, 10));
    const std::string staying = request(metric_batch("ra", 0, 10));
    const int gives_up = connect_to(server->port());
    const int waits = connect_to(server->port());
    for (const int fd : {gives_up, waits}) {
        const std::string& whole = fd == gives_up ? leaving : staying;
        ASSERT_EQ(::send(fd, whole.data(), whole.size(), MSG_NOSIGNAL), static_cast<ssize_t>(whole.size()));
    }
    while (queue->waiting_senders() != 2) std::this_thread::yield();
    ::close(gives_up);

    held.reset();  // room again: both get it in turn; the one that left finds its client gone
    std::string buffer;
    EXPECT_EQ(exchange(waits, buffer, ""), 200u);
    ::close(waits);
    stop();
    const auto rows = storage->metrics();
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_LT(rows.back().step, 1000);
    EXPECT_EQ(queue->bytes(), 0u);
}

}  // namespace
}  // namespace vondrik
