#pragma once

// Forwarding one run's live events to an open event stream.

#include "core/taps/sse_tap.hpp"
#include "server/app/open_streams.hpp"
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

// Forwards the events of the stream's run until the client goes away, the server shuts down, the
// channel closes or a deletion of the run ends the stream. Each round takes everything ready and
// writes all its frames at once; what a round took while a deletion was under way is written only
// once the deletion left the stream open. The keep-alive runs from `built` and restarts with every
// write of frames; events of other runs and lag reports send nothing and restart nothing.
boost::asio::awaitable<void> forward_events(std::shared_ptr<LiveEventReceiver> receiver,
                                            std::shared_ptr<OpenStream> stream,
                                            std::chrono::steady_clock::time_point built, http::EventStream& out,
                                            KeepAlive keep_alive = {});

}  // namespace vondrik::routes
