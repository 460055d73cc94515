#pragma once

// The vondrik-server binary as its own process over a fresh SQLite file, for benchmarks that
// must see what only the real server does (its thread counts, its start-up settings): started on
// a free loopback port and stopped with SIGTERM. VONDRIK_BENCH_SERVER names another binary (an
// older build, say) to measure the same way. The benchmark's user registers over HTTP and gets
// an API token, and its runs are made through the API, so any build that serves the API will do.

#include "bench/bench_setup.hpp"
#include "bench/http_client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vondrik::bench {

class ServerProcess {
public:
    // The database is `dir`/bench.db, or `database` when given; the server's own output goes to
    // `dir`/server.log. `extra` arguments follow the others (say "--storage", "file"). A
    // `descriptor_limit` becomes the server's soft and hard limit on open descriptors (through
    // prlimit, which sets it and then runs the server in its place).
    explicit ServerProcess(const std::filesystem::path& dir, const std::filesystem::path& database = {},
                           const std::vector<std::string>& extra = {}, std::uint64_t descriptor_limit = 0)
        : db_(database.empty() ? dir / "bench.db" : database) {
        const char* chosen = std::getenv("VONDRIK_BENCH_SERVER");
        std::string binary = chosen && *chosen ? chosen : VONDRIK_SERVER_BINARY;
        port_ = free_port();
        std::vector<std::string> args;
        if (descriptor_limit > 0) {
            const std::string limit = std::to_string(descriptor_limit);
            args = {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit, "--"};
        }
        args.insert(args.end(), {binary, "--database-url", db_.string(), "--host", "127.0.0.1", "--port",
                                 std::to_string(port_), "--artifacts-dir", (dir / "artifacts").string(), "--log-dir",
                                 (dir / "logs").string()});
        if (descriptor_limit > 0) binary = args.front();
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = (dir / "server.log").string();
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int spawned = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) throw std::runtime_error("cannot start " + binary);
        wait_ready();
    }
    ~ServerProcess() {
        terminate();
        (void)wait();
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // SIGTERM, once: the server drains and ends.
    void terminate() {
        if (pid_ < 0 || terminated_) return;
        terminated_ = true;
        ::kill(pid_, SIGTERM);
    }
    // Waits for the end; the wait status (as waitpid tells it).
    int wait() {
        if (pid_ >= 0) {
            ::waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        return status_;
    }

    unsigned short port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::filesystem::path& database() const { return db_; }

    // Processor time the server took so far, user and system.
    double cpu_seconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // Fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int i = 1; i <= 13 && rest >> field; ++i)
            if (i >= 12) ticks += std::stod(field);
        return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

    // Registers `name` (an ordinary user) and answers an API token of theirs.
    std::string user_token(const std::string& name) {
        HttpClient client(port_);
        const std::string credentials = R"({"username":")" + name + R"(","password":"bench-password"})";
        if (post(client, "/api/v1/auth/register", "", credentials) != 200) throw std::runtime_error("register refused");
        const std::string session = member(client.body(), "token");
        if (post(client, "/api/v1/tokens", session, R"({"name":"bench"})") != 201)
            throw std::runtime_error("token refused");
        return member(client.body(), "token");
    }
    // A run of the token's user in `project` (whose first run's user owns it).
    void add_run(const std::string& token, const std::string& run_id, const std::string& project = "bench") {
        HttpClient client(port_);
        if (post(client, "/api/v1/runs", token, R"({"project":")" + project + R"(","run_id":")" + run_id + "\"}") != 201)
            throw std::runtime_error("run refused");
    }

private:
    static unsigned short free_port() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ::close(fd);
            throw std::runtime_error("no free port");
        }
        ::close(fd);
        return ntohs(addr.sin_port);
    }

    // Until the server accepts connections; throws when it ended or never listens.
    void wait_ready() {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) throw std::runtime_error("the server ended at start-up");
            try {
                HttpClient probe(port_);
                return;
            } catch (const std::runtime_error&) {
            }
            if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("the server never listened");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    static unsigned post(HttpClient& client, const std::string& target, const std::string& token,
                         const std::string& json) {
        std::string head = "POST " + target + " HTTP/1.1\r\nhost: bench\r\ncontent-type: application/json\r\n";
        if (!token.empty()) head += "authorization: Bearer " + token + "\r\n";
        head += "content-length: " + std::to_string(json.size()) + "\r\n\r\n";
        return client.exchange(head, json);
    }

    // The text of a string member of a flat JSON object (tokens have nothing to escape).
    static std::string member(const std::string& json, const std::string& name) {
        const std::string key = "\"" + name + "\":\"";
        const auto at = json.find(key);
        if (at == std::string::npos) throw std::runtime_error("no " + name + " in " + json);
        const auto from = at + key.size();
        return json.substr(from, json.find('"', from) - from);
    }

    std::filesystem::path db_;
    unsigned short port_ = 0;
    pid_t pid_ = -1;
    bool terminated_ = false;
    int status_ = 0;
};

}  // namespace vondrik::bench
