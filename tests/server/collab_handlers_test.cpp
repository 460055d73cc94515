// Reports, explores, shares and run dashboards where the end-to-end tests cannot reach: failing
// storage, the expiry boundary on a hand-moved clock, and the share token's hexadecimal form.

#include "server/auth/token.hpp"
#include "tests/server/runs_test_support.hpp"

#include <cstdint>
#include <limits>

namespace vondrik::runs_testing {
namespace {

using routes::HandlerResult;

// share_token_text writes the 128-bit value in lower-case hex, high half before low half, without
// leading zeros. When the high half is zero only the low half's significant digits appear.
// Otherwise the low half is padded to sixteen digits, so low 0xabc with high 1 gives "1", thirteen
// zeros, then "abc". Zero renders as the single digit "0".
TEST(ShareToken, IsOneHexNumberLowHalfFirst) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const struct {
        std::uint64_t low, high;
        const char* token;
    } cases[] = {
        {0x0123456789abcdefULL, 0, "123456789abcdef"},   // no leading zeros, no padding
        {0xabc, 0x1, "10000000000000abc"},               // low half padded below a high half
        {0, 0xfedcba9876543210ULL, "fedcba98765432100000000000000000"},
        {kMax, kMax, "ffffffffffffffffffffffffffffffff"},
        {0, 0, "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(share_token_text(c.low, c.high), c.token) << c.token;
    // Two successive random tokens must differ.
    EXPECT_NE(try_new_share_token().value(), try_new_share_token().value());
}

// Adds one report and one explore owned by alice in project p to the runs fixture's storage, and
// keeps their ids for the case tables.
class CollabFixture : public RunsFixture {
protected:
    void SetUp() override {
        RunsFixture::SetUp();
        report_id = storage->insert_report(ReportRow{.owner_id = alice, .project = "p", .title = "t", .body = "b"})
                        .value();
        explore_id = storage
                         ->insert_explore(ExploreRow{.owner_id = alice, .project = "p", .title = "t",
                                                     .run_ids = "[]", .chart_defs = "{}", .config = "{}"})
                         .value();
    }

    // Issues a GET to the handler, passing id as the path parameter and appending query to a
    // placeholder path.
    http::Response read(HandlerResult (*handler)(const AppState&, http::Request&), const std::string& id,
                        const std::string& query, const char* token = nullptr) {
        return call(handler, "GET", "/x" + query, token, {{"id", id}});
    }

public:  // the case tables name them through member pointers
    std::string report_id;
    std::string explore_id;
};

// A share is valid while now <= expires_at, judged on the server's clock.
TEST_F(CollabFixture, SharedReadsOpenUpToAndIncludingTheExpiry) {
    const struct {
        const char* type;
        HandlerResult (*handler)(const AppState&, http::Request&);
        std::string CollabFixture::*id;
    } kinds[] = {{"report", routes::get_report, &CollabFixture::report_id},
                 {"explore", routes::get_explore_handler, &CollabFixture::explore_id}};
    for (const auto& kind : kinds) {
        // The member pointer lets one loop read either id field of the fixture.
        const std::string& id = this->*kind.id;
        ASSERT_TRUE(storage->create_share(std::string("now-") + kind.type, kind.type, id, *clock));
        ASSERT_TRUE(storage->create_share(std::string("past-") + kind.type, kind.type, id, *clock - 0.001));
        EXPECT_EQ(read(kind.handler, id, std::string("?token=now-") + kind.type).status, 200u) << kind.type;
        EXPECT_EQ(read(kind.handler, id, std::string("?token=past-") + kind.type).status, 403u) << kind.type;
        *clock += 0.001;
        EXPECT_EQ(read(kind.handler, id, std::string("?token=now-") + kind.type, kBob).status, 403u) << kind.type;
        *clock -= 0.001;
    }
}

// Failures answered without a 500 of the handler's own keep their status and leave a WARN line
// naming the handler and the failed operation.
TEST_F(CollabFixture, SwallowedStorageFailuresKeepTheirStatusAndAreLogged) {
    ASSERT_TRUE(storage->create_share("live", "report", report_id, std::nullopt));
    const std::string report_body = R"({"project":"p","title":"x","body":"y"})";
    const std::string explore_body = R"({"title":"x","run_ids":"[]","chart_defs":"{}"})";
    const struct {
        const char* failing;
        HandlerResult (*handler)(const AppState&, http::Request&);
        const char* method;
        std::string CollabFixture::*id;
        std::string query;
        const char* token;
        std::string body;
        unsigned status;
        const char* context;
    } cases[] = {
        {"get_report", routes::get_report, "GET", &CollabFixture::report_id, "", nullptr, "", 500, "get_report"},
        {"get_report", routes::update_report, "PUT", &CollabFixture::report_id, "", kAlice, report_body, 500,
         "update_report"},
        {"get_report", routes::delete_report, "DELETE", &CollabFixture::report_id, "", kAlice, "", 500,
         "delete_report"},
        {"get_share", routes::get_report, "GET", &CollabFixture::report_id, "?token=live", kBob, "", 403,
         "get_report"},
        {"get_explore", routes::get_explore_handler, "GET", &CollabFixture::explore_id, "", kAlice, "", 500,
         "get_explore_handler"},
        {"get_explore", routes::update_explore_handler, "PUT", &CollabFixture::explore_id, "", kAlice, explore_body,
         403, "require_explore_write"},
        {"get_explore", routes::delete_explore_handler, "DELETE", &CollabFixture::explore_id, "", kAlice, "", 403,
         "require_explore_write"},
    };
    // Each case makes one operation fail on every call, runs one handler, then clears the failures
    // so the next case starts clean. The status shows whether the failure became a 500 or was
    // folded into a 403, and the log must hold a line naming both the context and the operation.
    for (const auto& c : cases) {
        storage->fail(c.failing, StorageError::database("disk gone"));
        auto r = call(c.handler, c.method, "/x" + c.query, c.token, {{"id", this->*c.id}}, c.body);
        storage->clear_failures();
        EXPECT_EQ(r.status, c.status) << c.context << " " << c.method;
        const std::string line = std::string("context=\"") + c.context + "\" operation=\"" + c.failing + "\"";
        EXPECT_NE(logged().find(line), std::string::npos) << line << "\n" << logged();
    }
    // None of these failures may be logged at ERROR level.
    EXPECT_EQ(logged().find("ERROR"), std::string::npos) << logged();
}

// When only the count fails, the list still answers 200 with its page, whose body contains the
// fixture's id. The x-total-count header reads "0", and the failed operation is logged.
TEST_F(CollabFixture, FailedCountsReadAsZeroBesideTheirPage) {
    const struct {
        const char* failing;
        HandlerResult (*handler)(const AppState&, http::Request&);
        std::string CollabFixture::*listed;
    } cases[] = {{"count_reports", routes::list_reports, &CollabFixture::report_id},
                 {"count_explores", routes::list_explores_handler, &CollabFixture::explore_id}};
    for (const auto& c : cases) {
        storage->fail(c.failing, StorageError::database("disk gone"));
        auto r = call(c.handler, "GET", "/x", kAlice);
        storage->clear_failures();
        EXPECT_EQ(r.status, 200u) << c.failing;
        EXPECT_EQ(r.headers.get("x-total-count"), std::optional<std::string_view>("0")) << c.failing;
        EXPECT_NE(r.body.find(this->*c.listed), std::string::npos) << r.body;
        EXPECT_NE(logged().find(std::string("operation=\"") + c.failing + "\""), std::string::npos) << logged();
    }
}

// With get_report failing, the report share cannot be checked against its resource. It is dropped
// from both the body and the count, while the explore share is still listed.
TEST_F(CollabFixture, ShareListHidesWhatItCannotJudge) {
    ASSERT_TRUE(storage->create_share("of-report", "report", report_id, std::nullopt));
    ASSERT_TRUE(storage->create_share("of-explore", "explore", explore_id, std::nullopt));
    storage->fail("get_report", StorageError::database("disk gone"));
    auto r = call(routes::list_shares_handler, "GET", "/x", kAlice);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.headers.get("x-total-count"), std::optional<std::string_view>("1"));
    EXPECT_EQ(r.body.find("of-report"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("of-explore"), std::string::npos) << r.body;
    EXPECT_NE(logged().find("context=\"list_shares_handler\" operation=\"get_report\""), std::string::npos) << logged();
}

// A failed share insert answers 500 with an empty body. The log names the resource but never
// contains the word "token", so no generated token text is written.
TEST_F(CollabFixture, FailedShareInsertIsLoggedWithoutTheToken) {
    storage->fail("create_share", StorageError::database("disk full"));
    auto r = call(routes::create_share, "POST", "/x", kAlice, {},
                  R"({"resource_type":"report","resource_id":")" + report_id + R"("})");
    EXPECT_EQ(r.status, 500u);
    EXPECT_TRUE(r.body.empty());
    const std::string log = logged();
    EXPECT_NE(log.find("create_share failed"), std::string::npos) << log;
    EXPECT_NE(log.find("resource_type=report resource_id=" + report_id), std::string::npos) << log;
    EXPECT_EQ(log.find("token"), std::string::npos) << log;
}

}  // namespace
}  // namespace vondrik::runs_testing
