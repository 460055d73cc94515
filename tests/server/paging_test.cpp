// Paged lists on both stores: a negative limit lists everything from the offset on, a negative
// offset skips everything where the server pages (sweeps, users, shares) and where the file store
// does, while SQLite counts it as 0; the total never depends on the page.

#include "core/json/json_reader.hpp"
#include "server/routes/handlers.hpp"
#include "tests/server/store_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vondrik {
namespace {

// Runs once for each named store, "sqlite" and "file", and fills that store in SetUp so that every
// list route has a known number of rows.
class PagedLists : public testing::OnNamedStore {
protected:
    void SetUp() override {
        OnNamedStore::SetUp();
        // If the base SetUp hit a fatal failure, storage cannot be used, so setup stops here.
        if (HasFatalFailure()) return;
        state = testing::state_over(storage);
        // Besides the administrator the state made at start.
        const auto root = storage->insert_user(UserRow{.username = "root", .password = "h", .role = "admin"}).value();
        // Root is an admin, so the token also reaches the admin user list.
        ASSERT_TRUE(storage->create_api_token("tok-root", root, "t", std::nullopt));
        // These three, root and the administrator the state made give the five users the case
        // table expects.
        for (const char* name : {"ann", "ben", "cy"}) {
            ASSERT_TRUE(storage->insert_user(UserRow{.username = name, .password = "h", .role = "experimenter"}));
        }
        // Four runs in three sweeps, texts of the first, and as many reports, explores and shares.
        const char* sweeps[] = {"s1", "s1", "s2", "s3"};
        // The sweep ids s1, s1, s2 and s3 give four runs but only three distinct sweeps, which is
        // why the sweeps route expects 3 items.
        for (int i = 0; i < 4; ++i) {
            RunMeta run;
            run.run_id = "r" + std::to_string(i);
            run.project = "p";
            run.state = "finished";
            run.config = JsonValue{{"k" + std::to_string(i), i}};
            run.env = JsonValue::object();
            run.sweep_id = sweeps[i];
            run.created_at = 10.0 + i;
            run.owner_id = root;
            ASSERT_TRUE(storage->upsert_run(run));
            // Every text goes to r0, at steps 0 to 3, so the texts route for r0 lists four items.
            const TextRow text{"r0", i, "log", "line " + std::to_string(i)};
            ASSERT_TRUE(storage->insert_texts(std::span(&text, 1)));
            ASSERT_TRUE(storage->insert_report(ReportRow{.owner_id = root, .project = "p",
                                                         .title = "report " + std::to_string(i),
                                                         .created_at = 1.0 + i}));
            ASSERT_TRUE(storage->insert_explore(ExploreRow{.owner_id = root, .project = "p",
                                                           .title = "explore " + std::to_string(i), .run_ids = "[]",
                                                           .chart_defs = "[]", .config = "{}",
                                                           .created_at = 1.0 + i, .updated_at = 1.0 + i}));
            ASSERT_TRUE(storage->create_share("share-" + std::to_string(i), "run", run.run_id, std::nullopt));
        }
    }

    // Every request names r0 as its "id" path parameter and carries root's bearer token, and
    // run_sync drives the handler to its response.
    http::Response get(routes::HandlerResult (*handler)(const AppState&, http::Request&), const std::string& target) {
        auto req = testing::make_request("GET", target);
        req.path_params = {{"id", "r0"}};
        req.headers.add("authorization", "Bearer tok-root");
        return testing::run_sync(handler(state, req));
    }

    AppState state;
};

// What a page's items are: the member naming each, in the order answered.
std::vector<std::string> names_in(const http::Response& answer, const std::string& member) {
    std::vector<std::string> names;
    const auto items = read_json_value(answer.body);
    if (!items || !items->is_array()) {
        ADD_FAILURE() << "not a list: " << answer.body;
        return names;
    }
    for (const auto& item : *items) {
        const auto& name = item.at(member);
        names.push_back(name.is_string() ? name.get<std::string>() : name.dump());
    }
    return names;
}

TEST_P(PagedLists, NegativeAndOutlyingValuesGiveEachListsRows) {
    const bool file = GetParam() == "file";
    // Where a negative offset is storage's to apply: SQLite counts it as 0, the file store skips all.
    enum class Offset { Storage, Server, None };
    // The third argument of each row is the count of items in the list.
    const struct {
        const char* name;
        routes::HandlerResult (*handler)(const AppState&, http::Request&);
        std::string path;
        const char* member;
        std::size_t items;
        Offset offset;
        bool total;  // sends "x-total-count"
    } routes_[] = {
        {"runs", routes::list_runs, "/api/v1/runs", "run_id", 4, Offset::Storage, true},
        {"reports", routes::list_reports, "/api/v1/reports", "title", 4, Offset::Storage, true},
        {"explores", routes::list_explores_handler, "/api/v1/explores", "title", 4, Offset::Storage, true},
        {"sweeps", routes::list_sweeps, "/api/v1/sweeps", "sweep_id", 3, Offset::Server, true},
        {"shares", routes::list_shares_handler, "/api/v1/shares", "token", 4, Offset::Server, true},
        {"users", routes::admin_list_users, "/api/v1/admin/users", "username", 5, Offset::Server, true},
        {"texts", routes::query_texts, "/api/v1/runs/r0/texts", "step", 4, Offset::None, false},
    };
    // Each route is first read without a query, and that order becomes the reference every page is
    // cut from.
    for (const auto& route : routes_) {
        SCOPED_TRACE(route.name);
        // Every item, in the list's order: the default page holds them all.
        const auto first = get(route.handler, route.path);
        ASSERT_EQ(first.status, 200u);
        const auto all = names_in(first, route.member);
        ASSERT_EQ(all.size(), route.items);
        const std::vector<std::string> none;
        // Texts ignore paging, so they always return everything. For storage-paged lists, SQLite
        // treats offset -1 as 0 and returns everything. In every other case a negative offset
        // returns nothing: runs on the file store or sweeps on SQLite are both empty.
        const std::vector<std::string> negative_offset =
            route.offset == Offset::None || (route.offset == Offset::Storage && !file) ? all : none;
        // An offset equal to the item count, such as "?offset=4" for runs or "?offset=3" for
        // sweeps, starts just past the last item.
        const std::string past_end = "?offset=" + std::to_string(route.items);
        const struct {
            std::string query;
            std::vector<std::string> page;
        } cases[] = {
            {"?limit=-1", all},
            {"?limit=-1&offset=1", route.offset == Offset::None ? all : std::vector(all.begin() + 1, all.end())},
            {"?limit=-9223372036854775808", all},
            {"?offset=-1", negative_offset},
            {"?offset=-1&limit=-1", negative_offset},
            {"?limit=0", none},
            {"?limit=0&offset=-1", none},
            {past_end, route.offset == Offset::None ? all : none},
            {past_end + "&limit=-1", route.offset == Offset::None ? all : none},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.query);
            const auto answer = get(route.handler, route.path + c.query);
            ASSERT_EQ(answer.status, 200u) << answer.body;
            EXPECT_EQ(names_in(answer, route.member), c.page);
            // The total stays at the full count even for "?limit=0" or a page past the end, for
            // example "4" for runs.
            if (route.total) {
                EXPECT_EQ(answer.headers.get("x-total-count"), std::to_string(route.items));
            } else {
                EXPECT_FALSE(answer.headers.contains("x-total-count"));
            }
        }
    }
}

// Each test runs once with the parameter "sqlite" and once with "file".
INSTANTIATE_TEST_SUITE_P(Stores, PagedLists, ::testing::Values("sqlite", "file"));

}  // namespace
}  // namespace vondrik
