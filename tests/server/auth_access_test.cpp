/*
 * Checks the access gate functions (authenticate, require_admin and the per-resource read and
 * write checks) against a seeded fixture, with each outcome reduced to an HTTP-style status.
 * Tables of deferred lambdas run each check only after all setup is done, and the test fixture's
 * clock and storage failure injection drive expiry, lookup order and the split between 401, 403,
 * 404, 500 and 503. Shares open reading only: a run share, or an explore that lists the run and
 * whose owner may read it. A failed share falls back to the identity result. Write checks need
 * ownership of the project or resource, or the admin role. A shared failure table also confirms
 * that storage recovers between cases.
 */
#include "server/auth/access.hpp"

#include "core/log/logger.hpp"
#include "tests/server/auth_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace vondrik {
namespace {

// Gives 200 for a granted Access and otherwise the status its error maps to, so every table
// compares a single number.
template <typename T>
unsigned status(const Access<T>& access) {
    return access ? 200u : status_code(access.error());
}

// nullopt stands for a request with no Authorization header; the other constants are the raw
// header text.
const AuthorizationHeader kAnonymous = std::nullopt;
const AuthorizationHeader kAdminHeader = "Bearer tok-admin";
const AuthorizationHeader kAliceHeader = "Bearer tok-alice";
const AuthorizationHeader kBobHeader = "Bearer tok-bob";

// Alice owns run r1 (the oldest owned run of project p1, so she owns p1); Bob owns r2 in p1
// but not the project; r3 has no owner.
class AccessTest : public ::testing::Test, protected auth_testing::AuthFixture {
protected:
    void SetUp() override {
        auth = make_auth();
        admin_id = storage->get_user_by_username("admin").value()->id.value();
        alice = add_user("alice", "experimenter");
        bob = add_user("bob", "experimenter");
        ASSERT_TRUE(storage->create_api_token("tok-admin", admin_id, "t", std::nullopt));
        ASSERT_TRUE(storage->create_api_token("tok-alice", alice, "t", std::nullopt));
        ASSERT_TRUE(storage->create_api_token("tok-bob", bob, "t", std::nullopt));
        add_run("r1", "p1", alice, 1.0);
        add_run("r2", "p1", bob, 2.0);
        add_run("r3", "p3", std::nullopt, 3.0);
    }

    // The creation time decides which run is the oldest in its project. ASSERT_TRUE in a helper
    // that returns void stops only the helper, not the test.
    void add_run(const std::string& id, const std::string& project, std::optional<std::int64_t> owner, double at) {
        RunMeta run;
        run.run_id = id;
        run.project = project;
        run.state = "running";
        run.created_at = at;
        run.owner_id = owner;
        ASSERT_TRUE(storage->upsert_run(run));
    }

    // run_ids is stored as given, which lets tests store text that is not a JSON array of strings.
    std::string add_explore(std::int64_t owner, const std::string& run_ids) {
        ExploreRow explore;
        explore.owner_id = owner;
        explore.title = "e";
        explore.run_ids = run_ids;
        explore.chart_defs = "[]";
        explore.config = "{}";
        return storage->insert_explore(explore).value();
    }

    // An empty owner makes an ownerless report for the share-write cases.
    std::string add_report(std::optional<std::int64_t> owner) {
        ReportRow report;
        report.owner_id = owner;
        report.title = "r";
        return storage->insert_report(report).value();
    }

    // Returns the token it was given, so a call can both create the share and name it inline.
    std::string share(const std::string& token, const std::string& type, const std::string& id,
                      std::optional<double> expires_at = std::nullopt) {
        EXPECT_TRUE(storage->create_share(token, type, id, expires_at));
        return token;
    }

