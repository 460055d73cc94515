#pragma once

// Forwarding one run's live events to an open event stream.

#include "core/taps/sse_tap.hpp"
#include "server/http/stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace vondrik::routes {

// When a quiet stream sends its keep-alive frame; the clock is replaceable so tests need not wait.
struct KeepAlive {
    std::chrono::steady_clock::duration interval = std::chrono::seconds(15);
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// Forwards the events of `run_id` until the client goes away, the server shuts down or the
// channel closes. Each round takes everything ready and writes all its frames at once. The
// keep-alive runs from `built` and restarts with every write of frames; events of other runs and
// lag reports send nothing and restart nothing.
boost::asio::awaitable<void> forward_events(std::shared_ptr<LiveEventReceiver> receiver, std::string run_id,
                                            std::chrono::steady_clock::time_point built, http::EventStream& out,
                                            KeepAlive keep_alive = {});

}  // namespace vondrik::routes
