#pragma once

// The state every handler receives: handles of the shared objects start-up made, and two
// directory settings. Copies share the objects; nothing here changes after start-up.

#include "core/ingest/body_line.hpp"
#include "core/ingest/ingest_queue.hpp"
#include "core/storage/storage.hpp"
#include "core/taps/sse_tap.hpp"
#include "server/app/live_stream_bound.hpp"
#include "server/app/open_streams.hpp"
#include "server/cache/lttb_cache.hpp"
#include "server/http/async_mutex.hpp"
#include "server/http/blocking.hpp"
#include "server/http/request.hpp"
#include "server/http/shutdown.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

namespace vondrik {

class RunManager;
class AuthState;
class SummaryTap;
class PendingDeletions;

// Bytes of ingest bodies being read or waiting to be decoded, over every request.
inline constexpr std::size_t kIngestBodyBytes = std::size_t{64} << 20;
// Bytes of the bodies of every other request, being read or handled.
inline constexpr std::size_t kRequestBodyBytes = std::size_t{64} << 20;

struct AppState {
    std::shared_ptr<IngestQueue> ingest_tx;
    // Room for ingest bodies, counted by their bytes on the wire as they arrive until they are
    // decoded. Closed when the server begins draining.
    std::shared_ptr<BodyLine> ingest_bodies = std::make_shared<BodyLine>(kIngestBodyBytes, http::kBodyLimit);
    // Room for the bodies of every other request, counted the same way until their handler is
    // done, for the caller a token names or else for the connection's address (routes/body_gate).
    // Closed when the server begins draining.
    std::shared_ptr<BodyLine> request_bodies = std::make_shared<BodyLine>(kRequestBodyBytes, http::kBodyLimit);
    // How long a run's deletion waits for the writer while it stores nothing.
    std::chrono::milliseconds ingest_stall_limit = kIngestStallLimit;
    // How long storage may hold the writer (a lock, a full disk) before ingest and deletions are
    // refused until it passes again.
    std::chrono::milliseconds ingest_held_limit = kIngestHeldLimit;
    StorageHandle storage;
    std::shared_ptr<const RunManager> run_manager;
    std::shared_ptr<const LiveEventSender> sse_tx;  // subscribe() gives a stream its receiver
    // The open live streams by run, which deleting a run ends.
    std::shared_ptr<OpenStreams> open_streams = std::make_shared<OpenStreams>();
    // How many live streams may be open, in all and for one client; start-up sets the total
    // below the connection cap.
    std::shared_ptr<LiveStreamBound> live_streams = std::make_shared<LiveStreamBound>(0, kStreamsPerClient);
    std::string artifacts_dir;
    std::string frontend_dir;
    std::shared_ptr<http::Mutexed<LttbCache>> lttb_cache;
    // The ingestion writer's summary tap, told of deleted runs; absent when no writer runs.
    std::shared_ptr<SummaryTap> summary_tap;
    // Synchronous and locked inside: call it through run_blocking.
    std::shared_ptr<AuthState> auth;
    // Finishes deletions left unfinished; absent on a read-only database and in tests that need
    // none.
    std::shared_ptr<PendingDeletions> pending_deletions;

    // Where storage calls and file work run, so no I/O thread waits on them.
    std::shared_ptr<http::BlockingPool> blocking;
    // Raised when the server begins draining; long-lived responses end on it.
    std::shared_ptr<http::ShutdownSignal> shutdown;
};

// Runs `f` on the state's blocking pool and resumes the caller with its result:
//
//   auto run = co_await run_blocking(state, [&] { return state.storage->get_run(id); });
template <class F>
boost::asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> run_blocking(const AppState& state, F&& f) {
    return http::run_blocking(*state.blocking, std::decay_t<F>(std::forward<F>(f)));
}

}  // namespace vondrik
