#pragma once

// A small blocking HTTP/1.1 client over one loopback keep-alive connection, for the benchmarks
// that drive the real server: it sends a whole request and reads the answer by its
// content-length.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <string>

namespace vondrik::bench {

// Connects `fd` to 127.0.0.1:`port`; closes it and answers false when that fails.
inline bool connect_to_loopback(int fd, unsigned short port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    ::close(fd);
    return false;
}

// Binds `fd` to the loopback address `from` and connects it to 127.0.0.1:`port` (a non-blocking
// connect under way counts); closes it and answers false when either fails.
inline bool connect_to_loopback_from(int fd, unsigned short port, const char* from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return false;
    }
    return true;
}

// A connected TCP socket to 127.0.0.1:`port`, without delayed sends.
inline int connect_loopback(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!connect_to_loopback(fd, port)) throw std::runtime_error("connect failed");
    return fd;
}

// A connection that takes in little (its receive buffer set before it connects), so that the
// answers wait in the server; -1 when it fails.
inline int connect_slow_reader(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    return connect_to_loopback(fd, port) ? fd : -1;
}

// The same from another loopback address ("127.0.0.2"), which the server takes for another
// client; its reads give up after `timeout_s` seconds.
inline int connect_loopback_from(unsigned short port, const char* from, int timeout_s = 10) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Bounds the connect too (Linux times connect by the send time-out).
    timeval tv{timeout_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &addr.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    if (!connect_to_loopback(fd, port)) throw std::runtime_error("connect failed");
    return fd;
}

class HttpClient {
public:
    explicit HttpClient(unsigned short port) : fd_(connect_loopback(port)) {}
    HttpClient(unsigned short port, const char* from, int timeout_s = 10)
        : fd_(connect_loopback_from(port, from, timeout_s)) {}
    ~HttpClient() { ::close(fd_); }
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends `raw` (head and body) and answers the status; the answer's body is left in body().
    unsigned exchange(const std::string& raw) {
        send_all(raw);
        return read_response();
    }
    // The same with the body apart, so a large body is not copied for every request.
    unsigned exchange(const std::string& head, const std::string& body) {
        send_all(head);
        send_all(body);
        return read_response();
    }

    const std::string& body() const { return body_; }
    // The last answer's body length, also when it was not kept.
    std::size_t body_size() const { return body_size_; }
    // Reads later bodies and drops them, so clients in the benchmark's own process do not count
    // large answers in its memory; body() is then empty.
    void discard_bodies() { keep_bodies_ = false; }

private:
    void send_all(const std::string& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            const auto n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            sent += static_cast<std::size_t>(n);
        }
    }

    void fill() {
        char chunk[65536];
        const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) throw std::runtime_error("connection closed");
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }

    unsigned read_response() {
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
        const std::string head = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        const unsigned status = static_cast<unsigned>(std::stoul(head.substr(9, 3)));
        std::size_t length = 0;
        for (std::size_t pos = 0; pos < head.size();) {
            auto eol = head.find("\r\n", pos);
            if (eol == std::string::npos) eol = head.size();
            std::string line = head.substr(pos, eol - pos);
            for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (line.starts_with("content-length:")) length = std::stoul(line.substr(15));
            pos = eol + 2;
        }
        body_size_ = length;
        if (!keep_bodies_) {
            body_.clear();
            for (std::size_t left = length;;) {
                const std::size_t taken = std::min(left, buffer_.size());
                buffer_.erase(0, taken);
                left -= taken;
                if (left == 0) break;
                fill();
            }
            return status;
        }
        while (buffer_.size() < length) fill();
        body_ = buffer_.substr(0, length);
        buffer_.erase(0, length);
        return status;
    }

    int fd_ = -1;
    std::string buffer_;
    std::string body_;
    std::size_t body_size_ = 0;
    bool keep_bodies_ = true;
};

}  // namespace vondrik::bench
