// Ingest over the real transport with a small bound on decoded memory: a request without a
// valid token is refused from its head and holds nothing; others wait for room for their bodies
// before these are read and for their decoded batches once counted, by turns between users,
// each wait with a deadline; the room held never passes the bound, and every acknowledged batch
// is stored, none of a client that left.

#include "core/ingest/batch_names.hpp"
#include "core/ingest/envelope_decoder.hpp"
#include "core/ingest/ingest_queue.hpp"
#include "core/ingest/writer.hpp"
#include "core/storage/access_count.hpp"
#include "server/http/server.hpp"
#include "tests/server/auth_test_support.hpp"
#include "tests/server/gate_tap.hpp"
#include "tests/server/http_test_util.hpp"
#include "tests/server/loopback_server.hpp"
#include "tests/server/small_slice.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <latch>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vondrik {
namespace {

using namespace std::chrono_literals;
using vondrik::testing::connect_to;
using vondrik::testing::exchange;
using vondrik::testing::read_to_end;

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

void send_whole(int fd, const std::string& data) {
    ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}


// A storage that counts the writes that change who a token names or who may write a run, as the
// real ones do (Storage::access_generation), and where a run can be taken over by another owner
// (as a record stored over it does on the file store).
class CountingStorage final : public testing::MemoryStorage {
public:
    std::optional<std::uint64_t> access_generation() const override { return count_.now(); }
    StorageResult<void> delete_api_token(const std::string& token) const override {
        const auto counted = count_.change();
        return MemoryStorage::delete_api_token(token);
    }
    StorageResult<std::optional<RunMeta>> get_run(const std::string& run_id) const override {
        auto run = MemoryStorage::get_run(run_id);
        std::lock_guard lock(owners_mutex_);
        if (run && *run && owners_.contains(run_id)) (*run)->owner_id = owners_.at(run_id);
        return run;
    }
    void take_over(const std::string& run_id, std::int64_t owner) const {
        const auto counted = count_.change();
        std::lock_guard lock(owners_mutex_);
        owners_[run_id] = owner;
    }

private:
    AccessCount count_;
    mutable std::mutex owners_mutex_;
    mutable std::map<std::string, std::int64_t> owners_;
};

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
        state.ingest_bodies = std::make_shared<BodyLine>(body_bound, largest_body);
        for (const auto* name : {"alice", "bob"}) {
            const auto id = add_user(name, "experimenter");
            ASSERT_TRUE(storage->create_api_token(std::string("tok-") + name, id, "t", std::nullopt));
            RunMeta run;
            run.run_id = std::string("r") + name[0];
            run.project = "p";
            run.state = "running";
            run.owner_id = id;
            ASSERT_TRUE(storage->upsert_run(run));
        }

        TapList taps;
        taps.push_back(std::make_unique<SharedTap>(peak));
        taps.push_back(std::make_unique<SharedTap>(hold));
        writer = std::thread([queue = queue, store = storage, taps = std::move(taps)]() mutable {
            run_ingestion_writer_with_taps(std::move(queue), std::move(store), std::move(taps));
        });
        server.emplace(state, limits);
    }

    // Stops the server, then lets the writer store everything queued.
    void stop() {
        if (!server) return;
        server.reset();
        queue->close();
        writer.join();
    }
    void TearDown() override { stop(); }

    static std::string request(const std::string& batch, const std::string& token = "tok-alice") {
        return "POST /api/v1/ingest HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + token + "\r\nContent-Length: " +
               std::to_string(batch.size()) + "\r\n\r\n" + batch;
    }

    // The line of bodies being read, or of decoded batches: room held, its bound, waiters.
    std::size_t held(bool bodies) const { return bodies ? state.ingest_bodies->bytes() : queue->bytes(); }
    std::size_t bound(bool bodies) const { return bodies ? state.ingest_bodies->max_bytes() : queue->max_bytes(); }
    std::size_t waiting(bool bodies) const {
        return bodies ? state.ingest_bodies->waiting() : queue->waiting_senders();
    }
    // Room of another client holding the whole of a line, once what earlier requests hold there
    // is given back (the writer takes their batches, their handlers end).
    struct Whole {
        IngestQueue::Reservation batch;
        BodyLine::Room body;
        void release() {
            batch.release();
            body.release();
        }
    };
    Whole hold_whole(bool bodies) {
        while (held(bodies) != 0) std::this_thread::yield();
        Whole whole;
        if (bodies) {
            whole.body = state.ingest_bodies->open(ClientKey::user(999), bound(true));
            EXPECT_TRUE(state.ingest_bodies->try_step(whole.body, bound(true)));
        } else {
            queue->async_reserve(queue->max_bytes(), ClientKey::user(999), [&](IngestQueue::Reservation room) { whole.batch = std::move(room); });
            EXPECT_TRUE(whole.batch);
        }
        return whole;
    }

    std::size_t body_bound = kIngestBodyBytes;
    std::size_t largest_body = http::kBodyLimit;
    http::ConnectionLimits limits;
    std::shared_ptr<IngestQueue> queue = std::make_shared<IngestQueue>(100, kBound);
    std::shared_ptr<PeakTap> peak = std::make_shared<PeakTap>(queue);
    std::shared_ptr<testing::GateTap> hold = std::make_shared<testing::GateTap>(true);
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
                if (exchange(fd, buffer, request(metric_batch("ra", (c * kBatches + b) * kSteps, kSteps))).status == 200)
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

