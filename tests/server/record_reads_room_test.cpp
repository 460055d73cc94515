// Listings of a run's texts, figures, tables and media take room for what they read and answer,
// sized before they read: past the bound they are refused with nothing read, alone they are
// served whole, and their answers are what they always were.

#include "core/domain/record_json.hpp"
#include "core/json/json_binder.hpp"
#include "server/http/write_budget.hpp"
#include "server/routes/handlers.hpp"
#include "server/routes/metrics_room.hpp"
#include "tests/server/auth_test_support.hpp"
#include "tests/server/http_test_util.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vondrik {
namespace {

using testing::run_sync;

class RecordReadsRoom : public ::testing::Test, protected auth_testing::AuthFixture {
protected:
    void SetUp() override {
        state = testing::bare_state();
        state.storage = storage;
        state.auth = std::shared_ptr<AuthState>(make_auth().release());
        const auto alice = add_user("alice", "experimenter");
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

    AppState state;
    http::WriteBudget* answers = nullptr;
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

}  // namespace
}  // namespace vondrik
