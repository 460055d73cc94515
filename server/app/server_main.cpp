#include "server/app/server_main.hpp"

#include "core/ingest/batch_names.hpp"
#include "core/ingest/ingest_queue.hpp"
#include "core/ingest/writer.hpp"
#include "core/taps/sse_tap.hpp"
#include "core/taps/summary_tap.hpp"
#include "core/log/logger.hpp"
#include "core/run_manager/run_manager.hpp"
#include "core/run_manager/sweep.hpp"
#include "server/app/app_state.hpp"
#include "server/app/descriptor_limit.hpp"
#include "server/app/frontend_fallback.hpp"
#include "server/app/heap_settings.hpp"
#include "server/app/ingest_drain.hpp"
#include "server/app/pending_deletions.hpp"
#include "server/app/storage_choice.hpp"
#include "server/app/stream_wakes.hpp"
#include "server/auth/auth_state.hpp"
#include "server/config/server_config.hpp"
#include "server/http/server.hpp"
#include "server/http/service.hpp"
#include "server/log_targets.hpp"
#include "server/routes/body_gate.hpp"
#include "server/routes/route_table.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

namespace vondrik {

namespace asio = boost::asio;

namespace {

constexpr auto kDrainTimeout = std::chrono::seconds(30);
constexpr auto kHeapReleaseInterval = std::chrono::seconds(30);

// Relative settings are used as written; the log shows where they lead.
std::string absolute_path(const std::string& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute.lexically_normal().string();
}

int fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    return 1;
}

// Every 30 s, the first at once; ticks missed while a sweep runs follow one after another. Storage
// failing for a passing cause holds the sweep for a time-out (sweep_held_until).
asio::awaitable<void> heartbeat_sweep(AppState state) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    while (true) {
        timer.expires_at(next);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        const RunManager& manager = *state.run_manager;
        const auto outcome = co_await run_blocking(state, [&manager] { return run_heartbeat_sweep_once(manager); });
        next = sweep_held_until(outcome, next + kHeartbeatSweepInterval, std::chrono::steady_clock::now(),
                                kDefaultRunTimeout);
    }
}

// Every 30 s: what large requests and reads freed goes back to the system once the heaps hold
// more than a bound of it free (release_freed_memory).
asio::awaitable<void> heap_release(AppState state) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        timer.expires_after(kHeapReleaseInterval);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        co_await run_blocking(state, [] { return release_freed_memory(); });
    }
}

}  // namespace