// While a line is full, a request waits in it (for room for its body, its body unread; or for
// room for its decoded batch): one whose client gives up meanwhile has stored nothing and holds
// nothing once let in, and one that stays is served once there is room.
TEST_F(IngestBound, AClientThatLeavesWhileWaitingInEitherLineStoresNothing) {
    for (const bool bodies : {true, false}) {
        SCOPED_TRACE(bodies ? "waiting for room for the body" : "waiting for room for the decoded batch");
        auto whole = hold_whole(bodies);
        const std::string leaving = request(metric_batch("ra", 1000, 10));
        const std::string staying = request(metric_batch("ra", bodies ? 0 : 10, 10));
        const int gives_up = connect_to(server->port());
        const int waits = connect_to(server->port());
        send_whole(gives_up, leaving);
        send_whole(waits, staying);
        while (waiting(bodies) != 2) std::this_thread::yield();
        ::close(gives_up);

        whole.release();  // room again: both get it in turn; the one that left finds its client gone
        std::string buffer;
        EXPECT_EQ(exchange(waits, buffer, "").status, 200u);
        ::close(waits);
    }
    stop();
    const auto rows = storage->metrics();
    ASSERT_EQ(rows.size(), 20u);
    for (const auto& row : rows) EXPECT_LT(row.step, 1000);
    EXPECT_EQ(queue->bytes(), 0u);
    EXPECT_EQ(state.ingest_bodies->bytes(), 0u);
}

// A batch holds its room until the writer has stored it and shown it to the taps, not only while
// it is queued: a batch that does not fit beside it waits meanwhile, and goes in once it is done.
TEST_F(IngestBound, ABatchHoldsItsRoomUntilTheWriterHasFinishedIt) {
    int steps = 10;
    while (*count_envelope_batch(metric_batch("ra", 0, steps)) <= kBound / 2) steps += 10;
    const std::size_t room = *count_envelope_batch(metric_batch("ra", 0, steps));
    ASSERT_LE(room, kBound);
    hold->hold();
    const int first = connect_to(server->port());
    std::string buffer;
    ASSERT_EQ(exchange(first, buffer, request(metric_batch("ra", 0, steps))).status, 200u);
    hold->entered.wait();  // the writer has stored it and shows it to the taps
    EXPECT_EQ(queue->size(), 0u);
    EXPECT_EQ(queue->bytes(), room);

    const int second = connect_to(server->port());
    send_whole(second, request(metric_batch("ra", steps, steps)));
    while (queue->waiting_senders() == 0 && queue->size() == 0) std::this_thread::yield();
    EXPECT_EQ(queue->size(), 0u);  // not let in beside the first
    EXPECT_EQ(queue->waiting_senders(), 1u);

    hold->release();
    std::string second_buffer;
    EXPECT_EQ(exchange(second, second_buffer, "").status, 200u);
    ::close(first);
    ::close(second);
    stop();
    EXPECT_EQ(storage->metrics().size(), static_cast<std::size_t>(2 * steps));
    EXPECT_EQ(queue->bytes(), 0u);
}