    std::unique_ptr<AuthState> auth;
    std::int64_t admin_id = 0;
    std::int64_t alice = 0;
    std::int64_t bob = 0;
};

// check is deferred so it runs only inside run_cases, after the test's setup; what labels any
// failure.
struct AccessCase {
    const char* what;
    std::function<unsigned()> check;
    unsigned expected;
};

void run_cases(const std::vector<AccessCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(c.check(), c.expected) << c.what;
}

// The scheme must be exactly "Bearer" followed by one space, and non-ASCII bytes void the token.
// Admin endpoints answer a known non-admin with 401, not 403.
TEST_F(AccessTest, AuthenticateAndAdmin) {
    run_cases({
        {"no header", [&] { return status(authenticate(*auth, kAnonymous)); }, 401},
        {"unknown token", [&] { return status(authenticate(*auth, "Bearer nope")); }, 401},
        {"lower-case scheme", [&] { return status(authenticate(*auth, "bearer tok-alice")); }, 401},
        {"scheme without blank", [&] { return status(authenticate(*auth, "Bearertok-alice")); }, 401},
        {"non-ASCII byte", [&] { return status(authenticate(*auth, "Bearer tok-alice\xc3\xa9")); }, 401},
        {"known user", [&] { return status(authenticate(*auth, kAliceHeader)); }, 200},
        {"admin endpoint, anonymous", [&] { return status(require_admin(*auth, kAnonymous)); }, 401},
        {"admin endpoint, non-admin gets 401", [&] { return status(require_admin(*auth, kAliceHeader)); }, 401},
        {"admin endpoint, admin", [&] { return status(require_admin(*auth, kAdminHeader)); }, 200},
    });
    EXPECT_EQ(authenticate(*auth, kAliceHeader)->username, "alice");

    ASSERT_TRUE(storage->update_user_role(alice, "Admin"));
    EXPECT_EQ(status(require_admin(*auth, kAliceHeader)), 401u) << "the role word is case-sensitive";
}

// A missing run is 404 even with no credentials, so existence is settled before identity. An
// ownerless run is readable only by an admin.
TEST_F(AccessTest, RunReadByIdentity) {
    const std::optional<std::string> none;
    run_cases({
        {"missing run, anonymous", [&] { return status(require_run_read(*auth, kAnonymous, "nope", none)); }, 404},
        {"missing run, admin", [&] { return status(require_run_read(*auth, kAdminHeader, "nope", none)); }, 404},
        {"anonymous", [&] { return status(require_run_read(*auth, kAnonymous, "r1", none)); }, 401},
        {"owner", [&] { return status(require_run_read(*auth, kAliceHeader, "r1", none)); }, 200},
        {"other user", [&] { return status(require_run_read(*auth, kBobHeader, "r1", none)); }, 403},
        {"admin", [&] { return status(require_run_read(*auth, kAdminHeader, "r1", none)); }, 200},
        {"ownerless run, user", [&] { return status(require_run_read(*auth, kAliceHeader, "r3", none)); }, 403},
        {"ownerless run, admin", [&] { return status(require_run_read(*auth, kAdminHeader, "r3", none)); }, 200},
    });
    EXPECT_EQ(require_run_read(*auth, kAliceHeader, "r1", none)->run_id, "r1");
}

// Captures the logger inline so the error line and the span it is logged under can be checked.
TEST_F(AccessTest, RunLookupFailureIs500AndLogged) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    log::Logger logger(log::LoggerOptions{.filter = *log::LevelFilter::parse("info"), .console = out});
    log::Logger* previous = log::replace_global_for_testing(&logger);

    storage->fail("get_run", StorageError::database("disk I/O error"), 1);
    // An unchanged count of token lookups shows that the failing run lookup ended the check before
    // any token was resolved.
    const auto calls_before = storage->call_count("get_user_by_api_token");
    // Passing the span places the error inside it, and a later search expects the span's closing
    // brace just before the message.
    const log::Span span("request", {{"method", "GET"}});
    EXPECT_EQ(status(require_run_read(*auth, kAliceHeader, "r1", std::nullopt, &span)), 500u);
    EXPECT_EQ(storage->call_count("get_user_by_api_token"), calls_before) << "the run is looked up first";

    log::replace_global_for_testing(previous);
    std::fclose(out);
    const std::string text(buffer, size);
    std::free(buffer);
    EXPECT_NE(text.find("ERROR"), std::string::npos) << text;
    EXPECT_NE(text.find("get_run failed"), std::string::npos) << text;
    EXPECT_NE(text.find("}: get_run failed"), std::string::npos) << "inside the request's span: " << text;
    EXPECT_NE(text.find("run_id"), std::string::npos) << text;
    EXPECT_NE(text.find("disk I/O error"), std::string::npos) << text;
}

