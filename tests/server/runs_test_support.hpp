/*
 * RunsFixture builds an AppState on the AuthFixture's storage and authentication, adds a run
 * manager, and registers one API token for each of the three users. SetUp swaps the global logger
 * for one writing into an open_memstream buffer, and TearDown puts the previous logger back before
 * closing that stream. Tests seed runs with add_run and drive a handler with call, which attaches
 * a bearer token, path parameters and an optional JSON body, then waits for the handler's result.
 */
#pragma once

// A server state over the in-memory storage for the run endpoint tests: an administrator, two
// experimenters with API tokens, a run manager and a logger that records what it writes.

#include "core/json/json_reader.hpp"
#include "core/log/logger.hpp"
#include "core/run_manager/run_manager.hpp"
#include "server/routes/handlers.hpp"
#include "tests/server/auth_test_support.hpp"
#include "tests/server/http_test_util.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace vondrik::runs_testing {

// SetUp registers each token for its user, so passing one to call acts as that user.
inline constexpr const char* kAdmin = "tok-admin";
inline constexpr const char* kAlice = "tok-alice";
inline constexpr const char* kBob = "tok-bob";

class RunsFixture : public ::testing::Test, protected auth_testing::AuthFixture {
protected:
    void SetUp() override {
        state = testing::bare_state();
        state.storage = storage;
        state.auth = std::shared_ptr<AuthState>(make_auth());
        state.run_manager = std::make_shared<const RunManager>(storage, kDefaultRunTimeout);
        // The admin account is looked up in storage by username rather than created here.
        admin_id = storage->get_user_by_username("admin").value()->id.value();
        alice = add_user("alice", "experimenter");
        bob = add_user("bob", "experimenter");
        ASSERT_TRUE(storage->create_api_token(kAdmin, admin_id, "t", std::nullopt));
        ASSERT_TRUE(storage->create_api_token(kAlice, alice, "t", std::nullopt));
        ASSERT_TRUE(storage->create_api_token(kBob, bob, "t", std::nullopt));

        // open_memstream updates log_buffer and log_size on each flush and close.
        log_stream = open_memstream(&log_buffer, &log_size);
        logger = std::make_unique<log::Logger>(
            log::LoggerOptions{.filter = *log::LevelFilter::parse("debug"), .console = log_stream});
        // The logger being replaced is kept so that TearDown can restore it.
        previous_logger = log::replace_global_for_testing(logger.get());
    }

    void TearDown() override {
        // Restored before the stream closes, so no later log line goes to a closed stream.
        log::replace_global_for_testing(previous_logger);
        std::fclose(log_stream);
        // After fclose the memstream buffer belongs to the caller and must be freed.
        std::free(log_buffer);
    }

    // The flush brings log_buffer and log_size up to date with everything written so far.
    std::string logged() {
        std::fflush(log_stream);
        return std::string(log_buffer, log_size);
    }

    // Storage keeps the first record of an id (a later upsert changes only state and heartbeat),
    // so every member is set by `adjust` before the one upsert.
    RunMeta add_run(const std::string& id, const std::string& project, std::optional<std::int64_t> owner,
                    double created_at, const std::string& state_text = "running",
                    const std::function<void(RunMeta&)>& adjust = {}) {
        // Config and env default to empty objects and heartbeat_at to created_at, which the
        // listing bodies show as "config":{} and "env":{}.
        RunMeta run;
        run.run_id = id;
        run.project = project;
        run.state = state_text;
        run.config = JsonValue::object();
        run.env = JsonValue::object();
        run.created_at = created_at;
        run.heartbeat_at = created_at;
        run.owner_id = owner;
        if (adjust) adjust(run);
        // A failed upsert is reported but does not stop the test, and the record is still
        // returned.
        EXPECT_TRUE(storage->upsert_run(run));
        return run;
    }

    std::optional<RunMeta> stored(const std::string& id) { return storage->get_run(id).value(); }

    http::Response call(routes::HandlerResult (*handler)(const AppState&, http::Request&), std::string method,
                        std::string target, const char* token = nullptr,
                        std::vector<std::pair<std::string, std::string>> path = {}, std::string body = {},
                        bool json = true) {
        http::Request req = testing::make_request(std::move(method), std::move(target));
        if (token) req.headers.add("authorization", std::string("Bearer ") + token);
        // content-type is set only for a non-empty JSON body.
        if (!body.empty() && json) req.headers.add("content-type", "application/json");
        req.body = std::move(body);
        req.path_params = std::move(path);
        // Runs the handler's result to completion on the calling thread and returns its response.
        return testing::run_sync(handler(state, req));
    }

    AppState state;
    // Filled in by SetUp with the ids storage assigns to the three users.
    std::int64_t admin_id = 0;
    std::int64_t alice = 0;
    std::int64_t bob = 0;

private:
    std::FILE* log_stream = nullptr;
    char* log_buffer = nullptr;
    std::size_t log_size = 0;
    std::unique_ptr<log::Logger> logger;
    log::Logger* previous_logger = nullptr;
};

}  // namespace vondrik::runs_testing
