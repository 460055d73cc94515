#pragma once

// The HTTP/1.1 server: accepts connections, reads requests, hands them to the Service and writes
// the answers. The only part of the program that sees the transport.

#include "server/http/service.hpp"
#include "server/http/shutdown.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace vondrik::http {

// How long a client may keep the server waiting before its connection is closed. An open
// response (an event stream) is never timed out.
struct ConnectionTimeouts {
    // The whole request head; counted from the connection's start for its first request, from
    // the head's first byte for later ones.
    std::chrono::milliseconds head = std::chrono::seconds(60);
    // Each read of a request body: a body must keep arriving, however long it is.
    std::chrono::milliseconds body = std::chrono::seconds(60);
    // A kept-alive connection waiting for its next request.
    std::chrono::milliseconds idle = std::chrono::seconds(75);
};

class HttpServer {
public:
    // `service` must outlive the server.
    HttpServer(boost::asio::io_context& io, const Service& service, std::shared_ptr<ShutdownSignal> shutdown,
               ConnectionTimeouts timeouts = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds "host:port": a literal socket address, else the host is resolved and each address
    // tried in turn. The error text on failure.
    std::expected<void, std::string> bind(std::string_view address);

    // The bound port (useful with port 0).
    unsigned short local_port() const;

    // Starts accepting connections on the io_context's threads.
    void start();

    // Stops accepting, raises the shutdown signal (event streams end), closes idle connections
    // and lets those with a request in progress finish it and close. Safe from any thread.
    void begin_shutdown();

    // Blocks until every connection has closed or `timeout` has passed; the number still open.
    std::size_t wait_closed(std::chrono::milliseconds timeout);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace vondrik::http
