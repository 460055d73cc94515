// The cap on open connections: past an address's own cap it gives the connection making least
// progress of those that wait for or read a request; past the total a newcomer under its share
// takes the longest idle connection of another address at its share, else the address holding
// the most beyond its share gives way; connections being answered are never closed for it.

#include "server/http/connection_cap.hpp"

#include "server/app/descriptor_limit.hpp"
#include "server/app/live_stream_bound.hpp"
#include "tests/server/auth_test_support.hpp"
#include "tests/server/http_test_util.hpp"
#include "tests/server/loopback_server.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <chrono>
#include <iterator>
#include <memory>

#include <algorithm>
#include <list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vondrik::http {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t kCapKiB = 1024;

// A cap on a clock the test moves, and which of its connections were closed.
struct Caps {
    Caps(std::size_t total, std::size_t per_address) : cap(total, per_address, [now = now] { return *now; }) {}

    // Opens "name" from `address`; false when refused.
    bool open(const std::string& name, const char* address) {
        auto slot = cap.open(ClientKey::peer(address), [this, name] { closed.push_back(name); });
        if (!slot) return false;
        slots.emplace_back(name, std::move(*slot));
        return true;
    }
    ConnectionCap::Slot& slot(const std::string& name) {
        for (auto& [n, s] : slots)
            if (n == name) return s;
        throw std::out_of_range(name);
    }

    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>();
    ConnectionCap cap;
    std::list<std::pair<std::string, ConnectionCap::Slot>> slots;
    std::vector<std::string> closed;
};

// How a connection stands when the newcomer comes: being answered; waiting for its next request
// (the earlier in the list, the longer idle); reading a head holding `kib` KiB, settled (begun
// 11 s before and making progress), in its first moments, or silent for 11 s.
struct Stands {
    enum Kind { Busy, Idle, Head, Young, Silent } kind;
    std::size_t kib = 0;

    static constexpr Stands busy() { return {Busy}; }
    static constexpr Stands idle() { return {Idle}; }
    static constexpr Stands head(std::size_t kib) { return {Head, kib}; }
    static constexpr Stands young(std::size_t kib) { return {Young, kib}; }
    static constexpr Stands silent(std::size_t kib) { return {Silent, kib}; }
};

