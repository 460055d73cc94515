// Requests per second through the whole HTTP stack (parsing, tracing, CORS, routing, handler,
// writing) over loopback keep-alive connections, one connection per benchmark thread:
// the unauthenticated version endpoint, and the current-user endpoint with a session token.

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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vondrik;

class BenchServer {
public:
    BenchServer() : io_(4), work_(boost::asio::make_work_guard(io_)) {
        auto storage = std::make_shared<testing::MemoryStorage>();
        state_.storage = storage;
        state_.auth = std::make_shared<AuthState>(storage, "bench-password", AuthOptions{.pbkdf2_iterations = 1000});
        state_.frontend_dir = "does-not-exist";
        state_.lttb_cache = std::make_shared<http::Mutexed<LttbCache>>(500, std::chrono::seconds(10));
        state_.blocking = std::make_shared<http::BlockingPool>(8);
        state_.shutdown = std::make_shared<http::ShutdownSignal>();
        service_.emplace(routes::router(state_), [this](http::Request& req) { return frontend_fallback(state_, req); });
        server_.emplace(io_, *service_, state_.shutdown);
        if (!server_->bind("127.0.0.1:0")) std::abort();
        server_->start();
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
        auto login = state_.auth->login("admin", "bench-password");
        if (login) token_ = login->token;
    }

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
    static BenchServer server;
    return server;
}

// One keep-alive connection; returns the status of each request.
class Client {
public:
    explicit Client(unsigned short port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    }
    ~Client() { ::close(fd_); }

    int request(const std::string& raw) {
        if (::send(fd_, raw.data(), raw.size(), 0) != static_cast<ssize_t>(raw.size())) return -1;
        // Read the head, then exactly content-length bytes of body.
        std::size_t head_end;
        while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return -1;
        }
        const int status = std::stoi(buf_.substr(9, 3));
        std::size_t length = 0;
        const auto cl = buf_.find("content-length: ");
        const auto cl2 = buf_.find("Content-Length: ");
        const auto at = cl < head_end ? cl : cl2;
        if (at < head_end) length = std::stoul(buf_.substr(at + 16));
        while (buf_.size() < head_end + 4 + length) {
            if (!fill()) return -1;
        }
        buf_.erase(0, head_end + 4 + length);
        return status;
    }

private:
    bool fill() {
        char tmp[16384];
        const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
    }
    int fd_;
    std::string buf_;
};

void run_requests(benchmark::State& state, const std::string& raw) {
    Client client(bench_server().port());
    for (auto _ : state) {
        const int status = client.request(raw);
        if (status != 200) {
            state.SkipWithError(("status " + std::to_string(status)).c_str());
            break;
        }
    }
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

BENCHMARK(BM_Version)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_AuthMe)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