// s-expired is 1 ms in the past and s-edge expires exactly now. The edge share still opens the
// run, so a share is valid while the clock is at or before its expiry.
TEST_F(AccessTest, RunReadByShare) {
    const double now = *clock;
    share("s-run", "run", "r1");
    share("s-other", "run", "r2");
    share("s-expired", "run", "r1", now - 0.001);
    share("s-edge", "run", "r1", now);
    share("s-report", "report", "r1");
    share("s-case", "Run", "r1");
    share("s-explore", "explore", add_explore(alice, R"(["r9","r1"])"));
    share("s-stranger", "explore", add_explore(bob, R"(["r1"])"));
    share("s-admin-explore", "explore", add_explore(admin_id, R"(["r1"])"));
    share("s-bad-list", "explore", add_explore(alice, R"("r1")"));
    share("s-mixed-list", "explore", add_explore(alice, R"(["r1", 1])"));
    share("s-garbage", "explore", add_explore(alice, "[r1"));
    share("s-no-explore", "explore", "explore_missing");

    // Returns a deferred check of reading r1 as who, offering token as the share. token is a
    // string literal, so capturing the pointer outlives the table.
    auto read = [&](AuthorizationHeader who, const char* token) {
        return [this, who, token] { return status(require_run_read(*auth, who, "r1", std::string(token))); };
    };
    run_cases({
        {"run share, anonymous", read(kAnonymous, "s-run"), 200},
        {"run share, other user", read(kBobHeader, "s-run"), 200},
        {"share of another run, anonymous", read(kAnonymous, "s-other"), 401},
        {"share of another run, other user", read(kBobHeader, "s-other"), 403},
        {"expired a moment ago", read(kAnonymous, "s-expired"), 401},
        {"expires exactly now", read(kAnonymous, "s-edge"), 200},
        {"report share", read(kAnonymous, "s-report"), 401},
        {"type compared exactly", read(kAnonymous, "s-case"), 401},
        {"explore listing the run", read(kAnonymous, "s-explore"), 200},
        {"explore by someone who may not read the run", read(kAnonymous, "s-stranger"), 401},
        {"explore by an administrator", read(kAnonymous, "s-admin-explore"), 200},
        {"run_ids not an array", read(kAnonymous, "s-bad-list"), 401},
        {"run_ids not all texts", read(kAnonymous, "s-mixed-list"), 401},
        {"run_ids not JSON", read(kAnonymous, "s-garbage"), 401},
        {"explore missing", read(kAnonymous, "s-no-explore"), 401},
        {"unknown share", read(kBobHeader, "s-unknown"), 403},
    });

    *clock = now + 1;
    // One second past its expiry, the edge share no longer opens the run.
    EXPECT_EQ(read(kAnonymous, "s-edge")(), 401u);

    // A share lookup that fails counts as no share, so the anonymous reader gets 401, not 500 or
    // 503.
    storage->fail("get_share", StorageError::database("busy"), 1);
    EXPECT_EQ(read(kAnonymous, "s-run")(), 401u);

    // The lookup count stays unchanged when the token is empty, since that token is never looked
    // up.
    const auto lookups = storage->call_count("get_share");
    EXPECT_EQ(read(kAnonymous, "")(), 401u);
    EXPECT_EQ(storage->call_count("get_share"), lookups) << "an empty token is not looked up";
}

// Writing a run needs ownership of its project: Bob owns r2, but Alice owns p1, so Bob gets 403.
// An admin passes even for a project nothing belongs to, while users get 403 on an ownerless
// project.
TEST_F(AccessTest, RunAndProjectWrite) {
    run_cases({
        {"run: missing", [&] { return status(require_run_write(*auth, kAnonymous, "nope")); }, 404},
        {"run: anonymous", [&] { return status(require_run_write(*auth, kAnonymous, "r1")); }, 401},
        {"run: owner of run and project", [&] { return status(require_run_write(*auth, kAliceHeader, "r1")); }, 200},
        {"run: owner of run, not project", [&] { return status(require_run_write(*auth, kBobHeader, "r2")); }, 403},
        {"run: other user", [&] { return status(require_run_write(*auth, kBobHeader, "r1")); }, 403},
        {"run: admin", [&] { return status(require_run_write(*auth, kAdminHeader, "r2")); }, 200},
        {"project: anonymous", [&] { return status(require_project_write(*auth, kAnonymous, "p1")); }, 401},
        {"project: owner", [&] { return status(require_project_write(*auth, kAliceHeader, "p1")); }, 200},
        {"project: other", [&] { return status(require_project_write(*auth, kBobHeader, "p1")); }, 403},
        {"project: without owner", [&] { return status(require_project_write(*auth, kAliceHeader, "p3")); }, 403},
        {"project: unknown, admin", [&] { return status(require_project_write(*auth, kAdminHeader, "zz")); }, 200},
    });
    // An owner that cannot be read is no refusal, and nobody else's: the owner's own writes
    // are told 500, never 403.
    storage->fail("get_project_owner", StorageError::json("run file does not read"), 1);
    EXPECT_EQ(status(require_project_write(*auth, kAliceHeader, "p1")), 500u);
    storage->fail("get_project_owner", StorageError::io("Input/output error"), 1);
    EXPECT_EQ(status(require_run_write(*auth, kAliceHeader, "r1")), 500u);
    // A lock held past the busy wait refuses no one: the check is to be tried again.
    const StorageError locked = StorageError::database("database is locked").busy();
    storage->fail("get_project_owner", locked, 1);
    EXPECT_EQ(status(require_project_write(*auth, kAliceHeader, "p1")), 503u);
    storage->fail("get_project_owner", locked, 1);
    EXPECT_EQ(status(require_run_write(*auth, kAliceHeader, "r1")), 503u);
    // A lock on the run lookup itself is also 503, not 500.
    storage->fail("get_run", locked, 1);
    EXPECT_EQ(status(require_run_write(*auth, kAliceHeader, "r1")), 503u);

    // A run share never grants writing.
    share("s-run", "run", "r1");
    // The share created just before still leaves an anonymous writer at 401.
    EXPECT_EQ(status(require_run_write(*auth, kAnonymous, "r1")), 401u);
}

