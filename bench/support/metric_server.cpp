// The metric benchmarks' in-process server (bench/metric_server_fixture.hpp).

#include "bench/metric_server_fixture.hpp"

#include "core/ingest/ingest_queue.hpp"
#include "core/ingest/writer.hpp"
#include "core/taps/sse_tap.hpp"
#include "core/taps/summary_tap.hpp"
#include "server/app/app_state.hpp"
#include "server/app/heap_settings.hpp"
#include "server/app/stream_wakes.hpp"
#include "server/auth/auth_state.hpp"
#include "server/http/server.hpp"
#include "server/http/service.hpp"
#include "server/routes/route_table.hpp"

#include <boost/asio/io_context.hpp>

#include <stdexcept>
#include <thread>

namespace vondrik::bench {

// What a MetricServer runs, in the order it is torn down in reverse.
struct MetricServer::Running {
    StorageHandle storage;
    std::int64_t user_id = 0;
    // The concurrency hint of 4 matches the four threads that run this context.
    boost::asio::io_context io{4};
    std::shared_ptr<IngestQueue> queue;
    AppState state;
    std::unique_ptr<http::Service> service;
    std::unique_ptr<http::HttpServer> server;
    std::vector<std::thread> threads;
    std::thread writer;
    std::optional<StreamWakeRouting> stream_wakes;
};

// Order matters: the bench user and token exist before anything can take requests, the writer
// thread consumes the queue before the server is bound, and the io threads start last, after bind
// and start.
MetricServer::MetricServer(StorageHandle storage, std::chrono::nanoseconds cache_ttl)
    : running_(std::make_unique<Running>()) {
    auto& r = *running_;
    r.storage = std::move(storage);
    keep_freed_memory_for_reuse();  // as the server's start-up does
    auto auth = std::make_shared<AuthState>(r.storage, "bench-admin");
    // The client is an ordinary user writing its own runs, so ingest checks ownership.
    if (auto known = r.storage->get_user_by_username("bench"); known && *known) {
        // An existing "bench" user is reused, so a second server on the same storage neither
        // inserts a duplicate user nor creates its token again.
        r.user_id = (*known)->id.value();
    } else {
        UserRow user;
        user.username = "bench";
        user.password = "-";
        user.role = "experimenter";
        r.user_id = r.storage->insert_user(user).value();
        (void)r.storage->create_api_token(kToken, r.user_id, std::string("bench"), std::nullopt);
    }

    // The queue is shared: handlers push through state.ingest_tx and the writer thread pops from
    // it.
    r.queue = std::make_shared<IngestQueue>(kIngestQueueCapacity);
    r.state.ingest_tx = r.queue;
    r.state.storage = r.storage;
    r.state.sse_tx = std::make_shared<LiveEventSender>(make_live_event_channel());
    // Built after sse_tx is set, since it takes that sender and the io executor.
    r.stream_wakes.emplace(r.state.sse_tx, r.io.get_executor());  // as the server does
    r.state.lttb_cache = std::make_shared<http::Mutexed<LttbCache>>(500, cache_ttl);
    r.state.auth = auth;
    r.state.blocking = std::make_shared<http::BlockingPool>(16);
    r.state.shutdown = std::make_shared<http::ShutdownSignal>();

    TapList taps;
    taps.push_back(std::make_unique<SummaryTap>(r.storage));
    taps.push_back(std::make_unique<SseTap>(*r.state.sse_tx));
    // The thread holds its own copies of the queue and storage pointers, and the taps are moved
    // into it; the destructor closes the queue before joining this thread.
    r.writer = std::thread([queue = r.queue, storage = r.storage, taps = std::move(taps)]() mutable {
        run_ingestion_writer_with_taps(std::move(queue), std::move(storage), std::move(taps));
    });

    // Any request no route matches gets an empty 404.
    r.service = std::make_unique<http::Service>(
        routes::router(r.state), [](http::Request&) -> boost::asio::awaitable<http::Response> {
            co_return http::Response::empty(404);
        });
    r.server = std::make_unique<http::HttpServer>(r.io, *r.service, r.state.shutdown);
    // Port 0 leaves the choice to the system; port() reads back the bound one.
    if (auto bound = r.server->bind("127.0.0.1:0"); !bound) throw std::runtime_error(bound.error());
    r.server->start();
    // Capturing r by reference holds because Running lives on the heap behind running_.
    for (int i = 0; i < 4; ++i) r.threads.emplace_back([&r] { r.io.run(); });
}

// Teardown follows the data: stop the server and its io threads first so no handler can push to
// the queue, then close the queue so the writer ends, then join the blocking pool.
MetricServer::~MetricServer() {
    auto& r = *running_;
    r.server->begin_shutdown();
    r.server->wait_closed(std::chrono::seconds(5));
    r.io.stop();
    for (auto& t : r.threads) t.join();
    r.queue->close();
    r.writer.join();
    r.state.blocking->join();
}

unsigned short MetricServer::port() const { return running_->server->local_port(); }

std::int64_t MetricServer::add_user(const std::string& name, const std::string& token) {
    return bench::add_user(*running_->storage, name, token);
}

void MetricServer::add_run(const std::string& run_id, std::optional<std::int64_t> owner) {
    // Without an owner, the run belongs to the bench user created or found in the constructor.
    bench::add_run(*running_->storage, run_id, owner.value_or(running_->user_id));
}

const StorageHandle& MetricServer::storage() const { return running_->storage; }

std::size_t MetricServer::queued_bytes() const { return running_->queue->bytes(); }

}  // namespace vondrik::bench