TEST(ConnectionCap, PastACapTheConnectionMakingLeastProgressGivesWayOfTheAddressThatGives) {
    struct Opened {
        std::string name;
        const char* address;
        Stands stands;
    };
    struct Case {
        const char* what;
        std::size_t total;
        std::size_t per_address;
        std::vector<Opened> before;
        const char* newcomer;  // its address
        bool admitted;
        std::vector<std::string> closed;
    };
    using S = Stands;
    const std::vector<Case> cases = {
        {"under both caps", 4, 3, {{"a1", "a", S::idle()}, {"b1", "b", S::head(4)}}, "a", true, {}},
        {"the address's cap: a silent head first, whatever it holds", 10, 3,
         {{"a1", "a", S::head(60)}, {"a2", "a", S::idle()}, {"a3", "a", S::silent(4)}}, "a", true, {"a3"}},
        {"the address's cap: then the longest idle", 10, 3,
         {{"a1", "a", S::head(60)}, {"a2", "a", S::idle()}, {"a3", "a", S::idle()}}, "a", true, {"a2"}},
        {"the address's cap: then the head holding the most", 10, 3,
         {{"a1", "a", S::head(10)}, {"a2", "a", S::head(60)}, {"a3", "a", S::busy()}}, "a", true, {"a2"}},
        {"the address's cap: a head in its first moments after one holding as much", 10, 2,
         {{"a1", "a", S::young(60)}, {"a2", "a", S::head(60)}}, "a", true, {"a2"}},
        {"the address's cap: a small head that keeps arriving outlives fresh large ones", 10, 3,
         {{"slow", "a", S::head(5)}, {"a2", "a", S::young(60)}, {"a3", "a", S::young(60)}}, "a", true, {"a2"}},
        {"the address's cap: all answered, refused", 10, 2, {{"a1", "a", S::busy()}, {"a2", "a", S::busy()}}, "a", false, {}},
        {"the whole cap: a fresh address takes the longest idle of another", 6, 6,
         {{"b1", "b", S::idle()}, {"b2", "b", S::idle()}, {"c1", "c", S::head(4)}, {"c2", "c", S::head(4)}, {"d1", "d", S::busy()},
          {"d2", "d", S::busy()}},
         "a", true, {"b1"}},
        {"the whole cap: the longest idle goes, not one of the address holding the most", 6, 6,
         {{"s1", "s", S::idle()}, {"t1", "t", S::idle()}, {"u1", "u", S::idle()}, {"h1", "h", S::idle()}, {"h2", "h", S::idle()},
          {"h3", "h", S::idle()}},
         "a", true, {"s1"}},
        {"the whole cap held evenly, idle: a fresh address is served", 3, 3,
         {{"b1", "b", S::idle()}, {"c1", "c", S::idle()}, {"d1", "d", S::idle()}}, "a", true, {"b1"}},
        {"the whole cap: the address holding the most beyond its share gives its first", 6, 6,
         {{"b1", "b", S::head(8)}, {"b2", "b", S::silent(1)}, {"b3", "b", S::head(2)}, {"b4", "b", S::young(9)},
          {"c1", "c", S::head(4)}, {"c2", "c", S::head(4)}},
         "a", true, {"b2"}},
        {"the whole cap: an address within its share keeps its heads for others", 12, 12,
         {{"b1", "b", S::busy()}, {"b2", "b", S::busy()}, {"b3", "b", S::busy()}, {"b4", "b", S::busy()}, {"b5", "b", S::busy()},
          {"c1", "c", S::busy()}, {"c2", "c", S::busy()}, {"c3", "c", S::busy()}, {"c4", "c", S::busy()}, {"d1", "d", S::head(4)},
          {"d2", "d", S::head(4)}, {"d3", "d", S::head(4)}},
         "a", false, {}},
        {"the whole cap: an address under its share keeps its idle ones for others", 12, 12,
         {{"b1", "b", S::busy()}, {"b2", "b", S::busy()}, {"b3", "b", S::busy()}, {"b4", "b", S::busy()}, {"b5", "b", S::busy()},
          {"c1", "c", S::busy()}, {"c2", "c", S::busy()}, {"c3", "c", S::busy()}, {"c4", "c", S::busy()}, {"c5", "c", S::busy()},
          {"d1", "d", S::idle()}, {"d2", "d", S::idle()}},
         "a", false, {}},
        {"the whole cap: at its share, the newcomer's address gives its own", 4, 4,
         {{"b1", "b", S::head(4)}, {"b2", "b", S::head(4)}, {"a1", "a", S::head(4)}, {"a2", "a", S::idle()}}, "a", true, {"a2"}},
        {"the whole cap: held evenly by heads and nothing of its own, refused", 3, 3,
         {{"b1", "b", S::head(4)}, {"c1", "c", S::head(4)}, {"d1", "d", S::head(4)}}, "a", false, {}},
        {"the whole cap: every other connection being answered, refused", 3, 3,
         {{"b1", "b", S::busy()}, {"b2", "b", S::busy()}, {"b3", "b", S::busy()}}, "a", false, {}},
        {"one IPv6 /64 is one address", 10, 2, {{"v1", "2001:db8:1:2::1", S::idle()}, {"v2", "2001:db8:1:2:ffff::9", S::head(4)}},
         "2001:db8:1:2:abcd::5", true, {"v1"}},
        {"another /64 is another address", 10, 2, {{"v1", "2001:db8:1:2::1", S::idle()}, {"v2", "2001:db8:1:2::2", S::idle()}},
         "2001:db8:1:3::1", true, {}},
        {"unbounded", 0, 0, {{"a1", "a", S::idle()}, {"a2", "a", S::idle()}}, "a", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Caps caps(c.total, c.per_address);
        for (const auto& o : c.before) {
            ASSERT_TRUE(caps.open(o.name, o.address)) << o.name;
            auto& slot = caps.slot(o.name);
            const std::size_t bytes = o.stands.kib * kCapKiB;
            const bool begun = o.stands.kind == Stands::Busy ? slot.busy()
                               : o.stands.kind == Stands::Head || o.stands.kind == Stands::Silent
                                   ? slot.reading(1, bytes, 1)
                                   : true;
            ASSERT_TRUE(begun) << o.name;
        }
        *caps.now += 11s;
        for (const auto& o : c.before) {
            auto& slot = caps.slot(o.name);
            const std::size_t bytes = o.stands.kib * kCapKiB;
            const bool stands = o.stands.kind == Stands::Head    ? slot.reading(1, bytes, 2)
                                : o.stands.kind == Stands::Young ? slot.reading(2, bytes, 1)
                                : o.stands.kind == Stands::Idle  ? slot.waiting()
                                                                 : true;
            ASSERT_TRUE(stands) << o.name;
            *caps.now += 10ms;
        }
        EXPECT_EQ(caps.open("new", c.newcomer), c.admitted);
        EXPECT_EQ(caps.closed, c.closed);
        const std::size_t expected = c.before.size() - c.closed.size() + (c.admitted ? 1 : 0);
        EXPECT_EQ(caps.cap.open_count(), expected);
    }
}

// However many addresses fill the cap, each newcomer from yet another address gets in, and the
// cap ends shared out: no address holds more than one above any other that asked.
TEST(ConnectionCap, AFullCapIsSharedOutAmongTheAddressesThatAsk) {
    Caps caps(48, 48);
    const std::vector<std::string> flood = {"f1", "f2", "f3", "f4"};
    for (int i = 0; i < 12; ++i)
        for (const auto& address : flood) ASSERT_TRUE(caps.open(address + "-" + std::to_string(i), address.c_str()));
    std::vector<std::string> others;
    for (int i = 0; i < 12; ++i) others.push_back("o" + std::to_string(i));
    for (int round = 0; round < 4; ++round) {
        for (const auto& address : others) {
            EXPECT_TRUE(caps.open(address + "-" + std::to_string(round), address.c_str())) << address << " " << round;
        }
    }
    std::map<std::string, std::size_t> held;
    for (const auto& [name, slot] : caps.slots) {
        if (std::find(caps.closed.begin(), caps.closed.end(), name) == caps.closed.end())
            ++held[name.substr(0, name.find('-'))];
    }
    EXPECT_EQ(caps.cap.open_count(), 48u);
    for (const auto& address : others) EXPECT_EQ(held[address], 3u) << address;
    for (const auto& address : flood) EXPECT_EQ(held[address], 3u) << address;
}

// A connection closed for the cap stops at its next step; one that ends gives its place back.
TEST(ConnectionCap, ClosedSlotsStopAndEndedOnesGiveTheirPlaceBack) {
    Caps caps(2, 2);
    ASSERT_TRUE(caps.open("a1", "a"));
    ASSERT_TRUE(caps.open("a2", "a"));
    ASSERT_TRUE(caps.slot("a1").waiting());
    ASSERT_TRUE(caps.open("a3", "a"));
    EXPECT_EQ(caps.closed, std::vector<std::string>{"a1"});
    EXPECT_FALSE(caps.slot("a1").busy()) << "closed for the cap: it must end";
    EXPECT_FALSE(caps.slot("a1").reading(1, 4 * kCapKiB, 1));
    EXPECT_TRUE(caps.slot("a2").busy());
    caps.slots.erase(std::next(caps.slots.begin()));  // a2 ends
    EXPECT_EQ(caps.cap.open_count(), 1u);
    EXPECT_TRUE(caps.open("b1", "b")) << "a place came free";
    EXPECT_EQ(caps.closed, std::vector<std::string>{"a1"});
}

// Below half the cap no order is kept; once it fills, connections counted meanwhile close in
// their order all the same.
TEST(ConnectionCap, ConnectionsCountedWhileTheCapWasLowCloseInTheirOrder) {
    Caps caps(8, 8);
    ASSERT_TRUE(caps.open("a1", "a"));
    ASSERT_TRUE(caps.slot("a1").waiting());
    ASSERT_TRUE(caps.open("a2", "a"));
    ASSERT_TRUE(caps.slot("a2").reading(1, 60 * kCapKiB, 60 * kCapKiB));
    *caps.now += 1s;
    for (int i = 0; i < 6; ++i) {
        const std::string name = "b" + std::to_string(i);
        ASSERT_TRUE(caps.open(name, "b"));
        ASSERT_TRUE(caps.slot(name).busy());
    }
    ASSERT_TRUE(caps.open("c1", "c"));
    EXPECT_EQ(caps.closed, std::vector<std::string>{"a1"}) << "the longest idle, though the cap was low when it waited";
}

// The real server in a child process whose descriptor limit is lowered to 160: 64 are kept, 96
// connections, 8 from one address, 24 live streams; alice's run "r1", bob's "r2" and their
// tokens. Tells the parent its port, then, when told, how many files it could still open.
[[noreturn]] void serve_capped(int to_parent, int from_parent) {
    const auto fail = [](int code) { std::_Exit(code); };
    rlimit low{160, 160};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) fail(10);
    const ConnectionCaps caps = connection_caps(raise_descriptor_limit());
    if (caps.total != 96 || caps.per_address != 8 || caps.streams != 24) fail(11);
    auto* fixture = new auth_testing::AuthFixture;  // never torn down, like all below
    AppState state = testing::bare_state();
    state.storage = fixture->storage;
    state.auth = std::shared_ptr<AuthState>(fixture->make_auth().release());
    state.sse_tx = std::make_shared<const LiveEventSender>(make_live_event_channel());
    state.live_streams = std::make_shared<LiveStreamBound>(caps.streams, kStreamsPerClient);
    const auto alice = fixture->add_user("alice", "experimenter");
    const auto bob = fixture->add_user("bob", "experimenter");
    if (!fixture->storage->create_api_token("tok-alice", alice, "t", std::nullopt)) fail(15);
    if (!fixture->storage->create_api_token("tok-bob", bob, "t", std::nullopt)) fail(16);
    for (const auto& [run_id, owner] : {std::pair{"r1", alice}, std::pair{"r2", bob}}) {
        RunMeta run;
        run.run_id = run_id;
        run.project = run_id;
        run.state = "running";
        run.owner_id = owner;
        if (!fixture->storage->upsert_run(run)) fail(17);
    }
    ConnectionLimits limits;
    limits.connections = caps.total;
    limits.connections_per_address = caps.per_address;
    auto* server = new testing::LoopbackServer(state, limits);
    const unsigned short port = server->port();
    if (::write(to_parent, &port, sizeof port) != sizeof port) fail(12);
    char go = 0;
    if (::read(from_parent, &go, 1) != 1) fail(13);
    int opened = 0;
    for (int i = 0; i < 40; ++i) opened += ::open("/dev/null", O_RDONLY) >= 0 ? 1 : 0;
    if (::write(to_parent, &opened, sizeof opened) != sizeof opened) fail(14);
    (void)::read(from_parent, &go, 1);
    std::_Exit(0);
}

