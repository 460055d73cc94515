// The bodies of every route but ingest over the real transport: a route whose bodies are small by
// nature refuses a longer one from its head; every other body takes room in the bound on request
// bodies as it arrives, for its address until a token is verified, is judged by its pace while
// others wait, and gives its room back however it ends.

#include "server/http/server.hpp"
#include "server/routes/body_gate.hpp"
#include "server/routes/route_table.hpp"
#include "tests/server/auth_test_support.hpp"
#include "tests/server/http_test_util.hpp"
#include "tests/server/loopback_server.hpp"
#include "tests/server/small_slice.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vondrik {
namespace {

using namespace std::chrono_literals;
using vondrik::testing::connect_from;
using vondrik::testing::connect_to;
using vondrik::testing::eventually;
using vondrik::testing::exchange;
using vondrik::testing::read_to_end;

constexpr std::size_t kStep = 64 * 1024;
constexpr std::size_t kLargest = 256 * 1024;
constexpr std::size_t kBound = 1 << 20;
constexpr std::string_view kTooLarge = "Failed to buffer the request body: length limit exceeded";

void send_all(int fd, const std::string& data) {
    ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

std::string head(std::string_view method, std::string_view target, std::size_t length, std::string_view extra = "") {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n" +
           std::string(extra) + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A login whose JSON body is exactly `length` bytes long.
std::string login_body(std::size_t length, std::string_view password = "wrong") {
    std::string body = R"({"username":"alice","password":")" + std::string(password) + "\"";
    body += std::string(length - body.size() - 1, ' ');
    return body + "}";
}

// The real routes over a loopback port, with a small bound on request bodies (1 MiB, 256 KiB kept
// for the body closest to done, a share of 256 KiB) and a short stall.
class RequestBodies : public ::testing::Test, protected auth_testing::AuthFixture {
protected:
    void SetUp() override {
        state = testing::bare_state();
        state.storage = storage;
        state.auth = std::shared_ptr<AuthState>(make_auth().release());
        state.request_bodies = std::make_shared<BodyLine>(kBound, kLargest);
        const auto alice = add_user("alice", "experimenter");
        ASSERT_TRUE(storage->create_api_token("tok-alice", alice, "t", std::nullopt));
        limits.body_stall = 50ms;
        server.emplace(state, limits);
    }
    std::size_t held() const { return state.request_bodies->bytes(); }

    AppState state;
    http::ConnectionLimits limits;
    std::optional<testing::LoopbackServer> server;
};

// A route's path with every parameter filled in.
std::string target_of(const routes::RouteEntry& route) {
    std::string target(route.path);
    for (std::size_t open; (open = target.find('{')) != std::string::npos;)
        target.replace(open, target.find('}', open) - open + 1, "p1");
    return target;
}

// Every route states how long a body it takes: a declared length over it is answered 413 from the
// head, nothing of the body read and no room taken. Routes that read no body and routes whose
// bodies are small by nature refuse one past 64 KiB. At the limit the body is read and the route
// answers.
TEST_F(RequestBodies, EveryRouteRefusesALengthOverItsLimitBeforeReading) {
    const std::size_t small = routes::kSmallBodyLimit;
    // The routes named here take large bodies; every other route takes at most 64 KiB.
    const std::set<std::string_view> large = {
        "ingest_metrics", "batch_query_metrics", "create_run", "upload_text", "upload_figure", "upload_media",
        "upload_table", "create_report", "update_report", "create_explore_handler", "update_explore_handler",
        "create_run_dashboard_handler", "update_run_dashboard_handler"};
    for (const auto& route : routes::route_table()) {
        SCOPED_TRACE(std::string(route.method) + " " + std::string(route.path));
        const std::size_t limit = large.contains(route.name) ? http::kBodyLimit : small;
        EXPECT_EQ(routes::body_limit(route.body), limit);
        const int fd = connect_to(server->port());
        std::string buffer;
        // The head alone: an answer that came without the body shows it was not waited for.
        const auto answer = exchange(fd, buffer, head(route.method, target_of(route), limit + 1));
        EXPECT_EQ(answer.status, 413u);
        EXPECT_EQ(answer.body, kTooLarge);
        EXPECT_EQ(held(), 0u);
        ::close(fd);
    }

    const int fd = connect_to(server->port());
    std::string buffer;
    EXPECT_EQ(exchange(fd, buffer, head("POST", "/api/v1/auth/login", small) + login_body(small)).status, 401u);
    EXPECT_EQ(exchange(fd, buffer, head("POST", "/api/v1/auth/login", 0)).status, 400u) << "kept alive";
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return held() == 0; }));

    // A chunked body stops at the route's limit.
    const int chunked = connect_to(server->port());
    const std::string chunk(small + 1, ' ');
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    const std::string request = "POST /api/v1/auth/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + chunk + "\r\n0\r\n\r\n";
    buffer.clear();
    const auto answer = exchange(chunked, buffer, request);
    EXPECT_EQ(answer.status, 413u);
    EXPECT_EQ(answer.body, kTooLarge);
    ::close(chunked);
    EXPECT_TRUE(eventually([&] { return held() == 0; }));
}

