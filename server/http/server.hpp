#pragma once

// The HTTP/1.1 server: accepts connections, reads requests, hands them to the Service and writes
// the answers. The only part of the program that sees the transport.

#include "server/http/service.hpp"
#include "server/http/shutdown.hpp"
#include "server/http/write_budget.hpp"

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

// How long a client may keep the server waiting before its connection is closed, and how much
// of the server the answers of clients that do not read may hold. An open event stream that
// has nothing to send is never timed out.
struct ConnectionLimits {
    // The whole request head; counted from the connection's start for its first request, from
    // the head's first byte for later ones.
    std::chrono::milliseconds head = std::chrono::seconds(60);
    // The whole request body: this, plus `body_per_64kib` for every 64 KiB it declares (a
    // chunked body counts as the body limit), from the moment the server starts reading it.
    // Past it the client is answered 408 and the connection closed.
    std::chrono::milliseconds body = std::chrono::seconds(60);
    std::chrono::milliseconds body_per_64kib = std::chrono::seconds(1);
    // The time runs on while the body waits for room (Request::body_room). A body holding room
    // takes it in steps (64 KiB); one that would need more than `body_stall` to fill its step, at
    // the pace it kept since asking for it, gives its room back while others wait for room,
    // answered 408 with its reason (judged from a quarter of `body_stall` after the step is held).
    std::chrono::milliseconds body_stall = std::chrono::seconds(5);
    // A request waiting in one line for room, from its head (the ingest body gate's line) or
    // from its body (the ingest queue's): past it the request is answered 503 with Retry-After.
    std::chrono::milliseconds room_wait = std::chrono::seconds(60);
    // A kept-alive connection waiting for its next request.
    std::chrono::milliseconds idle = std::chrono::seconds(75);
    // A write (an answer, a chunk of a stream) that makes no progress for this long closes its
    // connection.
    std::chrono::milliseconds write = std::chrono::seconds(60);
    // Past the bound on unsent answers, an answer whose write made no progress for this long may
    // be ended for another client's; one being read at any steady pace never is.
    std::chrono::milliseconds write_stall = kWriteStall;
    // Bytes of answers not yet written, over every connection. While an answer of more than
    // kAlwaysWritten bytes would pass it, that answer is replaced by 503 with Retry-After, and
    // such a chunk of a stream ends the stream.
    std::size_t unsent_answers = std::size_t{256} << 20;
    // Bytes held for request heads still arriving, and for bodies nothing reads while they
    // arrive, over every connection (a head's buffer, which grows with what has arrived, and
    // what a connection holds besides). A connection waiting for its next request is not
    // counted: `connections` bounds those; and the bound grows by what each connection the cap
    // allows holds besides its buffer, so that connections alone never fill it. Past it heads
    // are closed (HeadBudget says whose).
    std::size_t unfinished_heads = std::size_t{64} << 20;
    // Open connections, over every address and of one address (0: unbounded), whatever they do.
    // Past either, a new connection closes an idle or unfinished connection: its own address's
    // newest, or past the total, when its address holds less than its share, the newest of the
    // address holding the most; it is refused with a short 503 when there is none to close
    // (ConnectionCap). Start-up sets them below the descriptor limit.
    std::size_t connections = 0;
    std::size_t connections_per_address = 0;
};

class HttpServer {
public:
    // `service` must outlive the server.
    HttpServer(boost::asio::io_context& io, const Service& service, std::shared_ptr<ShutdownSignal> shutdown,
               ConnectionLimits limits = {});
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

    // Blocks until at most `remaining` connections are open or `timeout` has passed; the number
    // still open.
    std::size_t wait_closed(std::chrono::milliseconds timeout, std::size_t remaining = 0);

    // Bytes counted now for heads still arriving and bodies nothing reads
    // (ConnectionLimits::unfinished_heads).
    std::size_t unfinished_heads() const;

    // Connections counted now against ConnectionLimits::connections.
    std::size_t open_connections() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace vondrik::http
