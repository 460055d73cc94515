/*
 * Settles a run deletion outside storage. Before storage deletes, it waits until every ingest
 * batch acknowledged so far is stored, and refuses when the writer is stalled or held. It answers
 * a write to an id that a deletion still holds with 503, and can hand that unfinished deletion to
 * the pending set. Afterwards it drops one run's, or every run's, in-memory state from the summary
 * tap and from lttb_cache.
 */
#include "server/routes/deleted_runs.hpp"

#include "core/json/json_writer.hpp"
#include "core/taps/summary_tap.hpp"
#include "server/app/pending_deletions.hpp"
#include "server/log_targets.hpp"
#include "server/routes/runs_common.hpp"
#include "server/routes/writer_wait.hpp"

#include <algorithm>

namespace vondrik::routes {

boost::asio::awaitable<bool> acknowledged_batches_stored(const AppState& state, const std::string& what,
                                                         const log::Span* span) {
    // With no ingestion queue, no acknowledged batch can be pending, so the deletion may go ahead
    // at once.
    if (!state.ingest_tx) co_return true;
    // Taken once, so batches accepted while waiting are not waited for: with 120 accepted and 100
    // settled, the wait ends when 120 are settled.
    const std::uint64_t acknowledged = state.ingest_tx->accepted();
    // Held by storage for a while, the writer is as good as stalled: no use waiting.
    const bool held = state.ingest_tx->settled() < acknowledged && state.ingest_tx->consumer_held_for(state.ingest_held_limit);
    if (!held) {
        const auto waited = co_await wait_settled_async(state.ingest_tx, acknowledged, state.ingest_stall_limit);
        if (waited == IngestQueue::WaitResult::Settled) co_return true;
    }
    log::event(log::Level::Error, kRoutesLog, "deletion refused: ingestion writer stalled",
               {{"what", log::display(what)},
                {"unstored", acknowledged - std::min(acknowledged, state.ingest_tx->settled())}},
               span);
    // Reached when the writer was held, or when the wait returned anything other than Settled.
    co_return false;
}

void finish_in_background(const AppState& state, const std::string& run_id) {
    // Without a pending set the run id is not recorded anywhere.
    if (state.pending_deletions) state.pending_deletions->add(run_id);
}

http::Response id_being_deleted(const AppState& state, const std::string& run_id, bool finish, const log::Span* span) {
    if (finish) finish_in_background(state, run_id);
    log::event(log::Level::Info, kRoutesLog, "write refused: run id still being deleted",
               {{"run_id", log::display(run_id)}}, span);
    std::string body = "{\"error\":";
    write_json_string(body, kIdBeingDeletedError);
    body.push_back('}');
    http::Response answer = http::Response::json(503, std::move(body));
    // Tells the client to retry in five seconds.
    answer.headers.set("retry-after", "5");
    return answer;
}

boost::asio::awaitable<void> forget_deleted_run(const AppState& state, const std::string& run_id) {
    if (state.summary_tap) state.summary_tap->forget_run(run_id);
    // The summary tap is forgotten first, without waiting; the cache drop then waits for the cache
    // lock.
    auto cache = co_await state.lttb_cache->lock();
    cache->drop_run(run_id);
}

boost::asio::awaitable<void> forget_all_deleted_runs(const AppState& state) {
    if (state.summary_tap) state.summary_tap->forget_all_runs();
    auto cache = co_await state.lttb_cache->lock();
    cache->drop_all();
}

}  // namespace vondrik::routes
