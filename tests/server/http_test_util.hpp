#pragma once

#include "server/app/app_state.hpp"
#include "server/http/request.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace vondrik::testing {

// True once `done` holds; false after 10 s, so that a wait that never comes fails the test rather
// than hanging it.
template <class F>
bool eventually(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

// A blocking client socket connected to 127.0.0.1:`port`, whose reads give up after 10 s; -1
// when the connection fails. A `receive_buffer` keeps what the kernel takes in for it small.
inline int connect_to(unsigned short port, int receive_buffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    return fd;
}

// The same from another loopback address ("127.0.0.2"), so the server sees another client.
inline int connect_from(const char* address, unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &from.sin_addr);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything the server sends on `fd` until it closes the connection (or a read gives up).
inline std::string read_to_end(int fd) {
    std::string out;
    char tmp[4096];
    ssize_t n;
    while ((n = ::recv(fd, tmp, sizeof tmp, 0)) > 0) out.append(tmp, static_cast<std::size_t>(n));
    return out;
}

// One answer read from a connection: its status (0 when the connection ended before the whole
// answer came), its head lower-cased, and its body of Content-Length bytes.
struct Answer {
    unsigned status = 0;
    std::string head;
    std::string body;
};

// Sends `request` whole on `fd` (nothing when it is empty), then reads one answer. `buffer`
// keeps what was read past that answer, for the next one on a kept-alive connection.
inline Answer exchange(int fd, std::string& buffer, const std::string& request) {
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return {};
        sent += static_cast<std::size_t>(n);
    }
    char tmp[4096];
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return {};
        buffer.append(tmp, static_cast<std::size_t>(n));
    }
    Answer answer;
    answer.head = buffer.substr(0, end);
    std::transform(answer.head.begin(), answer.head.end(), answer.head.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    std::size_t length = 0;
    if (const auto at = answer.head.find("content-length: "); at != std::string::npos)
        length = std::stoul(answer.head.substr(at + 16));
    while (buffer.size() < end + 4 + length) {
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return {};
        buffer.append(tmp, static_cast<std::size_t>(n));
    }
    answer.body = buffer.substr(end + 4, length);
    buffer.erase(0, end + 4 + length);
    answer.status = static_cast<unsigned>(std::stoul(answer.head.substr(9, 3)));
    return answer;
}

// Runs one coroutine to its end on a fresh io_context and gives its result.
template <class T>
T run_sync(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result.emplace(std::move(value));
        guard.reset();
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

inline http::Request make_request(std::string method, std::string target) {
    http::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    return r;
}

// A state with a blocking pool and nothing else, enough for handlers that touch no storage.
inline AppState bare_state(std::string frontend_dir = "does-not-exist") {
    AppState s;
    s.frontend_dir = std::move(frontend_dir);
    s.blocking = std::make_shared<http::BlockingPool>(2);
    s.shutdown = std::make_shared<http::ShutdownSignal>();
    s.lttb_cache = std::make_shared<http::Mutexed<LttbCache>>(500, std::chrono::seconds(10));
    return s;
}

}  // namespace vondrik::testing
