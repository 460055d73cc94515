#pragma once

#include "server/app/app_state.hpp"
#include "server/http/request.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace vondrik::testing {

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
