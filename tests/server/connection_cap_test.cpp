// The cap on open connections: past it a new connection makes room only from its own address's
// newest connections that wait for or read a request, else it is refused; other addresses and
// connections being answered are never closed for it.

#include "server/http/connection_cap.hpp"

#include "server/app/descriptor_limit.hpp"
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

#include <list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vondrik::http {
namespace {

struct Caps {
    Caps(std::size_t total, std::size_t per_address) : cap(total, per_address) {}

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

    ConnectionCap cap;
    std::list<std::pair<std::string, ConnectionCap::Slot>> slots;
    std::vector<std::string> closed;
};

TEST(ConnectionCap, PastTheCapAnAddressGivesItsOwnNewestWaitingConnectionsOrIsRefused) {
    struct Case {
        const char* what;
        std::size_t total;
        std::size_t per_address;
        // Connections opened first, from "a" or "b"; those named with '*' are being answered.
        std::vector<std::pair<std::string, const char*>> before;
        const char* newcomer;  // its address
        bool admitted;
        std::vector<std::string> closed;
    };
    const std::vector<Case> cases = {
        {"under both caps", 4, 3, {{"a1", "a"}, {"b1", "b"}}, "a", true, {}},
        {"the address's cap: its newest waiting one goes", 10, 2, {{"a1", "a"}, {"a2", "a"}, {"b1", "b"}}, "a", true,
         {"a2"}},
        {"the address's cap: one being answered stays", 10, 2, {{"a1", "a"}, {"a2*", "a"}}, "a", true, {"a1"}},
        {"the address's cap: all answered, refused", 10, 2, {{"a1*", "a"}, {"a2*", "a"}}, "a", false, {}},
        {"the whole cap: only the newcomer's address gives", 3, 3, {{"b1", "b"}, {"a1", "a"}, {"b2", "b"}}, "a", true,
         {"a1"}},
        {"the whole cap: another address is never closed", 3, 3, {{"b1", "b"}, {"b2", "b"}, {"b3", "b"}}, "a", false,
         {}},
        {"unbounded", 0, 0, {{"a1", "a"}, {"a2", "a"}}, "a", true, {}},
    };
    for (const auto& c : cases) {
        Caps caps(c.total, c.per_address);
        for (const auto& [name, address] : c.before) {
            ASSERT_TRUE(caps.open(name, address)) << c.what << ": " << name;
            if (name.ends_with('*')) {
                ASSERT_TRUE(caps.slot(name).closable(false));
            }
        }
        EXPECT_EQ(caps.open("new", c.newcomer), c.admitted) << c.what;
        EXPECT_EQ(caps.closed, c.closed) << c.what;
        const std::size_t expected = c.before.size() - c.closed.size() + (c.admitted ? 1 : 0);
        EXPECT_EQ(caps.cap.open_count(), expected) << c.what;
    }
}

// A connection closed for the cap stops at its next step; one that ends gives its place back.
TEST(ConnectionCap, ClosedSlotsStopAndEndedOnesGiveTheirPlaceBack) {
    Caps caps(2, 2);
    ASSERT_TRUE(caps.open("a1", "a"));
    ASSERT_TRUE(caps.open("a2", "a"));
    ASSERT_TRUE(caps.open("a3", "a"));
    EXPECT_EQ(caps.closed, std::vector<std::string>{"a2"});
    EXPECT_FALSE(caps.slot("a2").closable(false)) << "closed for the cap: it must end";
    EXPECT_TRUE(caps.slot("a1").closable(false));
    caps.slots.erase(caps.slots.begin());  // a1 ends
    EXPECT_EQ(caps.cap.open_count(), 1u);
    EXPECT_TRUE(caps.open("b1", "b")) << "a place came free";
    EXPECT_EQ(caps.closed, std::vector<std::string>{"a2"});
}

// The real server in a child process whose descriptor limit is lowered to 160: 64 are kept, 96
// connections, 24 from one address. Tells the parent its port, then, when told, how many files it
// could still open.
[[noreturn]] void serve_capped(int to_parent, int from_parent) {
    const auto fail = [](int code) { std::_Exit(code); };
    rlimit low{160, 160};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) fail(10);
    const ConnectionCaps caps = connection_caps(raise_descriptor_limit());
    if (caps.total != 96 || caps.per_address != 24) fail(11);
    AppState state = testing::bare_state();
    ConnectionLimits limits;
    limits.connections = caps.total;
    limits.connections_per_address = caps.per_address;
    auto* server = new testing::LoopbackServer(state, limits);  // never torn down: the child ends with _Exit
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

// Under a lowered descriptor limit, a flood of unfinished heads from one address closes its own
// newest; the other addresses' connections stay and are served; past the whole cap a connection
// from an address with nothing to give is refused with a short 503; and the server can still open
// files.
TEST(ConnectionCapServer, ConnectionsStayBelowTheDescriptorLimitAndOtherAddressesAreServed) {
    using testing::connect_from;
    using testing::eventually;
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

    std::vector<int> flood;
    for (int i = 0; i < 40; ++i) {
        flood.push_back(connect_from("127.0.0.1", port));
        ASSERT_GE(flood.back(), 0);
        ASSERT_EQ(::send(flood.back(), unfinished.data(), unfinished.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(unfinished.size()));
    }
    const int other = connect_from("127.0.0.2", port);
    std::string other_buffer;
    EXPECT_EQ(exchange(other, other_buffer, version).status, 200u);
    // Each past the 24th closed the newest before it: the 23 oldest and the last stay.
    EXPECT_TRUE(eventually([&] {
        for (int i = 23; i < 39; ++i)
            if (!closed_by_server(flood[i])) return false;
        return true;
    }));
    for (int i = 0; i < 23; ++i) EXPECT_FALSE(closed_by_server(flood[i])) << i;
    EXPECT_FALSE(closed_by_server(flood[39]));

    // A request from the flood's address still goes in, in place of its newest unfinished one.
    const int same = connect_from("127.0.0.1", port);
    std::string same_buffer;
    EXPECT_EQ(exchange(same, same_buffer, version).status, 200u);
    EXPECT_TRUE(eventually([&] { return closed_by_server(flood[39]); }));

    // Three more addresses fill the whole cap; a fourth has nothing to give and is refused.
    for (const char* address : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        for (int i = 0; i < 24; ++i) {
            flood.push_back(connect_from(address, port));
            ASSERT_EQ(::send(flood.back(), unfinished.data(), unfinished.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(unfinished.size()));
        }
    }
    const int refused = connect_from("127.0.0.6", port);
    ASSERT_GE(refused, 0);
    const std::string answer = testing::read_to_end(refused);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\nretry-after: 5\r\n")) << answer;
    ::close(refused);
    // Established connections of other addresses were not closed for the cap.
    EXPECT_EQ(exchange(other, other_buffer, version).status, 200u);
    for (int i = 0; i < 23; ++i) EXPECT_FALSE(closed_by_server(flood[i])) << i;

    // Storage, the logs and the storage threads still find descriptors.
    ASSERT_EQ(::write(to_child[1], "g", 1), 1);
    int opened = 0;
    ASSERT_EQ(::read(to_parent[0], &opened, sizeof opened), static_cast<ssize_t>(sizeof opened));
    EXPECT_EQ(opened, 40);

    for (int fd : flood) ::close(fd);
    ::close(other);
    ::close(same);
    ASSERT_EQ(::write(to_child[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace vondrik::http