bool closed_by_server(int fd) {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Reads from `fd` until `got` holds `what`; false when the connection ends or a read gives up first.
bool read_until(int fd, std::string& got, std::string_view what) {
    char buffer[4096];
    while (got.find(what) == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// Under a lowered descriptor limit, one user's live streams from three addresses take every
// stream there may be and every connection those addresses may hold, and unfinished heads from
// nine more addresses fill the rest of the cap. Another address is still served, in place of a
// head of an address holding the most; another user's stream ends the oldest of the first user's;
// and the server can still open files.
TEST(ConnectionCapServer, StreamsAndHeadsFromSeveralAddressesLeaveAnotherAddressServed) {
    using testing::connect_from;
    using testing::exchange;
    int to_parent[2];
    int to_child[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    ASSERT_EQ(::pipe(to_child), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(to_parent[0]);
        ::close(to_child[1]);
        serve_capped(to_parent[1], to_child[0]);
    }
    ::close(to_parent[1]);
    ::close(to_child[0]);
    unsigned short port = 0;
    ASSERT_EQ(::read(to_parent[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    const std::string version = "GET /api/v1/version HTTP/1.1\r\nHost: t\r\n\r\n";
    const std::string unfinished = "GET /api/v1/version HTTP/1.1\r\n";
    const auto stream_of = [](const char* run_id, const char* token) {
        return "GET /api/v1/runs/" + std::string(run_id) + "/stream HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " +
               std::string(token) + "\r\n\r\n";
    };
    const auto send_text = [](int fd, const std::string& text) {
        return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    };

    std::vector<int> streams;
    std::vector<std::string> streamed;
    for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        for (int i = 0; i < 8; ++i) {
            const int fd = connect_from(address, port);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(send_text(fd, stream_of("r1", "tok-alice")));
            std::string got;
            ASSERT_TRUE(read_until(fd, got, "\r\n\r\n")) << address << " " << i;
            ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
            streams.push_back(fd);
            streamed.push_back(std::move(got));
        }
    }
    std::vector<int> heads;
    for (int a = 5; a < 14; ++a) {
        const std::string address = "127.0.0." + std::to_string(a);
        for (int i = 0; i < 8; ++i) {
            heads.push_back(connect_from(address.c_str(), port));
            ASSERT_GE(heads.back(), 0);
            ASSERT_TRUE(send_text(heads.back(), unfinished));
        }
    }
    // The cap is full: 24 streams and 72 heads. Another address is served all the same, in place
    // of a head; no stream is closed for it.
    const int other = connect_from("127.0.0.20", port);
    std::string other_buffer;
    EXPECT_EQ(exchange(other, other_buffer, version).status, 200u);
    EXPECT_TRUE(testing::eventually([&] {
        return std::count_if(heads.begin(), heads.end(), closed_by_server) == 1;
    }));
    for (int fd : streams) EXPECT_FALSE(closed_by_server(fd));

    // Every stream there may be is alice's, eight from each of three addresses: bob's, from
    // another address, ends her oldest from one of them, which closes with its final chunk; bob's
    // is answered.
    const int bobs = connect_from("127.0.0.21", port);
    ASSERT_GE(bobs, 0);
    ASSERT_TRUE(send_text(bobs, stream_of("r2", "tok-bob")));
    std::string bob_got;
    ASSERT_TRUE(read_until(bobs, bob_got, "\r\n\r\n"));
    EXPECT_TRUE(bob_got.starts_with("HTTP/1.1 200")) << bob_got;
    // Read without waiting: a stream that ended has its final chunk.
    std::optional<std::size_t> ended;
    EXPECT_TRUE(testing::eventually([&] {
        for (const std::size_t oldest : {std::size_t{0}, std::size_t{8}, std::size_t{16}}) {
            char buffer[4096];
            const ssize_t n = ::recv(streams[oldest], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) streamed[oldest].append(buffer, static_cast<std::size_t>(n));
            if (streamed[oldest].ends_with("\r\n0\r\n\r\n")) ended = oldest;
        }
        return ended.has_value();
    }));
    for (std::size_t i = 0; i < streams.size(); ++i) {
        if (i != ended) {
            EXPECT_FALSE(closed_by_server(streams[i])) << i;
        }
    }

    // Storage, the logs and the storage threads still find descriptors.
    ASSERT_EQ(::write(to_child[1], "g", 1), 1);
    int opened = 0;
    ASSERT_EQ(::read(to_parent[0], &opened, sizeof opened), static_cast<ssize_t>(sizeof opened));
    EXPECT_EQ(opened, 40);

    for (int fd : streams) ::close(fd);
    for (int fd : heads) ::close(fd);
    ::close(other);
    ::close(bobs);
    ASSERT_EQ(::write(to_child[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace vondrik::http
