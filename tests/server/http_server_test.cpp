// The transport: streamed responses and their end at shutdown or when the client leaves,
// draining of idle connections, and refused bodies, against a server on a loopback port.

#include "core/log/logger.hpp"
#include "server/http/blocking.hpp"
#include "server/http/extract.hpp"
#include "server/http/server.hpp"
#include "server/http/service.hpp"
#include "server/http/write_budget.hpp"
#include "tests/server/http_test_util.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vondrik::http {
namespace {

using namespace std::chrono_literals;
using vondrik::testing::connect_to;
using vondrik::testing::eventually;
using vondrik::testing::read_to_end;

// Whatever the stream route's last stream exposes to the test.
struct StreamProbe {
    std::mutex mutex;
    std::function<void()> notify;
    std::promise<void> started;
    std::promise<Wake> ended;  // how the last wait ended
    std::promise<void> gate;   // holds /download between its two chunks
    std::promise<void> first_sent;
    std::promise<void> flood_ended;  // /flood stopped sending
    std::promise<void> building;     // /build holds its room
    std::promise<void> build_gate;   // holds /build until set
};

// An answer far larger than the socket buffers of both ends.
constexpr std::size_t kBigAnswer = std::size_t{32} << 20;
// Over the answers always written, within half of a bound of kBigAnswer.
constexpr std::size_t kMediumAnswer = std::size_t{4} << 20;
// What /build says it holds while it builds.
constexpr std::size_t kBuildRoom = std::size_t{768} << 10;

void verified_by_header(Request& req) {
    if (const auto user = req.headers.get("x-user")) req.client = ClientKey::user(std::stoll(std::string(*user)));
}

class LoopbackServer {
public:
    explicit LoopbackServer(StreamProbe& probe, ConnectionLimits timeouts = {})
        : work_(boost::asio::make_work_guard(io_)) {
        Router router;
        router.add("/stream", "GET", [&probe](Request&) -> boost::asio::awaitable<Response> {
            Response r;
            r.headers.set("content-type", "text/event-stream");
            r.stream = [&probe](EventStream& s) -> boost::asio::awaitable<void> {
                {
                    std::lock_guard g(probe.mutex);
                    probe.notify = s.notifier();
                }
                co_await s.send(": hello\n\n");
                probe.started.set_value();
                while (true) {
                    const Wake w = co_await s.wait(50ms);
                    if (w == Wake::Closed) {
                        probe.ended.set_value(w);
                        co_return;
                    }
                    if (w == Wake::Notified) co_await s.send("data: ping\n\n");
                }
            };
            co_return r;
        });
        router.add("/download", "GET", [&probe, this](Request&) -> boost::asio::awaitable<Response> {
            Response r;
            r.stream = [&probe, this](EventStream& s) -> boost::asio::awaitable<void> {
                co_await s.send("part one;");
                probe.first_sent.set_value();
                auto gate = probe.gate.get_future();
                co_await run_blocking(pool_, [&] { gate.wait(); });
                co_await s.send("part two");
            };
            co_return r;
        });
        router.add("/broken", "GET", [](Request&) -> boost::asio::awaitable<Response> {
            Response r;
            r.stream = [](EventStream& s) -> boost::asio::awaitable<void> {
                co_await s.send("half of it");
                s.abort();
            };
            co_return r;
        });
        // Both take an "x-user" header for a caller their check verified, as the access checks
        // record it; anything else leaves the request's client its address.
        router.add("/big", "GET", [](Request& req) -> boost::asio::awaitable<Response> {
            verified_by_header(req);
            co_return Response::text(200, std::string(kBigAnswer, 'b'));
        });
        router.add("/medium", "GET", [](Request& req) -> boost::asio::awaitable<Response> {
            verified_by_header(req);
            co_return Response::text(200, std::string(kMediumAnswer, 'm'));
        });
        // Builds its answer in room taken from the bound, as the large queries do; the first
        // holds it until the test lets it go.
        router.add("/build", "GET", [&probe, this](Request& req) -> boost::asio::awaitable<Response> {
            const auto room = room_to_build(req, kBuildRoom);
            if (!room) co_return Response::retry_later();
            probe.building.set_value();
            auto gate = probe.build_gate.get_future();
            co_await run_blocking(pool_, [&] { gate.wait(); });
            co_return Response::text(200, "built");
        });
        // Sends pieces of a megabyte for as long as they are taken.
        router.add("/flood", "GET", [&probe](Request&) -> boost::asio::awaitable<Response> {
            Response r;
            r.stream = [&probe](EventStream& s) -> boost::asio::awaitable<void> {
                const std::string piece(std::size_t{1} << 20, 'f');
                while (co_await s.send(piece)) {
                }
                probe.flood_ended.set_value();
            };
            co_return r;
        });
        router.add("/upload", "POST", [](Request& req) -> boost::asio::awaitable<Response> {
            if (auto bad = check_body_limit(req)) co_return *bad;
            co_return Response::text(200, std::to_string(req.body.size()));
        });
        service_.emplace(std::move(router), [](Request&) -> boost::asio::awaitable<Response> {
            co_return Response::empty(404);
        });
        server_.emplace(io_, *service_, shutdown_, timeouts);
        EXPECT_TRUE(server_->bind("127.0.0.1:0"));
        server_->start();
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~LoopbackServer() {
        server_->begin_shutdown();
        server_->wait_closed(10s);
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    HttpServer& server() { return *server_; }
    unsigned short port() { return server_->local_port(); }

private:
    boost::asio::io_context io_;
    BlockingPool pool_{2};  // joined before the io_context goes
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::shared_ptr<ShutdownSignal> shutdown_ = std::make_shared<ShutdownSignal>();
    std::optional<Service> service_;
    std::optional<HttpServer> server_;
    std::vector<std::thread> threads_;
};


void send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// Reads until `needle` has arrived or the peer closes; everything read so far.
std::string read_until(int fd, std::string& buffer, std::string_view needle) {
    char tmp[4096];
    while (buffer.find(needle) == std::string::npos) {
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        buffer.append(tmp, static_cast<std::size_t>(n));
    }
    return buffer;
}

// The whole answer to one request on a connection of its own.
std::string ask_once(unsigned short port, const std::string& request) {
    const int fd = connect_to(port);
    send_all(fd, request);
    std::string got = read_to_end(fd);
    ::close(fd);
    return got;
}

TEST(HttpServer, StreamsChunksWakesOnNotifyAndEndsAtShutdown) {
    StreamProbe probe;
    auto started = probe.started.get_future();
    auto ended = probe.ended.get_future();
    LoopbackServer srv(probe);
    const int fd = connect_to(srv.port());
    send_all(fd, "GET /stream HTTP/1.1\r\nHost: t\r\n\r\n");
    std::string got;
    read_until(fd, got, ": hello\n\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200"));
    EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);

