#include "server/routes/stream_forward.hpp"

#include "server/routes/stream_frames.hpp"

#include <vector>

namespace vondrik::routes {

namespace {

// Frames of a very long backlog go out in writes of about this size, bounding a stream's buffer.
constexpr std::size_t kWriteBytes = std::size_t{1} << 20;

}  // namespace

boost::asio::awaitable<void> forward_events(std::shared_ptr<LiveEventReceiver> receiver, std::string run_id,
                                            std::chrono::steady_clock::time_point built, http::EventStream& out,
                                            KeepAlive keep_alive) {
    const auto wake = out.notifier();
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
            for (std::size_t i = 0; i < matched.size();) {
                frames.clear();
                while (i < matched.size() && frames.size() < kWriteBytes) {
                    const SseEventData& event = *matched[i++];
                    frames.append(event.frame.get([&] { return metric_event_frame(event); }));
                }
                if (!co_await out.send(frames)) co_return;
                keep_alive_at = keep_alive.now() + keep_alive.interval;
            }
            matched.clear();
            if (ready.closed()) co_return;
            took_any = !ready.empty();
        }
        // More may have arrived while writing.
        if (took_any) continue;

        const auto now = keep_alive.now();
        if (now >= keep_alive_at) {
            if (!co_await out.send(kKeepAliveFrame)) co_return;
            keep_alive_at = now + keep_alive.interval;
            continue;
        }
        // Sleep until the channel has news or the keep-alive is due; no thread waits meanwhile.
        receiver->on_ready(wake);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(keep_alive_at - now);
        if (co_await out.wait(left) == http::Wake::Closed) {
            receiver->cancel_ready();
            co_return;
        }
    }
}

}  // namespace vondrik::routes
