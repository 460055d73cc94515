// Requests per second through the whole HTTP stack (parsing, tracing, CORS, routing, handler,
// writing) over loopback keep-alive connections, one connection per benchmark thread:
// the unauthenticated version endpoint, and the current-user endpoint with a session token.

#include "bench/http_client.hpp"
#include "server/app/app_state.hpp"
#include "server/app/frontend_fallback.hpp"
#include "server/auth/auth_state.hpp"
#include "server/http/server.hpp"
#include "server/http/service.hpp"
#include "server/routes/route_table.hpp"
#include "tests/support/memory_storage.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vondrik;

// Runs the real HTTP stack on a system-chosen loopback port over in-memory storage, with four
// threads serving requests and an admin session token for the authenticated benchmark.
class BenchServer {
public:
    // The work guard keeps io_.run() from returning while no work is queued, so the four serving
    // threads stay alive until the destructor resets it.
    BenchServer() : io_(4), work_(boost::asio::make_work_guard(io_)) {
        auto storage = std::make_shared<testing::MemoryStorage>();
        state_.storage = storage;
        // A low PBKDF2 iteration count keeps the login at the end of the constructor cheap; that
        // login must use this same password.
        state_.auth = std::make_shared<AuthState>(storage, "bench-password", AuthOptions{.pbkdf2_iterations = 1000});
        state_.frontend_dir = "does-not-exist";
        state_.lttb_cache = std::make_shared<http::Mutexed<LttbCache>>(500, std::chrono::seconds(10));
        state_.blocking = std::make_shared<http::BlockingPool>(8);
        state_.shutdown = std::make_shared<http::ShutdownSignal>();
        service_.emplace(routes::router(state_), [this](http::Request& req) { return frontend_fallback(state_, req); });
        server_.emplace(io_, *service_, state_.shutdown);
        // Binding port 0 lets the system pick a free port, which port() reads back; without a
        // server no benchmark can run, hence the abort.
        if (!server_->bind("127.0.0.1:0")) std::abort();
        server_->start();
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
        auto login = state_.auth->login("admin", "bench-password");
        // When login fails, token_ stays empty and BM_AuthMe sends it as it is.
        if (login) token_ = login->token;
    }

    // Stops accepting and waits up to 5 s for connections to close, then releases the guard and
    // stops io_ so run() returns and the threads can be joined, and only then joins the blocking
    // pool.
    ~BenchServer() {
        server_->begin_shutdown();
        server_->wait_closed(std::chrono::seconds(5));
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
        state_.blocking->join();
    }

    unsigned short port() const { return server_->local_port(); }
    const std::string& token() const { return token_; }

private:
    AppState state_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::optional<http::Service> service_;
    std::optional<http::HttpServer> server_;
    std::vector<std::thread> threads_;
    std::string token_;
};

BenchServer& bench_server() {
    // Built once on first use and shared by every benchmark and thread.
    static BenchServer server;
    return server;
}

void run_requests(benchmark::State& state, const std::string& raw) {
    // Each benchmark thread opens its own keep-alive connection, so Threads(4) means four
    // concurrent connections.
    vondrik::bench::HttpClient client(bench_server().port());
    for (auto _ : state) {
        const unsigned status = client.exchange(raw);
        // Stops this thread and marks the run failed rather than timing error answers.
        if (status != 200) {
            state.SkipWithError(("status " + std::to_string(status)).c_str());
            break;
        }
    }
    // kIsRate divides the iteration count by elapsed time, giving requests per second.
    state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

void BM_Version(benchmark::State& state) {
    run_requests(state, "GET /api/v1/version HTTP/1.1\r\nHost: bench\r\n\r\n");
}

void BM_AuthMe(benchmark::State& state) {
    run_requests(state, "GET /api/v1/auth/me HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " +
                            bench_server().token() + "\r\n\r\n");
}

// UseRealTime measures wall time, since the work runs on the server's threads, not the
// benchmark's.
BENCHMARK(BM_Version)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_AuthMe)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
