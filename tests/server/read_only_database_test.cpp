// A server on a database it cannot write: reads are served, every write is refused with 503 and
// an error naming the cause, ingest before its body is read, and nothing is acknowledged.

#include "core/ingest/ingest_queue.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "server/app/frontend_fallback.hpp"
#include "server/auth/auth_state.hpp"
#include "server/http/service.hpp"
#include "server/routes/route_table.hpp"
#include "tests/server/http_test_util.hpp"
#include "tests/server/store_state.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace vondrik {
namespace {

TEST(ReadOnlyDatabase, ReadsAreServedAndEveryWriteIsRefusedWithTheCause) {
    const auto dir = testing::fresh_temp_dir();
    const auto file = dir / "v.db";
    {
        // The writable handle lives only in this block, so it is closed before the same file is
        // reopened read-only.
        auto writable = SqliteStorage::open(file.string());
        ASSERT_TRUE(writable);
        ASSERT_TRUE((*writable)->upsert_run(RunMeta{.run_id = "r", .project = "p", .state = "finished",
                                                    .config = JsonValue::object(), .env = JsonValue::object()}));
    }
    // The "?mode=ro" query asks SQLite to open the file read-only.
    auto storage = SqliteStorage::open("sqlite:" + file.string() + "?mode=ro");
    ASSERT_TRUE(storage) << storage.error().display();
    AppState state = testing::state_over(*storage);
    // The queue counts what it accepts, and the last check uses that count to show no ingest got
    // through.
    state.ingest_tx = std::make_shared<IngestQueue>();
    // Requests that no route matches go to the frontend fallback.
    const http::Service service(routes::router(state),
                                [&state](http::Request& req) { return frontend_fallback(state, req); });

    struct Case {
        const char* method;
        const char* target;
        bool refused;
    };
    const Case cases[] = {
        {"POST", "/api/v1/ingest", true},
        {"POST", "/api/v1/runs", true},
        {"POST", "/api/v1/runs/r/delete", true},
        {"POST", "/api/v1/runs/r/resume", true},
        {"POST", "/api/v1/auth/register", true},
        {"PUT", "/api/v1/users/me/theme", true},
        {"DELETE", "/api/v1/reports/x", true},
        {"GET", "/api/v1/version", false},
        {"GET", "/api/v1/runs", false},      // 401 without a token, as ever
        {"POST", "/api/v1/auth/login", false},  // reads the users only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        auto head = testing::make_request(c.method, c.target);
        // admit sees only the request head, so a returned response means the request was refused
        // before any body was read.
        auto refused = testing::run_sync(service.admit(head, 10));
        if (c.refused) {
            // Before its body is read.
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->status, 503u);
            EXPECT_NE(refused->body.find("read-only"), std::string::npos) << refused->body;
        }
        auto req = testing::make_request(c.method, c.target);
        const auto answer = testing::run_sync(service.handle(req));
        if (c.refused) {
            EXPECT_EQ(answer.status, 503u);
            // The body must be exactly the JSON error object built from kReadOnlyError, not just
            // any 503.
            EXPECT_EQ(answer.body, std::string(R"({"error":")") + std::string(routes::kReadOnlyError) + "\"}");
        } else {
            // Allowed requests only have to avoid 503: an unauthenticated runs list may still
            // answer 401.
            EXPECT_NE(answer.status, 503u);
        }
    }
    // None of the refused ingest requests reached the queue.
    EXPECT_EQ(state.ingest_tx->accepted(), 0u);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vondrik