// A batch that alone decodes to more than the whole bound is refused from its count, before
// anything of it is built, and holds nothing afterwards; the next request on the connection is served.
TEST_F(IngestBound, ABatchLargerThanTheBoundAloneIsRefused) {
    int steps = 100;
    while (*count_envelope_batch(metric_batch("ra", 0, steps)) <= kBound) steps += 100;
    const int fd = connect_to(server->port());
    std::string buffer;
    EXPECT_EQ(exchange(fd, buffer, request(metric_batch("ra", 0, steps))).status, 413u);
    EXPECT_EQ(exchange(fd, buffer, request(metric_batch("ra", 0, 3))).status, 200u);
    ::close(fd);
    stop();
    EXPECT_EQ(storage->metrics().size(), 3u);
    EXPECT_EQ(queue->bytes(), 0u);
    EXPECT_EQ(state.ingest_bodies->bytes(), 0u);
}

// A request without a valid token is answered from its head alone: no "100 Continue", no room
// taken in either line, the connection closed with its body unread; others go on meanwhile.
TEST_F(IngestBound, AStrangerIsRefusedFromItsHeadAndHoldsNothing) {
    const std::string heads[] = {
        "POST /api/v1/ingest HTTP/1.1\r\nHost: t\r\nContent-Length: 2097152\r\n\r\n",
        "POST /api/v1/ingest HTTP/1.1\r\nHost: t\r\nContent-Length: 2097152\r\nExpect: 100-continue\r\n\r\n",
        "POST /api/v1/ingest HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer nope\r\nTransfer-Encoding: chunked\r\n\r\n",
    };
    // A real client's batch waits for room for its decoded form meanwhile.
    auto whole = hold_whole(false);
    const int real = connect_to(server->port());
    const std::string batch = metric_batch("ra", 0, 5);
    send_whole(real, request(batch));
    while (queue->waiting_senders() != 1) std::this_thread::yield();

    for (const auto& head : heads) {
        const int fd = connect_to(server->port());
        send_whole(fd, head);
        const std::string answer = read_to_end(fd);  // ends: the server closed the connection
        ::close(fd);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << answer;
        EXPECT_EQ(answer.find(" 100 "), std::string::npos) << answer;
        EXPECT_EQ(state.ingest_bodies->bytes(), batch.size());  // the real client's body alone
        EXPECT_EQ(state.ingest_bodies->waiting(), 0u);
        EXPECT_EQ(queue->waiting_senders(), 1u);
    }
    whole.release();
    std::string buffer;
    EXPECT_EQ(exchange(real, buffer, "").status, 200u);
    ::close(real);
    stop();
    EXPECT_EQ(storage->metrics().size(), 5u);
}

// One user's flood waits behind its share while another user's batch goes in: the writer is held
// on bob's first batch, so nothing frees room meanwhile.
TEST_F(IngestBound, AnotherUsersBatchPassesAFloodWaitingForRoom) {
    // Bob's batches each take more than half of his share of the bound, so he holds one at a
    // time and the rest of his requests wait.
    const std::size_t share = kBound / IngestQueue::kClientShare;
    int steps = 1;
    while (*count_envelope_batch(metric_batch("rb", 0, steps)) <= share / 2) ++steps;
    ASSERT_LE(*count_envelope_batch(metric_batch("rb", 0, steps)), share);
    constexpr int kFlood = 6;

    hold->hold();
    const int first = connect_to(server->port());
    std::string buffer;
    ASSERT_EQ(exchange(first, buffer, request(metric_batch("rb", 0, steps), "tok-bob")).status, 200u);
    hold->entered.wait();  // the writer holds bob's first batch

    std::vector<int> flood;
    for (int k = 1; k <= kFlood; ++k) {
        flood.push_back(connect_to(server->port()));
        send_whole(flood.back(), request(metric_batch("rb", k * steps, steps), "tok-bob"));
    }
    while (queue->waiting_senders() != kFlood - 1 || queue->size() != 1) std::this_thread::yield();

    const int alice = connect_to(server->port());
    std::string alice_buffer;
    EXPECT_EQ(exchange(alice, alice_buffer, request(metric_batch("ra", 0, 3))).status, 200u);
    EXPECT_EQ(queue->waiting_senders(), static_cast<std::size_t>(kFlood - 1));  // bob's still wait

    hold->release();
    for (const int fd : flood) {
        std::string rest;
        EXPECT_EQ(exchange(fd, rest, "").status, 200u);
        ::close(fd);
    }
    ::close(first);
    ::close(alice);
    stop();
    EXPECT_EQ(storage->metrics().size(), static_cast<std::size_t>((kFlood + 1) * steps + 3));
}

