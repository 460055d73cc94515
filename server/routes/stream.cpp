// GET /runs/{id}/stream: the run's new metric points as server-sent events named "metric".

#include "core/taps/sse_tap.hpp"
#include "server/auth/request_access.hpp"
#include "server/http/extract.hpp"
#include "server/routes/handlers.hpp"
#include "server/routes/share_query.hpp"
#include "server/routes/stream_forward.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace vondrik::routes {

HandlerResult stream_events(const AppState& state, http::Request& req) {
    // No check has run yet: the client is still the connection's address.
    const ClientKey address = req.client;
    const AuthorizationHeader authorization = authorization_of(req);
    auto run_id = http::path_text(req, "id");
    if (!run_id) co_return std::move(run_id.error());
    auto share = read_share_query(req);
    if (!share) co_return std::move(share.error());

    // Entered before the check, so that a deletion of the run beginning after it ends this stream.
    auto stream = state.open_streams->enter(*run_id);
    auto access = co_await run_blocking(state, [&] {
        return require_run_read(*state.auth, authorization, *run_id, share->token, req.span);
    });
    if (!access) co_return refusal(access.error());
    stream->opened(access->project);
    // Counted against who the check verified (the user, the owner of what a link opened, else the
    // address) behind the connection's address.
    auto ticket = state.live_streams->admit(address, req.client, [weak = std::weak_ptr<OpenStream>(stream)] {
        if (auto s = weak.lock()) s->end();
    });
    if (!ticket) co_return http::Response::retry_later();

    // Subscribed only now: nothing published before the check passed is ever sent.
    auto receiver = std::make_shared<LiveEventReceiver>(state.sse_tx->subscribe());
    http::Response res;
    res.status = 200;
    res.headers.set("content-type", "text/event-stream");
    res.headers.set("cache-control", "no-cache");
    // The stream counts until its response is gone.
    auto counted = std::make_shared<LiveStreamBound::Ticket>(std::move(*ticket));
    res.stream = [receiver, stream = std::move(stream), counted = std::move(counted),
                  built = std::chrono::steady_clock::now()](http::EventStream& out) {
        return forward_events(receiver, stream, built, out);
    };
    co_return res;
}

}  // namespace vondrik::routes