// A missing explore answers a user with 403, not 404, while an admin passes. A failing explore
// lookup also ends in 403.
TEST_F(AccessTest, ExploreWrite) {
    const std::string mine = add_explore(alice, "[]");
    run_cases({
        {"anonymous", [&] { return status(require_explore_write(*auth, kAnonymous, mine)); }, 401},
        {"owner", [&] { return status(require_explore_write(*auth, kAliceHeader, mine)); }, 200},
        {"other", [&] { return status(require_explore_write(*auth, kBobHeader, mine)); }, 403},
        {"missing, user", [&] { return status(require_explore_write(*auth, kAliceHeader, "explore_x")); }, 403},
        {"missing, admin", [&] { return status(require_explore_write(*auth, kAdminHeader, "explore_x")); }, 200},
    });
    storage->fail("get_explore", StorageError::database("busy"), 1);
    EXPECT_EQ(status(require_explore_write(*auth, kAliceHeader, mine)), 403u);
}

// Share management follows ownership of the shared resource, whether or not the share has expired.
// Unknown types and unknown tokens pass only for an admin. A share whose run is gone, or whose
// lookup fails, refuses the user with 403.
TEST_F(AccessTest, ShareWrite) {
    share("s-run", "run", "r1", *clock - 100);  // expired shares can still be managed
    share("s-ownerless-run", "run", "r3");
    share("s-report", "report", add_report(alice));
    share("s-ownerless-report", "report", add_report(std::nullopt));
    share("s-explore", "explore", add_explore(alice, "[]"));
    share("s-gone", "run", "deleted");
    share("s-odd", "dashboard", "x");
    auto write = [&](AuthorizationHeader who, const char* token) {
        return [this, who, token] { return status(require_share_write(*auth, who, token)); };
    };
    run_cases({
        {"anonymous", write(kAnonymous, "s-run"), 401},
        {"run owner, expired share", write(kAliceHeader, "s-run"), 200},
        {"other user", write(kBobHeader, "s-run"), 403},
        {"ownerless run", write(kAliceHeader, "s-ownerless-run"), 403},
        {"report owner", write(kAliceHeader, "s-report"), 200},
        {"report other", write(kBobHeader, "s-report"), 403},
        {"ownerless report", write(kAliceHeader, "s-ownerless-report"), 403},
        {"explore owner", write(kAliceHeader, "s-explore"), 200},
        {"explore other", write(kBobHeader, "s-explore"), 403},
        {"resource gone", write(kAliceHeader, "s-gone"), 403},
        {"other type, user", write(kAliceHeader, "s-odd"), 403},
        {"other type, admin", write(kAdminHeader, "s-odd"), 200},
        {"unknown token, user", write(kAliceHeader, "s-none"), 403},
        {"unknown token, admin", write(kAdminHeader, "s-none"), 200},
    });
    storage->fail("get_share", StorageError::database("busy"), 1);
    EXPECT_EQ(write(kAliceHeader, "s-run")(), 403u);
}