// Under load every trip through the blocking pool waits for a thread to wake. A request whose
// body comes with its head crosses once: token, count, room, decoding and lookups together. One
// whose body comes later crosses for its token from the head, then once more for its lookups
// (its small body is counted and decoded on its own thread); one that must wait for room for its
// decoded batch crosses again only once let in.
TEST_F(IngestBound, AnIngestRequestCrossesTheBlockingPoolOnceUnlessItWaits) {
    auto& pool = *state.blocking;
    const struct {
        const char* name;
        bool body_later;
        bool waits;
        std::size_t before_room, total;  // trips before the wait for room, and in all
    } cases[] = {
        {"body with its head", false, false, 1, 1},
        {"body after its head", true, false, 2, 2},
        {"body with its head, waiting for room", false, true, 1, 2},
        {"body after its head, waiting for room", true, true, 1, 2},
    };
    std::int64_t step = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Whole> whole;
        if (c.waits) whole.emplace(hold_whole(false));
        const int fd = connect_to(server->port());
        const std::string whole_request = request(metric_batch("ra", step, 10));
        step += 10;
        const auto before = pool.jobs_posted();
        if (c.body_later) {
            const auto head_end = whole_request.find("\r\n\r\n") + 4;
            send_whole(fd, whole_request.substr(0, head_end));
            while (pool.jobs_posted() == before) std::this_thread::yield();  // the head is in, alone
            send_whole(fd, whole_request.substr(head_end));
        } else {
            send_whole(fd, whole_request);
        }
        std::string buffer;
        if (c.waits) {
            while (queue->waiting_senders() != 1) std::this_thread::yield();
            EXPECT_EQ(pool.jobs_posted() - before, c.before_room);
            whole->release();
        }
        EXPECT_EQ(exchange(fd, buffer, "").status, 200u);
        EXPECT_EQ(pool.jobs_posted() - before, c.total);
        ::close(fd);
    }
    stop();
    EXPECT_EQ(storage->metrics().size(), 40u);
}

// The same server with a short wait in line.
class IngestWait : public IngestBound {
protected:
    IngestWait() { limits.room_wait = std::chrono::milliseconds(200); }
};

// A request waits in either line at most its room_wait, then is answered 503 with Retry-After,
// leaves the line and holds nothing; the connection of one whose body was never read is closed.
TEST_F(IngestWait, ARequestWaitsForRoomAtMostItsDeadline) {
    for (const bool bodies : {true, false}) {
        SCOPED_TRACE(bodies ? "waiting for room for the body" : "waiting for room for the decoded batch");
        auto whole = hold_whole(bodies);
        const int fd = connect_to(server->port());
        std::string buffer;
        const auto answer = exchange(fd, buffer, request(metric_batch("ra", 0, 5)));
        EXPECT_EQ(answer.status, 503u);
        EXPECT_NE(answer.head.find("retry-after: 5"), std::string::npos) << answer.head;
        if (bodies) {
            EXPECT_EQ(read_to_end(fd), "");  // closed, the body unread
        }
        ::close(fd);
        EXPECT_EQ(waiting(bodies), 0u);
        EXPECT_EQ(held(bodies), bound(bodies));  // the holder's alone
    }
    stop();
    EXPECT_TRUE(storage->metrics().empty());
}

