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

class HttpServer {
public:
    // `service` must outlive the server.
    HttpServer(boost::asio::io_context& io, const Service& service, std::shared_ptr<ShutdownSignal> shutdown);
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
