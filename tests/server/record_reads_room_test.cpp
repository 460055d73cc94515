// Listings of a run's texts, figures, tables and media take room for what they read and answer,
// sized before they read: past the bound they are refused with nothing read, alone they are
// served whole, and their answers are what they always were.

#include "core/domain/record_json.hpp"
#include "core/json/json_binder.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "server/http/write_budget.hpp"
#include "server/routes/handlers.hpp"
#include "server/routes/metrics_room.hpp"
#include "tests/server/auth_test_support.hpp"
#include "tests/server/http_test_util.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's statistics; its headers do not come with every compiler package.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vondrik {
namespace {

using testing::run_sync;

// Bytes the allocator has handed out and not taken back (large blocks included). The sanitizer's
// allocator counts only what was asked for.
#if defined(__SANITIZE_ADDRESS__)
std::size_t heap_in_use() { return __sanitizer_get_current_allocated_bytes(); }
#else
std::size_t heap_in_use() {
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
}
#endif

class RecordReadsRoom : public ::testing::Test, protected auth_testing::AuthFixture {
protected:
    void SetUp() override {
        state = testing::bare_state();
        state.storage = storage;
        state.auth = std::shared_ptr<AuthState>(make_auth().release());
        alice = add_user("alice", "experimenter");
        ASSERT_TRUE(storage->create_api_token("tok-alice", alice, "t", std::nullopt));
        RunMeta run;
        run.run_id = "ra";
        run.project = "p";
        run.state = "running";
        run.owner_id = alice;
        ASSERT_TRUE(storage->upsert_run(run));
        // Each kind well past what is always taken (64 KiB), a text needing escapes.
        const std::string big(40'000, 'x');
        const std::string quoted(20'000, '"');
        const std::vector<TextRow> texts{{"ra", 2, "notes", big}, {"ra", 1, "notes", quoted}, {"ra", 3, "other", big}};
        ASSERT_TRUE(storage->insert_texts(texts));
        for (int step = 0; step < 3; ++step) {
            ASSERT_TRUE(storage->insert_figure(FigureRow{"ra", step, "loss", "svg", big}));
            TableRow table{.run_id = "ra", .step = step, .name = "preds", .columns = {"a", "b"}};
            table.data = JsonValue::array();
            for (int r = 0; r < 2000; ++r) table.data.push_back(JsonValue::array({r, "row" + std::to_string(r)}));
            table.row_count = 2000;
            ASSERT_TRUE(storage->insert_table(table));
        }
        for (int i = 0; i < 400; ++i) {
            MediaRow media{.run_id = "ra", .step = i, .name = "sample-" + std::to_string(i), .kind = "image",
                           .ext = "png", .hash = std::string(64, 'a'), .file_path = "ra/" + std::to_string(i) + ".png",
                           .size = 1000};
            ASSERT_TRUE(storage->insert_media(media));
        }
    }

    http::Response get(routes::HandlerResult (*handler)(const AppState&, http::Request&), const std::string& target) {
        auto req = testing::make_request("GET", target);
        req.path_params = {{"id", "ra"}};
        req.headers.add("authorization", "Bearer tok-alice");
        req.answers = answers;
        req.client = ClientKey::peer("127.0.0.1");
        return run_sync(handler(state, req));
    }

    // A listing read whole before it is folded or paged: by `token`, with path parameters `path`.
    http::Response read(routes::HandlerResult (*handler)(const AppState&, http::Request&), const std::string& target,
                        const std::string& token, std::vector<std::pair<std::string, std::string>> path = {}) {
        auto req = testing::make_request("GET", target);
        req.path_params = std::move(path);
        req.headers.add("authorization", "Bearer " + token);
        req.answers = answers;
        req.client = ClientKey::peer("127.0.0.1");
        return run_sync(handler(state, req));
    }

    AppState state;
    http::WriteBudget* answers = nullptr;
    std::int64_t alice = 0;
};

TEST_F(RecordReadsRoom, ListingsTakeRoomForWhatTheyReadBeforeReading) {
    const struct {
        const char* name;
        routes::HandlerResult (*handler)(const AppState&, http::Request&);
        const char* target;
        const char* read;  // the storage read the listing makes
        RunRecords what;
        std::optional<std::string> filter;
        std::string whole;  // the answer as it always was
    } cases[] = {
        {"texts", routes::query_texts, "/api/v1/runs/ra/texts?name=notes", "query_texts", RunRecords::Texts, "notes",
         json_body(storage->query_texts("ra", "notes", std::nullopt).value())},
        {"figures", routes::list_figures, "/api/v1/runs/ra/figures", "query_figures", RunRecords::Figures, std::nullopt,
         json_body(storage->query_figures("ra", std::nullopt).value())},
        {"tables", routes::list_tables, "/api/v1/runs/ra/tables?name=preds", "query_tables", RunRecords::Tables, "preds",
         json_body(storage->query_tables("ra", "preds").value())},
        {"media", routes::list_media, "/api/v1/runs/ra/media?kind=image", "query_media", RunRecords::Media, "image",
         json_body(storage->query_media("ra", "image").value())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::size_t> held;  // the room held at each read
        storage->before(c.read, [&] { held.push_back(answers->unsent()); });
        const auto size = storage->size_run_records(c.what, "ra", c.filter, std::nullopt).value();
        const routes::AnswerRoom room = routes::records_room(c.what, size);

        // Room for the read taken before it, given back once the answer is handed on.
        http::WriteBudget budget(std::size_t{1} << 30);
        answers = &budget;
        const auto served = get(c.handler, c.target);
        ASSERT_EQ(served.status, 200u);
        EXPECT_EQ(served.body, c.whole);
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held[0], room.total());
        EXPECT_LE(served.body.size(), room.answer);
        EXPECT_GT(room.total(), http::kAlwaysWritten);
        EXPECT_EQ(budget.unsent(), 0u);

        // Past the bound, over its share: 503 with Retry-After, nothing read.
        http::WriteBudget small(room.total() / 2);
        answers = &small;
        {
            const auto other = small.take(small.limit(), ClientKey::user(12345));
            const auto refused = get(c.handler, c.target);
            EXPECT_EQ(refused.status, 503u);
            EXPECT_EQ(refused.headers.get("retry-after"), "5");
            EXPECT_EQ(held.size(), 1u);
        }
        // Alone, over a bound smaller than its room: served whole.
        const auto alone = get(c.handler, c.target);
        EXPECT_EQ(alone.status, 200u);
        EXPECT_EQ(alone.body, c.whole);
        storage->before(c.read, [] {});
    }
}

TEST_F(RecordReadsRoom, ListingsReadWholeTakeRoomForEveryRecordBeforeReading) {
    const auto root = add_user("root", "admin");
    ASSERT_TRUE(storage->create_api_token("tok-root", root, "t", std::nullopt));
    // Enough runs and shares for their room to pass what is always taken (64 KiB).
    for (int i = 0; i < 120; ++i) {
        RunMeta run;
        run.run_id = "s" + std::to_string(i);
        run.project = "p" + std::to_string(i % 3);
        run.state = "finished";
        run.owner_id = alice;
        run.sweep_id = "sw" + std::to_string(i % 7);
        run.config = JsonValue::object();
        run.config["lr"] = 0.1 * i;
        run.config["k" + std::to_string(i % 5)] = i;
        run.config["note"] = std::string(5000, 'n');
        ASSERT_TRUE(storage->upsert_run(run));
    }
    // Projects of alice with long names, for their room to pass what is always taken too.
    for (int i = 0; i < 150; ++i) {
        RunMeta run;
        run.run_id = "pn" + std::to_string(i);
        run.project = "project-" + std::string(500, 'x') + std::to_string(i);
        run.state = "finished";
        run.owner_id = alice;
        run.created_at = -1.0 - i;
        ASSERT_TRUE(storage->upsert_run(run));
    }
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(storage->create_share("share-" + std::to_string(i), "run", "s" + std::to_string(i % 120),
                                          std::nullopt));
    }
    const auto runs_room = [&](RunFilter filter) { return routes::runs_room(storage->size_each_run(filter).value(), false).total(); };
    const auto sweeps_room = [&](RunFilter filter) {
        return routes::sweep_keys_room(storage->size_runs(filter).value()).total();
    };
    // Reports and explores of alice and of the administrator, well past what is always taken.
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(storage->insert_report(ReportRow{.owner_id = i % 3 ? alice : root, .project = "p" + std::to_string(i % 2),
                                                     .title = "r" + std::to_string(i),
                                                     .body = std::string(3000, i % 2 ? 'b' : '\n'),
                                                     .created_at = 1.0 + i}));
        ASSERT_TRUE(storage->insert_explore(ExploreRow{.owner_id = i % 3 ? alice : root, .project = "p",
                                                       .title = "e" + std::to_string(i), .run_ids = "[]",
                                                       .chart_defs = std::string(3000, '"'), .config = "{}"}));
    }
    // Dashboards of the run, and tokens of alice, well past what is always taken.
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(storage->insert_run_dashboard(
            RunDashboardRow{.run_id = "ra", .title = "d" + std::to_string(i), .layout = std::string(4000, '"')}));
        ASSERT_TRUE(storage->create_api_token("tok-alice-" + std::to_string(i) + std::string(2000, 'k'), alice,
                                              "n" + std::to_string(i), std::nullopt));
    }
    // Users with long names, for the room of a page of them to pass what is always taken too.
    for (int i = 0; i < 120; ++i) add_user("user-" + std::string(500, 'u') + std::to_string(i), "experimenter");
    const auto shares = static_cast<std::uint64_t>(storage->count_shares().value());
    const std::string alice_id = std::to_string(alice);
    const struct {
        const char* name;
        routes::HandlerResult (*handler)(const AppState&, http::Request&);
        std::string target;
        std::string token;
        std::vector<std::pair<std::string, std::string>> path;
        const char* read;  // the storage read the listing makes
        std::size_t room;  // what it takes, from what storage counts
    } cases[] = {
        {"runs, a first page", routes::list_runs, "/api/v1/runs", "tok-alice", {}, "each_listed_run",
         runs_room(RunFilter{.limit = 100, .owner_id = alice})},
        {"runs, a page of a project", routes::list_runs, "/api/v1/runs?project=p2&limit=30&offset=3", "tok-alice", {},
         "each_listed_run", runs_room(RunFilter{.project = "p2", .limit = 30, .offset = 3, .owner_id = alice})},
        {"runs, by an administrator", routes::list_runs, "/api/v1/runs?limit=1000&state=finished", "tok-root", {},
         "each_listed_run", runs_room(RunFilter{.state = "finished", .limit = 1000})},
        {"runs, every one", routes::list_runs, "/api/v1/runs?limit=-1", "tok-root", {}, "each_listed_run",
         runs_room(RunFilter{.limit = -1})},
        {"runs, every one past an offset", routes::list_runs, "/api/v1/runs?limit=-1&offset=40", "tok-alice", {},
         "each_listed_run", runs_room(RunFilter{.limit = -1, .offset = 40, .owner_id = alice})},
        {"sweeps", routes::list_sweeps, "/api/v1/sweeps?limit=3&offset=1", "tok-alice", {}, "each_run_config_keys",
         sweeps_room(RunFilter{.limit = kNoLimit, .owner_id = alice})},
        {"sweeps, every one", routes::list_sweeps, "/api/v1/sweeps?limit=-1", "tok-alice", {}, "each_run_config_keys",
         sweeps_room(RunFilter{.limit = kNoLimit, .owner_id = alice})},
        {"sweeps of a project, by an administrator", routes::list_sweeps, "/api/v1/sweeps?project=p1", "tok-root", {},
         "each_run_config_keys", sweeps_room(RunFilter{.project = "p1", .limit = kNoLimit})},
        {"a user's projects", routes::admin_user_projects, "/api/v1/admin/users/" + alice_id + "/projects", "tok-root",
         {{"id", alice_id}}, "list_run_projects",
         routes::run_projects_room(storage->size_run_projects(alice).value()).total()},
        {"reports", routes::list_reports, "/api/v1/reports?project=p1&limit=12", "tok-alice", {}, "list_reports",
         routes::sized_records_room(storage->size_reports("p1", alice, 12, std::nullopt).value()).total()},
        {"reports, by an administrator", routes::list_reports, "/api/v1/reports?offset=2", "tok-root", {},
         "list_reports", routes::sized_records_room(storage->size_reports(std::nullopt, std::nullopt, std::nullopt, 2).value()).total()},
        {"reports, every one", routes::list_reports, "/api/v1/reports?limit=-1", "tok-root", {}, "list_reports",
         routes::sized_records_room(storage->size_reports(std::nullopt, std::nullopt, -1, std::nullopt).value())
             .total()},
        {"explores", routes::list_explores_handler, "/api/v1/explores?limit=15", "tok-alice", {}, "list_explores",
         routes::sized_records_room(storage->size_explores(alice, std::nullopt, 15, std::nullopt).value()).total()},
        {"explores, every one past an offset", routes::list_explores_handler, "/api/v1/explores?limit=-1&offset=2",
         "tok-root", {}, "list_explores",
         routes::sized_records_room(storage->size_explores(0, std::nullopt, -1, 2).value()).total()},
        {"users, every one", routes::admin_list_users, "/api/v1/admin/users?limit=-1", "tok-root", {}, "list_users",
         routes::sized_records_room(storage->size_users(-1, 0).value()).total()},
        {"users, a page", routes::admin_list_users, "/api/v1/admin/users?offset=3&limit=50", "tok-root", {},
         "list_users", routes::sized_records_room(storage->size_users(50, 3).value()).total()},
        {"shares, judged one by one", routes::list_shares_handler, "/api/v1/shares?limit=5&offset=2", "tok-alice", {},
         "list_shares", routes::listed_records_room(routes::ListedRecords::Shares, shares).total()},
        {"shares, by an administrator", routes::list_shares_handler, "/api/v1/shares?limit=-1", "tok-root", {},
         "list_shares", routes::listed_records_room(routes::ListedRecords::Shares, shares).total()},
        {"a run's dashboards", routes::list_run_dashboards_handler, "/api/v1/runs/ra/dashboards", "tok-alice",
         {{"id", "ra"}}, "list_run_dashboards",
         routes::sized_records_room(storage->size_run_dashboards("ra").value()).total()},
        {"the caller's tokens", routes::list_tokens_handler, "/api/v1/tokens", "tok-alice", {}, "list_api_tokens",
         routes::sized_records_room(storage->size_api_tokens(alice).value()).total()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The answer as it always was, read with no bound.
        answers = nullptr;
        const auto whole = read(c.handler, c.target, c.token, c.path);
        ASSERT_EQ(whole.status, 200u);
        ASSERT_NE(whole.body, "[]");

        std::vector<std::size_t> held;  // the room held at each read
        storage->before(c.read, [&] { held.push_back(answers->unsent()); });
        http::WriteBudget budget(std::size_t{1} << 30);
        answers = &budget;
        const auto served = read(c.handler, c.target, c.token, c.path);
        ASSERT_EQ(served.status, 200u);
        EXPECT_EQ(served.body, whole.body);
        EXPECT_EQ(served.headers.get("x-total-count"), whole.headers.get("x-total-count"));
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held[0], c.room);
        EXPECT_GT(c.room / 2, http::kAlwaysWritten);
        EXPECT_EQ(budget.unsent(), 0u);

        // Past the bound, over its share: 503 with Retry-After, nothing read.
        http::WriteBudget small(c.room / 2);
        answers = &small;
        {
            const auto other = small.take(small.limit(), ClientKey::user(12345));
            const auto refused = read(c.handler, c.target, c.token, c.path);
            EXPECT_EQ(refused.status, 503u);
            EXPECT_EQ(refused.headers.get("retry-after"), "5");
            EXPECT_EQ(held.size(), 1u);
        }
        // Alone, over a bound smaller than its room: served whole.
        const auto alone = read(c.handler, c.target, c.token, c.path);
        EXPECT_EQ(alone.status, 200u);
        EXPECT_EQ(alone.body, whole.body);
        storage->before(c.read, [] {});
    }
}