// A missing dashboard, or one whose run is gone, is 404 even for an admin. A failing dashboard
// lookup is 500 even with no credentials, so the dashboard is looked up first.
TEST_F(AccessTest, DashboardWrite) {
    RunDashboardRow row;
    row.run_id = "r1";
    row.title = "d";
    row.layout = "{}";
    const std::string dash = storage->insert_run_dashboard(row).value();
    row.run_id = "deleted";
    const std::string orphan = storage->insert_run_dashboard(row).value();

    run_cases({
        {"missing, anonymous", [&] { return status(require_dashboard_write(*auth, kAnonymous, "dash_x")); }, 404},
        {"anonymous", [&] { return status(require_dashboard_write(*auth, kAnonymous, dash)); }, 401},
        {"run owner", [&] { return status(require_dashboard_write(*auth, kAliceHeader, dash)); }, 200},
        {"other user", [&] { return status(require_dashboard_write(*auth, kBobHeader, dash)); }, 403},
        {"admin", [&] { return status(require_dashboard_write(*auth, kAdminHeader, dash)); }, 200},
        {"run deleted", [&] { return status(require_dashboard_write(*auth, kAdminHeader, orphan)); }, 404},
    });
    EXPECT_EQ(require_dashboard_write(*auth, kAliceHeader, dash)->id, dash);
    storage->fail("get_run_dashboard", StorageError::database("busy"), 1);
    EXPECT_EQ(status(require_dashboard_write(*auth, kAnonymous, dash)), 500u);
}

// The login token goes through the same Bearer path as API tokens. Advancing the clock by exactly
// kSessionLifetimeSeconds already rejects it, so a session ends at, not after, its lifetime.
TEST_F(AccessTest, SessionTokensWorkLikeApiTokens) {
    auto login = auth->login("alice", "pw");
    ASSERT_TRUE(login);
    const std::string header = "Bearer " + login->token;
    EXPECT_EQ(status(require_run_write(*auth, header.c_str(), "r1")), 200u);
    *clock += kSessionLifetimeSeconds;
    EXPECT_EQ(status(require_run_write(*auth, header.c_str(), "r1")), 401u);
}

// Storage failing for its resources while a token is resolved tells the caller to come back; it
// is not a refusal. A failure of what is stored (a broken file) still counts as nobody.
TEST_F(AccessTest, TokenResolutionFailingForResourcesIs503) {
    share("s-run", "run", "r1");
    auto login = auth->login("alice", "pw");
    ASSERT_TRUE(login);
    const std::string session = "Bearer " + login->token;
    const std::optional<std::string> none;
    const std::optional<std::string> opening = "s-run";
    struct Case {
        const char* what;
        const char* operation;  // the lookup that fails
        StorageError error;
        std::function<unsigned()> check;
        unsigned expected;
    };
    const StorageError descriptors = StorageError::io("Too many open files").unwritable();
    const StorageError read_error = StorageError::io("Input/output error");
    const StorageError locked = StorageError::database("database is locked").busy();
    const StorageError broken = StorageError::json("expected value at line 1 column 1");
    const std::vector<Case> cases = {
        {"authenticate, descriptors", "get_user_by_api_token", descriptors,
         [&] { return status(authenticate(*auth, kAliceHeader)); }, 503},
        {"authenticate, read error", "get_user_by_api_token", read_error,
         [&] { return status(authenticate(*auth, kAliceHeader)); }, 503},
        {"authenticate, lock", "get_user_by_api_token", locked,
         [&] { return status(authenticate(*auth, kAliceHeader)); }, 503},
        {"authenticate, broken record", "get_user_by_api_token", broken,
         [&] { return status(authenticate(*auth, kAliceHeader)); }, 401},
        {"session, descriptors", "get_user_by_id", descriptors,
         [&] { return status(authenticate(*auth, session.c_str())); }, 503},
        {"admin endpoint", "get_user_by_api_token", descriptors,
         [&] { return status(require_admin(*auth, kAdminHeader)); }, 503},
        {"run read", "get_user_by_api_token", descriptors,
         [&] { return status(require_run_read(*auth, kAliceHeader, "r1", none)); }, 503},
        {"run read, a share opens it", "get_user_by_api_token", descriptors,
         [&] { return status(require_run_read(*auth, kBobHeader, "r1", opening)); }, 200},
        {"run write", "get_user_by_api_token", descriptors,
         [&] { return status(require_run_write(*auth, kAliceHeader, "r1")); }, 503},
        {"project write", "get_user_by_api_token", descriptors,
         [&] { return status(require_project_write(*auth, kAliceHeader, "p1")); }, 503},
        {"explore write", "get_user_by_api_token", descriptors,
         [&] { return status(require_explore_write(*auth, kAliceHeader, "x")); }, 503},
    };
    // The follow-up authenticate must pass, so no case leaves storage failing for the next.
    for (const auto& c : cases) {
        storage->fail(c.operation, c.error, 1);
        EXPECT_EQ(c.check(), c.expected) << c.what;
        EXPECT_EQ(status(authenticate(*auth, kAliceHeader)), 200u) << c.what << ": once storage passes";
    }
}

}  // namespace
}  // namespace vondrik