// Every wait of a request ends by one deadline, set by its head: a body that came in after it
// is refused without being queued, though it waited for no room.
TEST_F(IngestWait, ARequestWaitsAtMostItsDeadlineFromItsHeadOn) {
    const int fd = connect_to(server->port());
    const std::string whole = request(metric_batch("ra", 0, 5));
    const auto rest_at = whole.find("\r\n\r\n") + 5;
    send_whole(fd, whole.substr(0, rest_at));
    // Room taken for the body's first byte: the head was admitted, its deadline set, before.
    while (held(true) == 0) std::this_thread::yield();
    const auto deadline_at_the_latest = std::chrono::steady_clock::now() + limits.room_wait;
    std::this_thread::sleep_until(deadline_at_the_latest);  // the rest of the body comes after it
    std::string buffer;
    const auto answer = exchange(fd, buffer, whole.substr(rest_at));
    EXPECT_EQ(answer.status, 503u);
    EXPECT_NE(answer.head.find("retry-after: 5"), std::string::npos) << answer.head;
    ::close(fd);
    stop();
    EXPECT_TRUE(storage->metrics().empty());
    EXPECT_EQ(queue->accepted(), 0u);
}

// The same server with a small line of bodies (768 KiB for bodies begun after the first, a share
// of 256 KiB) and a short stall.
class IngestBodyRoom : public IngestBound {
protected:
    static constexpr std::size_t kStep = 64 * 1024;  // what a body takes ahead of what arrived
    static constexpr std::size_t kLength = 200 * 1024;
    IngestBodyRoom() {
        body_bound = 1 << 20;
        largest_body = 256 * 1024;
        limits.body_stall = std::chrono::milliseconds(50);
    }
    static std::string head(const std::string& token, const std::string& extra = "") {
        return "POST /api/v1/ingest HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + token +
               "\r\nContent-Length: " + std::to_string(kLength) + "\r\n" + extra + "\r\n";
    }
};