// The user list reads its page from storage, and nothing when the page is past the end.
TEST_F(RecordReadsRoom, UserListReadsOnlyItsPage) {
    const auto root = add_user("root", "admin");
    ASSERT_TRUE(storage->create_api_token("tok-root", root, "t", std::nullopt));
    for (int i = 0; i < 150; ++i) add_user("u" + std::to_string(i), "experimenter");
    // With the administrator and the fixture's users.
    const auto users = storage->list_users(kNoLimit, std::nullopt).value();
    ASSERT_EQ(users.size(), 153u);
    const struct {
        const char* query;
        std::size_t first;  // the page, as indices into every user
        std::size_t count;
    } cases[] = {
        {"", 0, 100}, {"?offset=140", 140, 13}, {"?offset=5&limit=3", 5, 3}, {"?limit=-1&offset=150", 150, 3},
        {"?offset=153", 0, 0}, {"?offset=-1", 0, 0}, {"?limit=0", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        std::size_t read_rows = 0;
        int reads = 0;
        storage->before("list_users", [&] { ++reads; });
        const auto r = read(routes::admin_list_users, std::string("/api/v1/admin/users") + c.query, "tok-root");
        ASSERT_EQ(r.status, 200u);
        EXPECT_EQ(r.headers.get("x-total-count"), "153");
        std::string expected = "[";
        for (std::size_t i = c.first; i < c.first + c.count; ++i) {
            if (i != c.first) expected += ",";
            expected += "{\"id\":" + std::to_string(*users[i].id) + ",\"role\":\"" + users[i].role +
                        "\",\"username\":\"" + users[i].username + "\"}";
            ++read_rows;
        }
        expected += "]";
        EXPECT_EQ(r.body, expected);
        // A page past the end, or of none, reads no user at all.
        EXPECT_EQ(reads, read_rows == 0 ? 0 : 1);
    }
    storage->before("list_users", [] {});
}

// The states of runs are read once per distinct id, state and owner only, for at most 1,000 ids
// named; the answer is what it always was.
TEST_F(RecordReadsRoom, RunStatesReadEachRunOnceAndCapTheIdsNamed) {
    const auto bob = add_user("bob", "experimenter");
    ASSERT_TRUE(storage->create_api_token("tok-bob", bob, "t", std::nullopt));
    RunMeta run;
    run.run_id = "rb";
    run.project = "q";
    run.state = "finished";
    run.owner_id = bob;
    for (int k = 0; k < 1000; ++k) run.config["k" + std::to_string(k)] = k;
    ASSERT_TRUE(storage->upsert_run(run));

    std::string named = "run_ids=";
    for (int i = 0; i < 999; ++i) named += i % 2 ? "ra," : " rb ,";
    named += "missing";
    const struct {
        const char* token;
        std::string query;
        std::string answer;
    } cases[] = {
        {"tok-alice", named, R"({"ra":"running"})"},
        {"tok-bob", named, R"({"rb":"finished"})"},
        {"tok-bob", "run_ids=rb,ra,,rb", R"({"rb":"finished"})"},
        {"tok-alice", "run_ids=", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query.substr(0, 40));
        const auto before = storage->calls();
        const auto answered = read(routes::run_states, "/api/v1/runs/states?" + c.query, c.token);
        EXPECT_EQ(answered.status, 200u);
        EXPECT_EQ(answered.body, c.answer);
        const auto after = storage->calls();
        const std::vector<std::string> reads(after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end());
        EXPECT_EQ(std::ranges::count(reads, "get_run"), 0);
        EXPECT_EQ(std::ranges::count(reads, "get_run_states"), 1);
    }
    const auto before = storage->calls().size();
    const auto refused = read(routes::run_states, "/api/v1/runs/states?" + named + ",x", "tok-alice");
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, "Failed to deserialize query string: `run_ids` names more than 1000 runs");
    EXPECT_EQ(storage->calls().size(), before) << "nothing read";
}

