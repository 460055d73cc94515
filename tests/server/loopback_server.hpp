#pragma once

// The server's routes over a loopback port: the real transport on an io_context of two threads,
// for tests that go through sockets.

#include "server/app/app_state.hpp"
#include "server/http/blocking.hpp"
#include "server/http/server.hpp"
#include "server/http/service.hpp"
#include "server/routes/body_gate.hpp"
#include "server/routes/route_table.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vondrik::testing {

class LoopbackServer {
public:
    explicit LoopbackServer(const AppState& state, http::ConnectionLimits limits = {}) : blocking_(state.blocking) {
        service_.emplace(
            routes::router(state),
            [](http::Request&) -> boost::asio::awaitable<http::Response> { co_return http::Response::empty(404); },
            routes::unrouted_body_gate);
        server_.emplace(io_, *service_, state.shutdown, limits);
        if (!server_->bind("127.0.0.1:0")) throw std::runtime_error("bind failed");
        server_->start();
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // Ends the connections, every one of them answered, then the threads.
    ~LoopbackServer() {
        server_->begin_shutdown();
        EXPECT_EQ(server_->wait_closed(std::chrono::seconds(10)), 0u);
        // A job that resumed a request holds that request's executor until it has ended on its
        // pool thread: the io_context goes only after.
        if (blocking_) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (blocking_->jobs_done() != blocking_->jobs_posted() && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
        }
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    unsigned short port() const { return server_->local_port(); }
    std::size_t open_connections() const { return server_->open_connections(); }
    std::size_t unfinished_heads() const { return server_->unfinished_heads(); }
    // Waits until no more than `remaining` connections are open, for at most `limit`; how many are.
    std::size_t wait_closed(std::chrono::milliseconds limit, std::size_t remaining = 0) {
        return server_->wait_closed(limit, remaining);
    }

private:
    std::shared_ptr<http::BlockingPool> blocking_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
    std::optional<http::Service> service_;
    std::optional<http::HttpServer> server_;
    std::vector<std::thread> threads_;
};

}  // namespace vondrik::testing
