#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string_view>

namespace vondrik::http {

// Why EventStream::wait returned.
enum class Wake {
    Notified,  // the notifier was called since the last wait
    TimedOut,  // the timeout passed without a notification
    Closed,    // the client went away or the server is shutting down: end the stream
};

// The open connection of a streamed (chunked) response, e.g. server-sent events. The HTTP layer
// writes the response head before the stream function runs and the final chunk after it returns.
class EventStream {
public:
    virtual ~EventStream() = default;

    // Writes `data` as one chunk; it must stay alive until the send is done, so a caller can
    // reuse one buffer for all its writes. False once the client is gone. Shutdown does not
    // stop sends, so a finite body (a download) is finished while the server drains.
    virtual boost::asio::awaitable<bool> send(std::string_view data) = 0;

    // Waits until the notifier is called, `timeout` passes, the client goes away or the server
    // begins shutting down. A notification that arrived while not waiting is kept for the next wait.
    virtual boost::asio::awaitable<Wake> wait(std::chrono::milliseconds timeout) = 0;

    // A callable that wakes this stream's wait; safe to call from any thread, also after the
    // stream has ended (it then does nothing). Hand it to whatever produces the events.
    virtual std::function<void()> notifier() = 0;

    // False once the client is gone or shutdown has begun.
    virtual bool open() const = 0;

    // Ends the response without its final chunk, so the client sees the body cut off instead of
    // complete (for example a download whose file failed half-way). Return after calling it.
    virtual void abort() = 0;
};

}  // namespace vondrik::http