// The room a run listing takes for a run whose config it reads into a tree (an expression's
// filter, or a text not as is) is at least what that tree holds, for the shapes of config that
// hold the most for their text.
TEST(RunsRoom, CoversWhatAConfigHoldsAsATree) {
    const auto repeated = [](std::string_view open, std::string_view item, std::string_view close, int n) {
        std::string text(open);
        for (int i = 0; i < n; ++i) {
            if (i) text += ',';
            text += item;
        }
        return text += close;
    };
    std::string keys = "{";
    for (int i = 0; i < 50'000; ++i) keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i % 10);
    keys += '}';
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"short integer members", keys},
        {"an array of zeros", repeated("{\"a\":[", "0", "]}", 200'000)},
        {"an array of empty texts", repeated("{\"a\":[", "\"\"", "]}", 100'000)},
        {"an array of empty arrays", repeated("{\"a\":[", "[]", "]}", 100'000)},
        {"an array of empty objects", repeated("{\"a\":[", "{}", "]}", 100'000)},
        {"an array of one-member objects", repeated("{\"a\":[", "{\"\":0}", "]}", 100'000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = heap_in_use();
        auto tree = std::make_unique<JsonValue>(read_json_value(c.text).value());
        const std::size_t held = heap_in_use() - before;
        const RunSize sizes[] = {{.run_id = "r", .project = "p", .bytes = c.text.size()}};
        const routes::AnswerRoom room = routes::runs_room(sizes, true);
        EXPECT_GE(room.reading, held) << held / c.text.size() << " bytes held a byte";
        EXPECT_GE(room.answer, json_value_text(*tree).size());
        // Read as a text that is not as is: the tree it is written from.
        const ListedRun not_as_is{.config = c.text, .env = "{}", .env_as_is = true};
        const routes::AnswerRoom more = routes::listed_run_room(not_as_is);
        EXPECT_GE(more.reading, held);
        EXPECT_GE(routes::runs_room(sizes, false).answer + more.answer, json_value_text(*tree).size());
    }
}

}  // namespace
}  // namespace vondrik