// A route that reads no body drops a short one without room in the line: its gate hands the
// server no room to take; every other route's body takes its room as it arrives.
TEST_F(RequestBodies, ARouteThatReadsNoBodyHoldsNoRoomForOne) {
    const http::Router router = routes::router(state);
    for (const auto& route : routes::route_table()) {
        if (route.gate) continue;  // ingest: its own line, tried with ingest
        SCOPED_TRACE(std::string(route.method) + " " + std::string(route.path));
        http::Request req = testing::make_request(std::string(route.method), target_of(route));
        const auto match = router.match(req);
        ASSERT_EQ(match.kind, http::Router::Match::Kind::Found);
        ASSERT_NE(match.gate, nullptr);
        const auto result = testing::run_sync((*match.gate)(req, routes::kSmallBodyLimit));
        EXPECT_FALSE(result.answer);
        EXPECT_EQ(result.body_room == nullptr, route.body == routes::RouteBody::None);
        EXPECT_EQ(req.drop_body, route.body == routes::RouteBody::None);
        EXPECT_EQ(req.body_limit, routes::body_limit(route.body));
    }
    EXPECT_EQ(held(), 0u);
}

// A body nothing reads (a route that reads none, a request no route takes) is thrown away as it
// arrives: trickled in, up to 64 KiB, it holds what a head holds, counted with the heads and not
// among request bodies, and the answer is the one the request gets without a body, the
// connection kept. Past 64 KiB a route refuses it from its head (413); a request no route takes
// gets its usual answer, the body unread, and the connection closes.
TEST_F(RequestBodies, ABodyNothingReadsIsThrownAwayAsItArrives) {
    struct Case {
        std::string method;
        std::string target;
        bool routed;
    };
    std::vector<Case> cases;
    for (const auto& route : routes::route_table()) {
        if (route.body == routes::RouteBody::None && !route.gate)
            cases.push_back({std::string(route.method), target_of(route), true});
    }
    ASSERT_EQ(cases.size(), 38u);
    cases.push_back({"GET", "/nowhere", false});           // the fallback: 404 here
    cases.push_back({"POST", "/api/v1/nowhere", false});   // 405
    cases.push_back({"DELETE", "/api/v1/ingest", false});  // 405: the path takes POST alone
    cases.push_back({"OPTIONS", "/api/v1/runs", false});   // 200, the preflight
    constexpr std::size_t kHeadHolds = 8 * 1024;           // a connection's share and one read
    const std::string piece(4096, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const int fd = connect_to(server->port());
        std::string buffer;
        const unsigned usual = exchange(fd, buffer, head(c.method, c.target, 0)).status;
        ASSERT_NE(usual, 0u);
        send_all(fd, head(c.method, c.target, 16 * piece.size()));
        for (int i = 0; i < 16; ++i) {
            send_all(fd, piece);
            if (i == 0) {
                EXPECT_TRUE(eventually([&] { return server->unfinished_heads() > 0; }));
            }
            EXPECT_LE(server->unfinished_heads(), kHeadHolds);
            EXPECT_EQ(held(), 0u);
        }
        EXPECT_EQ(exchange(fd, buffer, "").status, usual);
        EXPECT_EQ(exchange(fd, buffer, head(c.method, c.target, 0)).status, usual) << "kept alive";
        ::close(fd);

        const int large = connect_to(server->port());
        buffer.clear();
        const auto answer = exchange(large, buffer, head(c.method, c.target, routes::kSmallBodyLimit + 1));
        EXPECT_EQ(answer.status, c.routed ? 413u : usual);
        EXPECT_EQ(read_to_end(large), "") << "closed";
        ::close(large);
    }
    EXPECT_TRUE(eventually([&] { return server->unfinished_heads() == 0; }));

    // A chunked body is thrown away the same, and not read past 64 KiB: the answer goes and the
    // connection closes.
    const auto chunked = [](std::size_t size) {
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", size);
        return "GET /api/v1/version HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(line) +
               std::string(size, 'x') + "\r\n0\r\n\r\n";
    };
    const int fd = connect_to(server->port());
    std::string buffer;
    // What follows a body thrown away is the next request, whether it came in one send or later.
    const std::string next = "GET /api/v1/version HTTP/1.1\r\nHost: t\r\n\r\n";
    EXPECT_EQ(exchange(fd, buffer, head("GET", "/api/v1/version", 10) + std::string(10, 'x') + next).status, 200u);
    EXPECT_EQ(exchange(fd, buffer, "").status, 200u);
    EXPECT_EQ(exchange(fd, buffer, chunked(1000) + next).status, 200u);
    EXPECT_EQ(exchange(fd, buffer, "").status, 200u);
    EXPECT_EQ(exchange(fd, buffer, chunked(1000)).status, 200u);
    EXPECT_EQ(exchange(fd, buffer, chunked(routes::kSmallBodyLimit + 1)).status, 200u);
    EXPECT_EQ(read_to_end(fd), "") << "closed";
    ::close(fd);
    EXPECT_EQ(held(), 0u);
}