// A body holds room in steps as it arrives, the next once it fills the last, never for what it
// declares: a client waiting for "100 Continue" is told once the first step is held. A body that
// then stops holds what it has while nobody waits; once another user's batch waits for room, the
// body too slow to fill its step gives its room back, answered 408, and the batch goes in.
TEST_F(IngestBodyRoom, ABodyHoldsWhatArrivedAndAStalledOneGivesItBackWhileAnotherWaits) {
    const int stalled = connect_to(server->port());
    send_whole(stalled, head("tok-alice", "Expect: 100-continue\r\n"));
    std::string answer;
    char tmp[4096];
    while (answer.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(stalled, tmp, sizeof tmp, 0);
        ASSERT_GT(n, 0);
        answer.append(tmp, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(answer, "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(held(true), kStep);

    constexpr std::size_t kSent = 100 * 1024;
    send_whole(stalled, std::string(kSent, '\x90'));
    while (held(true) != 2 * kStep) std::this_thread::yield();  // the first step filled, the second begun

    // Everything else for bodies is held, the slice for small ones too: bob's batch waits for room.
    const std::size_t slice = bound(true) / BodyLine::kSmallSlice;
    BodyLine::Room rest = state.ingest_bodies->open(ClientKey::user(999), bound(true));
    ASSERT_TRUE(state.ingest_bodies->try_step(rest, bound(true) - largest_body - 2 * kStep - slice));
    const auto small = testing::hold_small_slice(*state.ingest_bodies);
    const int bob = connect_to(server->port());
    std::string buffer;
    EXPECT_EQ(exchange(bob, buffer, request(metric_batch("rb", 0, 5), "tok-bob")).status, 200u);
    EXPECT_TRUE(read_to_end(stalled).starts_with("HTTP/1.1 408")) << answer;
    EXPECT_EQ(held(true), bound(true) - largest_body - 2 * kStep);  // the holder's alone
    ::close(bob);
    ::close(stalled);
    rest.release();
    stop();
    EXPECT_EQ(storage->metrics().size(), 5u);
}

// A body under way waits a few seconds at most for its next step, and meanwhile keeps no other
// user's first step out for longer: then it gives its room back, answered 408 with its reason,
// and the other user's batch goes in.
TEST_F(IngestBodyRoom, ABodyWaitingTooLongForItsNextStepGivesItsRoomBack) {
    // All but half a step of the room for bodies other than the closest to done, which is not
    // alice's.
    BodyLine::Room rest = state.ingest_bodies->open(ClientKey::user(999), bound(true));
    ASSERT_TRUE(state.ingest_bodies->try_step(rest, bound(true) - largest_body - 2 * kStep - kStep / 2));
    BodyLine::Room near = state.ingest_bodies->open(ClientKey::user(998), 2 * kStep);
    ASSERT_TRUE(state.ingest_bodies->try_step(near, kStep));
    const std::size_t others = held(true);

    const int alice = connect_to(server->port());
    send_whole(alice, head("tok-alice") + '\x90');
    while (held(true) != others + kStep + 1) std::this_thread::yield();  // her first step
    send_whole(alice, std::string(100 * 1024, '\x90'));
    while (waiting(true) == 0) std::this_thread::yield();  // her next step waits

    const auto asked = std::chrono::steady_clock::now();
    const int bob = connect_to(server->port());
    std::string buffer;
    EXPECT_EQ(exchange(bob, buffer, request(metric_batch("rb", 0, 5), "tok-bob")).status, 200u);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, BodyLine::kLaterStepWait + std::chrono::seconds(2));
    const std::string answer = read_to_end(alice);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408")) << answer;
    EXPECT_NE(answer.find(R"({"error":"the body waited too long for room to go on while others waited: send it again"})"),
              std::string::npos)
        << answer;
    EXPECT_EQ(held(true), others);
    ::close(bob);
    ::close(alice);
    rest.release();
    near.release();
    stop();
    EXPECT_EQ(storage->metrics().size(), 5u);
}

// Once the server begins draining, a request waiting for room for its body is answered 503 at
// once (not at the end of its wait, with Retry-After), its body unread.
TEST_F(IngestBound, RequestsWaitingForRoomForTheirBodiesAreRefusedWhenTheServerDrains) {
    auto whole = hold_whole(true);
    const int fd = connect_to(server->port());
    send_whole(fd, request(metric_batch("ra", 0, 5)));
    while (waiting(true) != 1) std::this_thread::yield();

    std::thread draining([&] { stop(); });
    std::string answer = read_to_end(fd);
    ::close(fd);
    draining.join();
    std::transform(answer.begin(), answer.end(), answer.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_TRUE(answer.starts_with("http/1.1 503")) << answer;
    EXPECT_EQ(answer.find("retry-after"), std::string::npos) << answer;
    EXPECT_EQ(waiting(true), 0u);
    whole.release();
    EXPECT_TRUE(storage->metrics().empty());
}


// One envelope at step 0 writing `count` series (at most 15) of run `run_id`, named from `first`.
std::string series_batch(std::string_view run_id, int first, int count) {
    auto str = [](std::string& out, std::string_view s) {
        out.push_back(static_cast<char>(0xA0 | s.size()));
        out.append(s);
    };
    auto number = [](std::string& out, double v) {
        out += '\xCB';
        const auto bits = std::bit_cast<std::uint64_t>(v);
        for (int k = 7; k >= 0; --k) out.push_back(static_cast<char>((bits >> (8 * k)) & 0xFF));
    };
    std::string out = "\x91\x96";
    str(out, "metric");
    str(out, run_id);
    out += '\x00';  // step 0
    number(out, 1000.0);
    str(out, "");
    out.push_back(static_cast<char>(0x80 | count));
    for (int k = first; k < first + count; ++k) {
        str(out, "m" + std::to_string(k));
        number(out, 0.5);
    }
    return out;
}

// The same server on a storage whose writer's cost grows with the series a batch writes: a
// batch writes at most 10, the acknowledged backlog at most 100, one user's share 25.
class IngestCost : public IngestBound {
protected:
    void SetUp() override {
        storage->batch_series_bound = 10;
        queue = std::make_shared<IngestQueue>(100, kBound, max_backlog_series(*storage));
        ASSERT_EQ(queue->max_cost() / IngestQueue::kClientShare, 25u);
        peak = std::make_shared<PeakTap>(queue);
        IngestBound::SetUp();
    }
};

// Alice's batch in the writer's hands still counts against her. Once her batches reach her
// share, her next one waits for the writer, and bob's is taken meanwhile; once the writer has
// finished one of hers, hers is taken too.
TEST_F(IngestCost, AUserPastHerShareWaitsForTheWriterWhileAnotherIsAdmitted) {
    hold->hold();
    const int fd = connect_to(server->port());
    std::string buffer;
    ASSERT_EQ(exchange(fd, buffer, request(series_batch("ra", 0, 10))).status, 200u);
    hold->entered.wait();  // the writer holds alice's batch
    ASSERT_EQ(exchange(fd, buffer, request(series_batch("ra", 10, 10))).status, 200u);
    send_whole(fd, request(series_batch("ra", 20, 10)));
    ASSERT_TRUE(testing::eventually([&] { return queue->cost_waiters() == 1; }));
    EXPECT_EQ(queue->cost(), 20u);  // not acknowledged

    const int bob = connect_to(server->port());
    std::string bob_buffer;
    EXPECT_EQ(exchange(bob, bob_buffer, request(series_batch("rb", 0, 10), "tok-bob")).status, 200u);
    EXPECT_EQ(queue->cost(), 30u);

    hold->release();
    EXPECT_EQ(exchange(fd, buffer, "").status, 200u);
    ::close(fd);
    ::close(bob);
    stop();
    std::map<std::string, int> stored;
    for (const auto& row : storage->metrics()) ++stored[row.run_id];
    EXPECT_EQ(stored, (std::map<std::string, int>{{"ra", 30}, {"rb", 10}}));
    EXPECT_EQ(queue->cost(), 0u);
}

// The same with a short wait for room: past her share, alice's batch is refused once the wait is
// over, before anything of it is acknowledged, with a time to come back, and holds nothing;
// within her share she goes on, and bob is taken meanwhile.
class IngestCostWait : public IngestCost {
protected:
    IngestCostWait() { limits.room_wait = std::chrono::milliseconds(200); }
};

TEST_F(IngestCostWait, AUserPastHerShareIsRefusedBeforeAcknowledgementAndAnotherIsAdmitted) {
    hold->hold();
    const int fd = connect_to(server->port());
    std::string buffer;
    ASSERT_EQ(exchange(fd, buffer, request(series_batch("ra", 0, 10))).status, 200u);
    hold->entered.wait();
    ASSERT_EQ(exchange(fd, buffer, request(series_batch("ra", 10, 10))).status, 200u);
    const std::size_t held_bytes = queue->bytes();

    const auto refused = exchange(fd, buffer, request(series_batch("ra", 100, 10)));
    EXPECT_EQ(refused.status, 503u);
    EXPECT_NE(refused.head.find("retry-after: 5"), std::string::npos) << refused.head;
    EXPECT_EQ(queue->cost(), 20u);
    EXPECT_EQ(queue->bytes(), held_bytes);  // nothing held for it
    EXPECT_EQ(queue->reservations(), 0u);
    EXPECT_EQ(queue->cost_waiters(), 0u);

    const int bob = connect_to(server->port());
    std::string bob_buffer;
    EXPECT_EQ(exchange(bob, bob_buffer, request(series_batch("rb", 0, 10), "tok-bob")).status, 200u);
    EXPECT_EQ(exchange(fd, buffer, request(series_batch("ra", 20, 5))).status, 200u);  // 25: her share
    EXPECT_EQ(queue->cost(), 35u);

    hold->release();
    ::close(fd);
    ::close(bob);
    stop();
    std::map<std::string, int> stored;
    for (const auto& row : storage->metrics()) ++stored[row.run_id];
    EXPECT_EQ(stored, (std::map<std::string, int>{{"ra", 25}, {"rb", 10}}));
}

// Free accounts holding nothing, each with one batch, while the writer holds the first: the
// backlog fills to its bound and no further (its last slice kept for small batches), however many
// accounts come; the rest wait their turn
// and are refused past their wait, nothing of theirs acknowledged. Everything acknowledged is
// stored once the writer goes on.
TEST_F(IngestCostWait, ManyAccountsHoldingNothingStayWithinTheBound) {
    constexpr int kAccounts = 14;
    for (int k = 0; k < kAccounts; ++k) {
        const auto id = add_user("free" + std::to_string(k), "experimenter");
        ASSERT_TRUE(storage->create_api_token("tok-free" + std::to_string(k), id, "t", std::nullopt));
        RunMeta run;
        run.run_id = "rf" + std::to_string(k);
        run.project = "p";
        run.state = "running";
        run.owner_id = id;
        ASSERT_TRUE(storage->upsert_run(run));
    }
    hold->hold();
    std::vector<int> fds;
    for (int k = 0; k < kAccounts; ++k) {
        fds.push_back(connect_to(server->port()));
        send_whole(fds.back(), request(series_batch("rf" + std::to_string(k), 0, 10), "tok-free" + std::to_string(k)));
    }
    std::map<unsigned, int> answers;
    std::set<std::string> acknowledged;
    for (int k = 0; k < kAccounts; ++k) {
        std::string buffer;
        const auto answer = exchange(fds[k], buffer, "");
        ++answers[answer.status];
        if (answer.status == 200) acknowledged.insert("rf" + std::to_string(k));
        EXPECT_LE(queue->cost(), queue->max_cost());
        ::close(fds[k]);
    }
    // Nine: batches of 10 leave the last 5 of the 100 to smaller ones.
    EXPECT_EQ(answers, (std::map<unsigned, int>{{200, 9}, {503, kAccounts - 9}}));
    EXPECT_EQ(queue->cost(), 90u);
    EXPECT_EQ(queue->cost_waiters(), 0u);

    hold->release();
    stop();
    std::map<std::string, int> stored;
    for (const auto& row : storage->metrics()) ++stored[row.run_id];
    std::set<std::string> stored_runs;
    for (const auto& [run, rows] : stored) {
        EXPECT_EQ(rows, 10) << run;
        stored_runs.insert(run);
    }
    EXPECT_EQ(stored_runs, acknowledged);
}

// Alice's batch waits for the writer past her share; meanwhile `lose` takes her rights away. Once
// the writer lets her batch in, she gets the answer she would have got without the wait, and
// nothing of it is stored; the cost held for it is given back.
class IngestCostRecheck : public IngestCost {
protected:
    IngestCostRecheck() { storage = std::make_shared<CountingStorage>(); }

    void expect_refused_after_the_wait(const std::function<void()>& lose, unsigned status) {
        hold->hold();
        const int fd = connect_to(server->port());
        std::string buffer;
        ASSERT_EQ(exchange(fd, buffer, request(series_batch("ra", 0, 10))).status, 200u);
        hold->entered.wait();  // the writer holds her first batch
        ASSERT_EQ(exchange(fd, buffer, request(series_batch("ra", 10, 10))).status, 200u);
        send_whole(fd, request(series_batch("ra", 20, 10)));
        ASSERT_TRUE(testing::eventually([&] { return queue->cost_waiters() == 1; }));
        lose();
        hold->release();
        EXPECT_EQ(exchange(fd, buffer, "").status, status);
        ::close(fd);
        stop();
        EXPECT_EQ(storage->metrics().size(), 20u);
        EXPECT_EQ(queue->cost(), 0u);
    }
};

TEST_F(IngestCostRecheck, ATokenRevokedDuringACostWaitRefusesTheBatch) {
    expect_refused_after_the_wait([&] { ASSERT_TRUE(storage->delete_api_token("tok-alice")); }, 401);
}

// Without an access count, whatever waited is checked again.
class IngestCostRecheckUncounted : public IngestCostRecheck {
protected:
    IngestCostRecheckUncounted() { storage = std::make_shared<testing::MemoryStorage>(); }
};

TEST_F(IngestCostRecheckUncounted, ATokenRevokedDuringACostWaitRefusesTheBatch) {
    expect_refused_after_the_wait([&] { ASSERT_TRUE(storage->delete_api_token("tok-alice")); }, 401);
}

TEST_F(IngestCostRecheck, ARunTakenOverDuringACostWaitRefusesTheBatch) {
    expect_refused_after_the_wait(
        [&] {
            const std::int64_t bob = *storage->get_user_by_username("bob").value()->id;
            std::static_pointer_cast<CountingStorage>(storage)->take_over("ra", bob);
        },
        403);
}

}  // namespace
}  // namespace vondrik