    {
        std::lock_guard g(probe.mutex);
        probe.notify();
    }
    read_until(fd, got, "data: ping\n\n");
    EXPECT_NE(got.find("data: ping\n\n"), std::string::npos);

    srv.server().begin_shutdown();
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ended.get(), Wake::Closed);
    got += read_to_end(fd);
    EXPECT_TRUE(got.ends_with("0\r\n\r\n")) << got;  // the final chunk, then the close
    EXPECT_EQ(srv.server().wait_closed(10s), 0u);
    ::close(fd);

    // A notifier outliving its stream does nothing.
    std::lock_guard g(probe.mutex);
    probe.notify();
}

TEST(HttpServer, AFiniteStreamFinishesWhileTheServerDrains) {
    StreamProbe probe;
    auto first = probe.first_sent.get_future();
    LoopbackServer srv(probe);
    const int fd = connect_to(srv.port());
    send_all(fd, "GET /download HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    srv.server().begin_shutdown();
    probe.gate.set_value();
    const std::string got = read_to_end(fd);
    EXPECT_NE(got.find("part two"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("0\r\n\r\n")) << got;
    EXPECT_EQ(srv.server().wait_closed(10s), 0u);
    ::close(fd);
}

TEST(HttpServer, AnAbortedStreamLacksItsFinalChunk) {
    StreamProbe probe;
    LoopbackServer srv(probe);
    const int fd = connect_to(srv.port());
    send_all(fd, "GET /broken HTTP/1.1\r\nHost: t\r\n\r\n");
    const std::string got = read_to_end(fd);
    EXPECT_NE(got.find("half of it"), std::string::npos) << got;
    EXPECT_FALSE(got.ends_with("0\r\n\r\n")) << got;
    ::close(fd);
}

TEST(HttpServer, AStreamEndsWhenItsClientLeaves) {
    StreamProbe probe;
    auto started = probe.started.get_future();
    auto ended = probe.ended.get_future();
    LoopbackServer srv(probe);
    const int fd = connect_to(srv.port());
    send_all(fd, "GET /stream HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
    ::close(fd);
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(srv.server().wait_closed(10s), 0u);
}

TEST(HttpServer, ShutdownClosesIdleKeepAliveConnections) {
    StreamProbe probe;
    LoopbackServer srv(probe);
    const int fd = connect_to(srv.port());
    send_all(fd, "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
    std::string got;
    read_until(fd, got, "\r\n\r\n3");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200"));
    srv.server().begin_shutdown();
    EXPECT_EQ(read_to_end(fd), "");
    EXPECT_EQ(srv.server().wait_closed(10s), 0u);
    ::close(fd);
}

// Reads until the server closes the connection; false when the read timed out instead.
bool read_until_closed(int fd, std::string& out) {
    char tmp[4096];
    while (true) {
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n > 0) {
            out.append(tmp, static_cast<std::size_t>(n));
            continue;
        }
        return n == 0 || errno == ECONNRESET;
    }
}

// The status codes of the answers in `got`, in order, e.g. "200 200".
std::string statuses(const std::string& got) {
    std::string out;
    for (auto at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) {
        if (!out.empty()) out += ' ';
        out += got.substr(at + 9, 3);
    }
    return out;
}

// Clients that stop sending or reading lose their connection after a (here short) deadline,
// whatever they stopped in, and what the server held for them is freed; an open event stream,
// which waits on the server, is kept through all of it.
TEST(HttpServer, StalledClientsAreClosedButOpenStreamsAreKept) {
    StreamProbe probe;
    auto started = probe.started.get_future();
    auto flood_ended = probe.flood_ended.get_future();
    LoopbackServer srv(probe, ConnectionLimits{.head = 100ms,
                                               .body = 100ms,
                                               .body_per_64kib = 0ms,
                                               .idle = 100ms,
                                               .write = 100ms});
    const int stream_fd = connect_to(srv.port());
    send_all(stream_fd, "GET /stream HTTP/1.1\r\nHost: t\r\n\r\n");
    std::string streamed;
    read_until(stream_fd, streamed, ": hello\n\n");
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);

    const std::string upload = "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc";
    struct Case {
        const char* name;
        std::string sent;
        std::string answers;      // status codes of the complete or begun answers before the close
        bool trickle = false;     // then sends the body a byte at a time, each well within 100 ms
        bool never_reads = false;  // reads only once the server has closed the connection
    };
    const Case cases[] = {
        {"nothing sent", "", ""},
        {"half a head", "GET /upload HTTP/1.1\r\nHost", ""},
        {"half a body", "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc", "408"},
        {"idle after two kept-alive requests", upload + upload, "200 200"},
        {"trickled body", "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n", "408", true},
        {"never reads a large answer", "GET /big HTTP/1.1\r\nHost: t\r\n\r\n", "200", false, true},
        {"never reads its stream", "GET /flood HTTP/1.1\r\nHost: t\r\n\r\n", "200", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // However much loopback buffers may grow, a client that never reads takes in little.
        const int fd = connect_to(srv.port(), c.never_reads ? 64 * 1024 : 0);
        send_all(fd, c.sent);
        std::atomic<bool> closed{false};
        std::thread trickler;
        if (c.trickle) {
            trickler = std::thread([&] {
                // Pacing, not synchronisation: each byte comes 20 ms after the last.
                while (!closed.load() && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(20ms);
            });
        }
        std::string got;
        if (c.never_reads) {
            // Once its answer has begun, only the stream's connection stays open after the
            // server has let go of this one.
            read_until(fd, got, "\r\n\r\n");
            EXPECT_EQ(srv.server().wait_closed(10s, 1), 1u);
        }
        EXPECT_TRUE(read_until_closed(fd, got));
        closed = true;
        if (trickler.joinable()) trickler.join();
        EXPECT_EQ(statuses(got), c.answers) << got.substr(0, 200);
        EXPECT_LT(got.size(), kBigAnswer);
        ::close(fd);
    }
    // The stream that was not read ended with its connection.
    EXPECT_EQ(flood_ended.wait_for(10s), std::future_status::ready);

    // Every deadline above has passed for the stream's connection too.
    {
        std::lock_guard g(probe.mutex);
        probe.notify();
    }
    read_until(stream_fd, streamed, "data: ping\n\n");
    EXPECT_NE(streamed.find("data: ping\n\n"), std::string::npos) << streamed;
    ::close(stream_fd);
}

// Answers nobody reads hold at most the bound (beyond one answer alone): a large answer over it
// is refused with 503 and Retry-After, small ones are still served, and the room comes back
// when the stalled connection goes.
TEST(HttpServer, UnreadAnswersAreBoundedAsAWhole) {
    StreamProbe probe;
    LoopbackServer srv(probe, ConnectionLimits{.unsent_answers = std::size_t{1} << 20});
    const int stalled = connect_to(srv.port(), 64 * 1024);
    send_all(stalled, "GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
    std::string first;
    read_until(stalled, first, "\r\n\r\n");  // its head is out, the rest waits for the reader
    ASSERT_TRUE(first.starts_with("HTTP/1.1 200")) << first.substr(0, 60);

    const auto ask = [&](const std::string& request) { return ask_once(srv.port(), request); };
    const std::string big = "GET /big HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    const std::string refused = ask(big);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused.substr(0, 60);
    EXPECT_NE(refused.find("\r\nretry-after: 5\r\n"), std::string::npos) << refused;
    const std::string small =
        ask("POST /upload HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_TRUE(small.starts_with("HTTP/1.1 200")) << small.substr(0, 60);

    ::close(stalled);
    ASSERT_EQ(srv.server().wait_closed(10s), 0u);
    const std::string served = ask(big);
    EXPECT_TRUE(served.starts_with("HTTP/1.1 200")) << served.substr(0, 60);
    EXPECT_GT(served.size(), kBigAnswer);
}

// The bound on unsent answers is shared between clients as their handlers verified them: a client
// that holds it with an answer it does not read is refused on any connection, whatever token or
// share link it sends that nobody checked, while a verified user on the same address, holding
// nothing, is served: the holder's unread answer is ended and its connection closed (any answer
// not being written this instant counts as stalled here).
TEST(HttpServer, AClientHoldingTheBoundIsRefusedAndOthersAreServed) {
    StreamProbe probe;
    LoopbackServer srv(probe, ConnectionLimits{.write_stall = 0ms, .unsent_answers = kBigAnswer});
    const auto request = [](const std::string& path, const std::string& credentials) {
        return "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + credentials + "\r\n";
    };
    const std::string holder = "Authorization: Bearer made-up-1\r\n";  // nobody checks it: the address
    const int stalled = connect_to(srv.port(), 64 * 1024);
    send_all(stalled, request("/big", holder));
    std::string first;
    read_until(stalled, first, "\r\n\r\n");
    ASSERT_TRUE(first.starts_with("HTTP/1.1 200")) << first.substr(0, 60);

    const struct {
        const char* who;
        std::string path;
        std::string credentials;
        const char* status;
    } cases[] = {
        {"the holder, on another connection", "/medium", holder, "HTTP/1.1 503"},
        {"the holder, another made-up token", "/medium", "Authorization: Bearer made-up-2\r\n", "HTTP/1.1 503"},
        {"the holder, a share link nobody checked", "/medium?token=s1", "", "HTTP/1.1 503"},
        {"the holder, a small answer", "/version", holder, "HTTP/1.1 404"},
        {"a verified user on the same address", "/medium", "X-User: 7\r\n", "HTTP/1.1 200"},
    };
    for (const auto& c : cases) {
        const std::string got = ask_once(srv.port(), request(c.path, c.credentials));
        EXPECT_TRUE(got.starts_with(c.status)) << c.who << ": " << got.substr(0, 60);
    }
    EXPECT_TRUE(read_until_closed(stalled, first));
    EXPECT_LT(first.size(), kBigAnswer) << "closed before its answer was read";
    ::close(stalled);
}

// However many clients hold unread answers (accounts cost nothing), a reader holding nothing is
// served past the bound: the oldest stalled answer of the client holding the most is ended and its
// connection closed, and the others' are kept.
TEST(HttpServer, AReaderHoldingNothingIsServedPastTheBoundAndTheBiggestHolderClosed) {
    StreamProbe probe;
    // User 1 holds the most, within the most one client may hold (a third of the bound).
    LoopbackServer srv(probe, ConnectionLimits{.write_stall = 0ms, .unsent_answers = 4 * kBigAnswer});
    struct Stalled {
        const char* who;
        const char* path;
        const char* user;
        int fd = -1;
    };
    Stalled stalled[] = {{"user 1, first", "/big", "1"},
                         {"user 1, second", "/medium", "1"},
                         {"user 2", "/big", "2"},
                         {"user 3", "/big", "3"}};
    for (auto& s : stalled) {
        s.fd = connect_to(srv.port(), 64 * 1024);
        send_all(s.fd, std::string("GET ") + s.path + " HTTP/1.1\r\nHost: t\r\nX-User: " + s.user + "\r\n\r\n");
        std::string head;
        read_until(s.fd, head, "\r\n\r\n");
        ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << s.who << ": " << head.substr(0, 60);
    }
    const std::string served =
        ask_once(srv.port(), "GET /big HTTP/1.1\r\nHost: t\r\nX-User: 9\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(served.starts_with("HTTP/1.1 200")) << served.substr(0, 60);
    EXPECT_GT(served.size(), kBigAnswer);
    // The first answer of user 1 was ended; the server closed that connection alone.
    std::string rest;
    EXPECT_TRUE(read_until_closed(stalled[0].fd, rest));
    EXPECT_EQ(srv.server().wait_closed(10s, 3), 3u);
    for (const auto& s : stalled) ::close(s.fd);
}

// A large answer read at a steady pace is the biggest holder of the bound while a crowd of users
// asks past it for answers they never read: the crowd's stalled answers are ended for one another,
// and the steady reader gets his answer whole.
TEST(HttpServer, ASteadyReaderOfALargeAnswerOutlivesACrowdAskingPastTheBound) {
    StreamProbe probe;
    LoopbackServer srv(probe, ConnectionLimits{.write_stall = 500ms, .unsent_answers = 2 * kBigAnswer});
    const int reader = connect_to(srv.port(), 64 * 1024);
    send_all(reader, "GET /big HTTP/1.1\r\nHost: t\r\nX-User: 9\r\nConnection: close\r\n\r\n");
    std::string head;
    read_until(reader, head, "\r\n\r\n");
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head.substr(0, 60);
    // About 6 MB/s: the answer takes five seconds or so, while the crowd asks.
    std::atomic<bool> reading{true};
    std::size_t got = head.size();
    std::thread steady([&] {
        char tmp[64 * 1024];
        ssize_t n;
        while ((n = ::recv(reader, tmp, sizeof tmp, 0)) > 0) {
            got += static_cast<std::size_t>(n);
            std::this_thread::sleep_for(10ms);
        }
        reading = false;
    });
    std::vector<int> crowd;
    int crowd_served = 0;
    for (int user = 10; user < 40 && reading.load(); ++user) {
        const int fd = connect_to(srv.port(), 4 * 1024);
        send_all(fd, "GET /medium HTTP/1.1\r\nHost: t\r\nX-User: " + std::to_string(user) + "\r\n\r\n");
        std::string answer;
        read_until(fd, answer, "\r\n\r\n");
        crowd_served += answer.starts_with("HTTP/1.1 200") ? 1 : 0;
        crowd.push_back(fd);
        std::this_thread::sleep_for(200ms);
    }
    steady.join();
    ::close(reader);
    EXPECT_GE(crowd_served, 10) << "the crowd fills the bound and is served past it";
    EXPECT_GE(got, head.find("\r\n\r\n") + 4 + kBigAnswer) << "the steady reader's answer was cut";
    for (const int fd : crowd) ::close(fd);
}

// Answers being built share the bound of answers waiting for their readers: while one build
// holds room, another build and a large answer are refused with 503 and Retry-After and a small
// answer is served; once the build is done its room is free again.
TEST(HttpServer, AnswersBeingBuiltShareTheBoundOfUnreadAnswers) {
    StreamProbe probe;
    LoopbackServer srv(probe, ConnectionLimits{.unsent_answers = std::size_t{1} << 20});
    const int builder = connect_to(srv.port());
    send_all(builder, "GET /build HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    probe.building.get_future().wait();

    const auto ask = [&](const std::string& request) { return ask_once(srv.port(), request); };
    for (const std::string path : {"/build", "/big"}) {
        const std::string refused = ask("GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << path << ": " << refused.substr(0, 60);
        EXPECT_NE(refused.find("\r\nretry-after: 5\r\n"), std::string::npos) << path << ": " << refused;
    }
    const std::string small =
        ask("POST /upload HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_TRUE(small.starts_with("HTTP/1.1 200")) << small.substr(0, 60);

    probe.build_gate.set_value();
    const std::string built = read_to_end(builder);
    EXPECT_TRUE(built.starts_with("HTTP/1.1 200") && built.ends_with("built")) << built;
    ::close(builder);
    ASSERT_EQ(srv.server().wait_closed(10s), 0u);
    const std::string served = ask("GET /big HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(served.starts_with("HTTP/1.1 200")) << served.substr(0, 60);
    EXPECT_GT(served.size(), kBigAnswer);
}

// True once the server closed `fd` (nothing more to read, or reset); never blocks.
bool closed_by_server(int fd) {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Heads still arriving hold at most their bound over every connection: past it heads are closed
// until the rest fit, whatever order their bytes were read in. A new request is served, the
// stalled heads making room for it, and the heads left are served once they are complete.
TEST(HttpServer, UnfinishedHeadsAreBoundedAsAWhole) {
    StreamProbe probe;
    LoopbackServer srv(probe, ConnectionLimits{.unfinished_heads = 72 * 1024});
    // Each such head holds a buffer of 24 to 31 KiB and its connection's 4 KiB: two fit in the
    // bound, three never do.
    const std::string part = "POST /upload HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(24 * 1024, 'p');
    std::vector<int> fds;
    for (int i = 0; i < 5; ++i) {
        fds.push_back(connect_to(srv.port()));
        send_all(fds.back(), part);
    }
    const auto closed = [&] {
        int n = 0;
        for (int fd : fds) n += closed_by_server(fd) ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return closed() == 3; }));
    EXPECT_LE(srv.server().unfinished_heads(), 72u * 1024);
    const std::string finished =
        ask_once(srv.port(), "POST /upload HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_TRUE(finished.starts_with("HTTP/1.1 200")) << finished.substr(0, 60);
    EXPECT_GE(closed(), 3);
    EXPECT_LE(closed(), 4);
    const std::string rest = "\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok";
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (closed_by_server(fds[i])) continue;
        send_all(fds[i], rest);
        const std::string got = read_to_end(fds[i]);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200") && got.ends_with("\r\n\r\n2")) << "head " << i << ": " << got;
    }
    for (int fd : fds) ::close(fd);
}

// A kept-alive connection waiting for its next request is not counted among the unfinished heads:
// the cap on connections bounds those. So more idle connections than the bound on heads would
// hold close nothing, and each is served again.
TEST(HttpServer, IdleConnectionsAreNotCountedAmongUnfinishedHeads) {
    StreamProbe probe;
    // Room for two small heads at once, never for eight connections' 4 KiB.
    LoopbackServer srv(probe, ConnectionLimits{.unfinished_heads = 12 * 1024});
    const std::string upload = "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nok";
    std::vector<int> fds;
    std::vector<std::string> buffers(8);
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        fds.push_back(connect_to(srv.port()));
        ASSERT_EQ(testing::exchange(fds.back(), buffers[i], upload).body, "2") << i;
    }
    EXPECT_TRUE(eventually([&] { return srv.server().unfinished_heads() == 0; }));
    for (std::size_t i = 0; i < fds.size(); ++i) {
        EXPECT_FALSE(closed_by_server(fds[i])) << i;
        EXPECT_EQ(testing::exchange(fds[i], buffers[i], upload).body, "2") << i;
    }
    for (int fd : fds) ::close(fd);
}

// With every descriptor in use, accept() fails; the server keeps listening and takes the waiting
// connection once descriptors are free again.
TEST(HttpServer, AcceptingResumesOnceDescriptorsAreFreeAgain) {
    // The server's warning arrives through a pipe, so the test knows when accept() has failed.
    int log_pipe[2];
    ASSERT_EQ(::pipe(log_pipe), 0);
    std::FILE* log_out = ::fdopen(log_pipe[1], "w");
    log::Logger logger(log::LoggerOptions{.filter = log::LevelFilter::from_env_value("warn"), .console = log_out});
    log::Logger* previous = log::replace_global_for_testing(&logger);
    StreamProbe probe;
    LoopbackServer srv(probe);
    const std::string upload = "POST /upload HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok";
    // One request served first. Besides showing the server worked before, it makes the checked
    // calls of the accept path (the reactor run, the timer service looked up and cast) once while
    // descriptors are free: UndefinedBehaviorSanitizer's dynamic-type check reads a vtable it has
    // not met before through a pipe, and with no descriptor left it would report a valid call.
    {
        const int fd = connect_to(srv.port());
        send_all(fd, upload);
        EXPECT_TRUE(read_to_end(fd).starts_with("HTTP/1.1 200"));
        ::close(fd);
    }
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    timeval tv{10, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Take every descriptor the lowered limit leaves.
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(client) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    for (int fd; (fd = ::dup(client)) >= 0;) held.push_back(fd);
    EXPECT_EQ(errno, EMFILE);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(srv.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    send_all(client, upload);
    std::string logged;
    while (logged.find("accept failed") == std::string::npos) {
        pollfd ready{log_pipe[0], POLLIN, 0};
        if (::poll(&ready, 1, 10'000) != 1) break;
        char tmp[512];
        const ssize_t n = ::read(log_pipe[0], tmp, sizeof tmp);
        if (n <= 0) break;
        logged.append(tmp, static_cast<std::size_t>(n));
    }
    EXPECT_NE(logged.find("accept failed"), std::string::npos) << logged;
    for (int fd : held) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    const std::string got = read_to_end(client);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n2")) << got;
    ::close(client);
    log::replace_global_for_testing(previous);
    std::fclose(log_out);
    ::close(log_pipe[0]);
}

TEST(HttpServer, BodiesOverTheLimitAreRefusedAndTheConnectionClosed) {
    StreamProbe probe;
    LoopbackServer srv(probe);
    const std::string big(kBodyLimit + 1, 'x');
    struct Case {
        std::string head;
        std::string body;
    };
    const Case cases[] = {
        {"POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n", big},
        {"POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n",
         "200001\r\n" + big + "\r\n0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        const int fd = connect_to(srv.port());
        send_all(fd, c.head);
        send_all(fd, c.body);
        const std::string got = read_to_end(fd);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got.substr(0, 60);
        ::close(fd);
    }
    // Exactly at the limit is fine.
    const int fd = connect_to(srv.port());
    send_all(fd, "POST /upload HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(kBodyLimit) + "\r\n\r\n" + std::string(kBodyLimit, 'y'));
    const std::string got = read_to_end(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 60);
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + std::to_string(kBodyLimit)));
    ::close(fd);
}

}  // namespace
}  // namespace vondrik::http
