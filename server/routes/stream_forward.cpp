#include "server/routes/stream_forward.hpp"

#include "server/routes/stream_frames.hpp"

#include <vector>

namespace vondrik::routes {

namespace {

// Frames of a very long backlog go out in writes of about this size, bounding a stream's buffer.
constexpr std::size_t kWriteBytes = std::size_t{1} << 20;

// Sends the keep-alive when it is due, otherwise sleeps until a wake-up or until it is due; no
// thread waits meanwhile. False once the stream is closed.
boost::asio::awaitable<bool> idle(http::EventStream& out, const KeepAlive& keep_alive,
                                  std::chrono::steady_clock::time_point& keep_alive_at) {
    const auto now = keep_alive.now();
    if (now >= keep_alive_at) {
        keep_alive_at = now + keep_alive.interval;
        co_return co_await out.send(kKeepAliveFrame);
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(keep_alive_at - now);
    co_return co_await out.wait(left) != http::Wake::Closed;
}

}  // namespace

boost::asio::awaitable<void> forward_events(std::shared_ptr<LiveEventReceiver> receiver,
                                            std::shared_ptr<OpenStream> stream,
                                            std::chrono::steady_clock::time_point built, http::EventStream& out,
                                            KeepAlive keep_alive) {
    const auto wake = out.notifier();
    stream->on_change(wake);
    const std::string& run_id = stream->run_id();
    auto keep_alive_at = built + keep_alive.interval;
    std::vector<const SseEventData*> matched;
    std::string frames;  // reused: a burst's frames would otherwise cost a large allocation per write
    while (true) {
        bool took_any = false;
        {
            // Scoped, so that a sleeping stream holds no events. What was missed is skipped: the
            // values start with the oldest one still kept.
            const auto ready = receiver->try_recv_all();
            ready.for_each([&](const SseEventData& event) {
                if (event.run_id == run_id) matched.push_back(&event);
            });
            // Looked at after the take: once a deletion of the run has begun, what was taken may
            // be the next owner's, so it waits for the deletion's outcome.
            while (stream->held() && !stream->ended()) {
                if (!co_await idle(out, keep_alive, keep_alive_at)) co_return;
            }
            for (std::size_t i = 0; i < matched.size();) {
                if (stream->ended()) co_return;
                frames.clear();
                while (i < matched.size() && frames.size() < kWriteBytes) {
                    const SseEventData& event = *matched[i++];
                    frames.append(event.frame.get([&] { return metric_event_frame(event); }));
                }
                if (!co_await out.send(frames)) co_return;
                keep_alive_at = keep_alive.now() + keep_alive.interval;
            }
            matched.clear();
            if (ready.closed() || stream->ended()) co_return;
            took_any = !ready.empty();
        }
        // More may have arrived while writing.
        if (took_any) continue;

        // Sleep until the channel or a deletion has news, or the keep-alive is due.
        receiver->on_ready(wake);
        if (!co_await idle(out, keep_alive, keep_alive_at)) {
            receiver->cancel_ready();
            co_return;
        }
    }
}

}  // namespace vondrik::routes