// A stranger's body holds room for what has arrived, in steps, not for what it declares. Once
// another client waits for room, the stranger's body, too slow to fill its step, is answered 408
// and gives its room back; the other client's login goes in. A body that came whole with its head
// goes on without waiting. Room comes back however a body ends: read and answered, or its client
// gone.
TEST_F(RequestBodies, AnUnfinishedBodyHoldsWhatArrivedAndGivesItBackWhenItStallsOrEnds) {
    const int stranger = connect_to(server->port());
    send_all(stranger, head("POST", "/api/v1/runs", 1 << 20));
    send_all(stranger, std::string(100 * 1024, ' '));
    // Its second step (the first filled): a step past what had arrived when it was taken (a few
    // bytes of the body may have come with the head, and count in the first).
    ASSERT_TRUE(eventually([&] { return held() >= 2 * kStep; })) << held();
    const std::size_t stranger_holds = held();
    EXPECT_LE(stranger_holds, 2 * kStep + 4096);

    // Everything else is held but what the body closest to done may take.
    BodyLine::Room rest = state.request_bodies->open(ClientKey::user(999), kBound);
    ASSERT_TRUE(state.request_bodies->try_step(rest, kBound - kLargest - stranger_holds - kBound / BodyLine::kSmallSlice));
    auto small = testing::hold_small_slice(*state.request_bodies);
    // Its body not yet sent (a body that came whole with its head would go on without room).
    const int other = connect_from("127.0.0.2", server->port());
    send_all(other, head("POST", "/api/v1/auth/login", 200, "Expect: 100-continue\r\n"));
    std::string buffer;
    EXPECT_EQ(exchange(other, buffer, "").status, 100u);
    EXPECT_EQ(exchange(other, buffer, login_body(200, "pw")).status, 200u);
    EXPECT_TRUE(read_to_end(stranger).starts_with("HTTP/1.1 408"));
    ::close(stranger);
    EXPECT_TRUE(eventually([&] { return held() == kBound - kLargest - stranger_holds; })) << held();
    // With the line full again, a login that came whole with its head is answered all the same.
    BodyLine::Room more = state.request_bodies->open(ClientKey::user(998), kBound);
    ASSERT_TRUE(state.request_bodies->try_step(more, stranger_holds - kBound / BodyLine::kSmallSlice));
    EXPECT_EQ(exchange(other, buffer, head("POST", "/api/v1/auth/login", 200) + login_body(200, "pw")).status, 200u);
    more.release();
    rest.release();
    small.clear();
    ::close(other);

    // A client that leaves mid-body gives its room back.
    const int leaving = connect_to(server->port());
    send_all(leaving, head("POST", "/api/v1/runs", 1 << 20, "Authorization: Bearer tok-alice\r\n"));
    send_all(leaving, std::string(10 * 1024, ' '));
    ASSERT_TRUE(eventually([&] { return held() >= kStep; })) << held();
    EXPECT_LE(held(), kStep + 4096);
    ::close(leaving);
    EXPECT_TRUE(eventually([&] { return held() == 0; })) << held();
}

}  // namespace
}  // namespace vondrik
