// GET /runs/{id}/stream: the run's new metric points as server-sent events named "metric".

#include "core/taps/sse_tap.hpp"
#include "server/auth/access.hpp"
#include "server/http/extract.hpp"
#include "server/http/stream.hpp"
#include "server/routes/handlers.hpp"
#include "server/routes/share_query.hpp"
#include "server/routes/stream_frames.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace vondrik::routes {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kKeepAliveInterval = std::chrono::seconds(15);

// Forwards the run's events until the client goes away, the server shuts down or the channel
// closes. The keep-alive timer runs from `built` and restarts with every frame sent; events of
// other runs and lag reports send nothing and restart nothing.
boost::asio::awaitable<void> forward_events(std::shared_ptr<LiveEventReceiver> receiver, std::string run_id,
                                            Clock::time_point built, http::EventStream& out) {
    const auto wake = out.notifier();
    auto keep_alive_at = built + kKeepAliveInterval;
    while (true) {
        auto got = receiver->try_recv();
        if (got.status == RecvStatus::Closed) co_return;
        if (got.status == RecvStatus::Lagged) continue;
        if (got.status == RecvStatus::Value) {
            if (got.value->run_id != run_id) continue;
            std::string frame = metric_event_frame(*got.value);
            const bool sent = co_await out.send(std::move(frame));
            if (!sent) co_return;
            keep_alive_at = Clock::now() + kKeepAliveInterval;
            continue;
        }
        const auto now = Clock::now();
        if (now >= keep_alive_at) {
            std::string frame(kKeepAliveFrame);
            const bool sent = co_await out.send(std::move(frame));
            if (!sent) co_return;
            keep_alive_at = now + kKeepAliveInterval;
            continue;
        }
        // Sleep until the channel has news or the keep-alive is due; no thread waits meanwhile.
        receiver->on_ready(wake);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(keep_alive_at - now);
        const http::Wake woke = co_await out.wait(left);
        if (woke == http::Wake::Closed) {
            receiver->cancel_ready();
            co_return;
        }
    }
}

}  // namespace

HandlerResult stream_events(const AppState& state, http::Request& req) {
    const AuthorizationHeader authorization = req.headers.get("authorization");
    auto run_id = http::path_text(req, "id");
    if (!run_id) co_return std::move(run_id.error());
    auto share = read_share_query(req);
    if (!share) co_return std::move(share.error());

    auto access = co_await run_blocking(state, [&] {
        return require_run_read(*state.auth, authorization, *run_id, share->token, req.span);
    });
    if (!access) co_return http::Response::empty(status_code(access.error()));

    // Subscribed only now: nothing published before the check passed is ever sent.
    auto receiver = std::make_shared<LiveEventReceiver>(state.sse_tx->subscribe());
    http::Response res;
    res.status = 200;
    res.headers.set("content-type", "text/event-stream");
    res.headers.set("cache-control", "no-cache");
    res.stream = [receiver, id = std::move(*run_id), built = Clock::now()](http::EventStream& out) {
        return forward_events(receiver, id, built, out);
    };
    co_return res;
}

}  // namespace vondrik::routes
