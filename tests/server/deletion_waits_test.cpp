// Deletions wait for the ingestion writer over the real transport without holding a thread: with
// the writer held and a blocking pool of one thread, deletions wait while other requests are
// answered, and each goes ahead once the writer stored what came before it; a writer that makes
// no progress for the stall limit, on a clock the test moves, makes them refuse and keep the runs.

#include "core/ingest/ingest_queue.hpp"
#include "core/ingest/writer.hpp"
#include "tests/server/auth_test_support.hpp"
#include "tests/server/gate_tap.hpp"
#include "tests/server/http_test_util.hpp"
#include "tests/server/loopback_server.hpp"
#include "tests/support/manual_clock.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vondrik {
namespace {

using namespace std::chrono_literals;
using vondrik::testing::connect_to;
using vondrik::testing::eventually;

// One metric point of run `run_id` at step 1, as MessagePack.
std::string one_point(std::string_view run_id) {
    std::string out = "\x91\x96\xA6metric";
    out.push_back(static_cast<char>(0xA0 | run_id.size()));
    out += run_id;
    out += std::string("\x01\xCB\x40\x8F\x40\0\0\0\0\0\xA0\x81\xA4loss\x05", 18);
    return out;
}

std::string post(const std::string& target, const std::string& body = {}) {
    return "POST " + target + " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer tok-alice\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends `request` on a fresh connection and leaves the answer unread; the socket.
int send_request(unsigned short port, const std::string& request) {
    const int fd = connect_to(port);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    return fd;
}

// Reads the answer on `fd` and closes it: its status and body.
std::pair<unsigned, std::string> read_answer(int fd) {
    std::string buffer;
    auto answer = testing::exchange(fd, buffer, "");
    ::close(fd);
    return {answer.status, std::move(answer.body)};
}

// The server's routes over a loopback port with a blocking pool of one thread, a writer whose
// first batch waits in the gate, alice's runs r0..r7 in project p and her run "other" in q.
class DeletionWaits : public ::testing::Test, protected auth_testing::AuthFixture {
protected:
    static constexpr int kDeletions = 8;

    void SetUp() override {
        state = testing::bare_state();
        state.blocking = std::make_shared<http::BlockingPool>(1);
        state.storage = storage;
        state.auth = std::shared_ptr<AuthState>(make_auth().release());
        state.ingest_tx = queue;
        queue->set_stall_clock(clock.reader());
        const auto alice = add_user("alice", "experimenter");
        ASSERT_TRUE(storage->create_api_token("tok-alice", alice, "t", std::nullopt));
        for (int i = 0; i <= kDeletions; ++i) {
            RunMeta run;
            run.run_id = i < kDeletions ? "r" + std::to_string(i) : "other";
            run.project = i < kDeletions ? "p" : "q";
            run.state = "finished";
            run.owner_id = alice;
            ASSERT_TRUE(storage->upsert_run(run));
        }
        TapList taps;
        taps.push_back(std::make_unique<SharedTap>(gate));
        writer = std::thread([queue = queue, store = storage, taps = std::move(taps)]() mutable {
            run_ingestion_writer_with_taps(std::move(queue), std::move(store), std::move(taps));
        });
        server.emplace(state);
    }

    void TearDown() override {
        gate->release();
        server.reset();
        queue->close();
        writer.join();
    }

    std::pair<unsigned, std::string> ask(const std::string& request) {
        return read_answer(send_request(server->port(), request));
    }

    // A batch the writer holds in the gate, and one acknowledged behind it.
    void hold_the_writer() {
        ASSERT_EQ(ask(post("/api/v1/ingest", one_point("r0"))).first, 200u);
        gate->entered.wait();
        ASSERT_EQ(ask(post("/api/v1/ingest", one_point("r1"))).first, 200u);
    }

    std::shared_ptr<IngestQueue> queue = std::make_shared<IngestQueue>();
    testing::ManualClock clock;
    std::shared_ptr<testing::GateTap> gate = std::make_shared<testing::GateTap>();
    AppState state;
    std::thread writer;
    std::optional<testing::LoopbackServer> server;
};

TEST_F(DeletionWaits, DeletionsWaitingForTheWriterLeaveThePoolToOtherRequests) {
    hold_the_writer();
    auto stream = state.open_streams->enter("r0");
    stream->opened("p");

    std::vector<int> deletions;
    for (int i = 0; i < kDeletions; ++i) {
        deletions.push_back(send_request(server->port(), post("/api/v1/runs/r" + std::to_string(i) + "/delete")));
    }
    const int project = send_request(server->port(), post("/api/v1/projects/q/delete"));
    // Every one has passed its rights check on the pool's one thread and waits on none.
    ASSERT_TRUE(eventually([&] { return queue->settle_waiters() == kDeletions + 1; }));

    const std::string me = "GET /api/v1/auth/me HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer tok-alice\r\n\r\n";
    EXPECT_EQ(ask(me).first, 200u);
    // The streams of the runs are held only once the writer has stored what came before.
    EXPECT_FALSE(stream->held());
    EXPECT_TRUE(storage->get_run("r0").value());

    gate->release();
    for (const int fd : deletions) EXPECT_EQ(read_answer(fd).first, 200u);
    EXPECT_EQ(read_answer(project), std::make_pair(200u, std::string(R"({"deleted":1})")));
    EXPECT_TRUE(stream->ended());
    EXPECT_TRUE(storage->runs().empty());
    EXPECT_EQ(queue->settled(), 2u);  // both batches were stored before the deletions
    EXPECT_EQ(queue->settle_waiters(), 0u);
}

// While a deletion waited, its run went and another user's run took the id: the deletion checks
// again and leaves that run alone.
TEST_F(DeletionWaits, ARunThatChangedHandsWhileItsDeletionWaitedIsKept) {
    hold_the_writer();
    const int deletion = send_request(server->port(), post("/api/v1/runs/r0/delete"));
    ASSERT_TRUE(eventually([&] { return queue->settle_waiters() == 1; }));
    ASSERT_TRUE(storage->delete_run("r0"));
    RunMeta bobs;
    bobs.run_id = "r0";
    bobs.project = "b";
    bobs.state = "running";
    bobs.owner_id = add_user("bob", "experimenter");
    ASSERT_TRUE(storage->upsert_run(bobs));

    gate->release();
    EXPECT_EQ(read_answer(deletion).first, 403u);
    const auto kept = storage->get_run("r0").value();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->owner_id, bobs.owner_id);
}

TEST_F(DeletionWaits, AStalledWriterMakesDeletionsRefuseOnceTheLimitPassedAndKeepsTheRuns) {
    hold_the_writer();
    const int run = send_request(server->port(), post("/api/v1/runs/r0/delete"));
    const int project = send_request(server->port(), post("/api/v1/projects/p/delete"));
    ASSERT_TRUE(eventually([&] { return queue->settle_waiters() == 2; }));

    // The two deletions' waits, and any they began before.
    constexpr std::uint64_t kWaits = 16;
    clock.advance(state.ingest_stall_limit - 1ms);
    testing::check_stalls(*queue, kWaits);
    EXPECT_EQ(queue->settle_waiters(), 2u);  // still within the limit
    clock.advance(1ms);
    testing::check_stalls(*queue, kWaits);
    EXPECT_EQ(read_answer(run).first, 503u);
    const auto refused = read_answer(project);
    EXPECT_EQ(refused.first, 503u);
    EXPECT_EQ(refused.second, R"({"error":"the ingestion writer is stalled; try the deletion again later"})");
    EXPECT_EQ(storage->runs().size(), static_cast<std::size_t>(kDeletions + 1));
}

}  // namespace
}  // namespace vondrik