int server_main(int argc, const char* const* argv) {
    keep_freed_memory_for_reuse();
    const ConnectionCaps caps = connection_caps(raise_descriptor_limit());

    // 1. Configuration: help and usage errors end the process inside.
    std::vector<server::ConfigWarning> config_warnings;
    const server::ServerConfig config = server::load_server_config(argc, argv, server::process_env, &config_warnings);

    // 2. Logging; what the configuration file lacked can be told from here on.
    auto log_guard = log::init_logging(config.log_dir);
    if (!log_guard) return fatal(log_guard.error());
    for (const auto& warning : config_warnings) {
        log::warn(kServerLog, warning.message, {{"file", warning.file}, {"reason", warning.reason}});
    }

    // 3. Storage.
    auto storage = open_storage(config.storage, config.database_url, config.data_dir);
    if (!storage) return fatal(storage.error());
    const auto location = storage_location(config.storage, config.database_url, config.data_dir);
    log::info(kServerLog, "storage opened",
              {{"storage", location.kind},
               {"path", absolute_path(location.path)},
               {"artifacts_dir", absolute_path(config.artifacts_dir)},
               {"log_dir", absolute_path(config.log_dir)}});
    const bool read_only = (*storage)->read_only();
    if (read_only) {
        log::warn(kServerLog, "database opened read-only: reads are served, every write is refused with 503",
                  {{"path", absolute_path(location.path)}});
    }

    // 4-8. Ingest queue, run manager, authentication state with the bootstrap administrator.
    auto ingest_queue =
        std::make_shared<IngestQueue>(kIngestQueueCapacity, kIngestQueueMaxBytes, max_backlog_series(**storage));
    auto run_manager = std::make_shared<const RunManager>(*storage, kDefaultRunTimeout);
    auto auth = std::make_shared<AuthState>(*storage, config.admin_password);
    const bool default_password = config.admin_password == server::ServerConfig{}.admin_password;
    if (auth->created_admin() && default_password) {
        log::warn(kServerLog, "administrator \"admin\" created with the built-in default password: change it "
                           "(PUT /api/v1/auth/password), or give --admin-password before the first start");
    } else if (!auth->created_admin() && !default_password) {
        // Otherwise the new password only shows up as a refused login.
        log::warn(kServerLog, "--admin-password is used only when the \"admin\" account is created, and it exists: "
                           "its password is unchanged. Change it with PUT /api/v1/auth/password, or as another "
                           "administrator with PUT /api/v1/admin/users/{id}/password");
    }

    // 9-11. Live-event channel (no receiver until a stream subscribes), taps, ingestion writer.
    auto live_events = std::make_shared<const LiveEventSender>(make_live_event_channel());
    TapList taps;
    auto summary_tap = std::make_shared<SummaryTap>(*storage, static_cast<std::size_t>(config.summary_tap_budget_bytes));
    taps.push_back(std::make_unique<SharedTap>(summary_tap));
    taps.push_back(std::make_unique<SseTap>(*live_events));
    std::thread writer([queue = ingest_queue, store = *storage, taps = std::move(taps)]() mutable {
        run_ingestion_writer_with_taps(std::move(queue), std::move(store), std::move(taps));
    });

    // 13. Application state.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    AppState state;
    state.ingest_tx = ingest_queue;
    state.storage = *storage;
    state.run_manager = run_manager;
    state.sse_tx = live_events;
    state.artifacts_dir = config.artifacts_dir;
    state.frontend_dir = config.frontend_dir;
    state.lttb_cache = std::make_shared<http::Mutexed<LttbCache>>(500, std::chrono::seconds(10));
    state.summary_tap = summary_tap;
    state.auth = auth;
    state.blocking = std::make_shared<http::BlockingPool>(std::max(16u, 2 * cores));
    state.shutdown = std::make_shared<http::ShutdownSignal>();
    state.live_streams = std::make_shared<LiveStreamBound>(caps.streams, kStreamsPerClient);
    // Deletions a crash cut off finish in the background; nothing is written to a read-only file.
    if (!read_only) {
        state.pending_deletions = std::make_shared<PendingDeletions>(*storage);
        if (auto pending = state.pending_deletions->add_reserved(); !pending) {
            log::warn(kServerLog, "unfinished run deletions could not be listed",
                      {{"e", log::display(pending.error().diagnostic())}});
        }
    }

    asio::io_context io(static_cast<int>(cores));
    auto work = asio::make_work_guard(io);
    // Declared after io, so no wake-up is posted to it once it is gone.
    const StreamWakeRouting stream_wakes(live_events, io.get_executor());

    // 11-12. Background tasks.
    if (!read_only) asio::co_spawn(io, heartbeat_sweep(state), asio::detached);
    asio::co_spawn(io, heap_release(state), asio::detached);

    const http::Service service(routes::router(state),
                                [&state](http::Request& req) { return frontend_fallback(state, req); },
                                routes::unrouted_body_gate);
    http::ConnectionLimits limits;
    limits.connections = caps.total;
    limits.connections_per_address = caps.per_address;
    http::HttpServer server(io, service, state.shutdown, limits);

    // 14-16. Bind.
    const std::string addr = config.host + ":" + std::to_string(config.port);
    log::info(kServerLog, "Vondrik Server starting", {{"addr", log::display(addr)}});
    if (auto bound = server.bind(addr); !bound) {
        ingest_queue->close();
        writer.join();
        return fatal(fmt::format("Failed to listen on {}: {}", addr, bound.error()));
    }
    log::info(kServerLog, "Press Ctrl+C to stop");
    log::info(kServerLog, "connections capped below the descriptor limit",
              {{"connections", static_cast<std::uint64_t>(caps.total)},
               {"per_address", static_cast<std::uint64_t>(caps.per_address)},
               {"streams", static_cast<std::uint64_t>(caps.streams)},
               {"streams_per_client", static_cast<std::uint64_t>(kStreamsPerClient)}});

    // 17. Serve until SIGINT or SIGTERM.
    std::promise<void> signalled;
    auto signalled_future = signalled.get_future();
    std::optional<asio::signal_set> signals;
    try {
        signals.emplace(io, SIGINT, SIGTERM);
        signals->async_wait([&signalled](boost::system::error_code ec, int) {
            if (ec) return;
            log::info(kServerLog, "Shutting down gracefully...");
            signalled.set_value();
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed to install signal handler: %s\n", e.what());
        signalled.set_value();
    }

    server.start();
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < cores; ++i) threads.emplace_back([&io] { io.run(); });

    signalled_future.wait();

    // Draining: no new connections, streams end, requests in progress finish (bounded).
    server.begin_shutdown();
    if (const auto open = server.wait_closed(kDrainTimeout); open > 0) {
        log::warn(kServerLog, "connections still open after the drain time-out", {{"count", open}});
    }

    // Batches already answered 200 are written before the process ends, while the writer
    // progresses; a stalled writer ends the process inside, without running any destructor.
    finish_ingestion(*ingest_queue, writer, *log_guard, kIngestStallLimit);

    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    state.blocking->join();
    // Between two steps: what is left stays reserved and is finished at the next start.
    state.pending_deletions.reset();
    return 0;
}

}  // namespace vondrik
