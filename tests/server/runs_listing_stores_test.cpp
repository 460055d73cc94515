// The run listing over both stores answers configs and environments byte for byte as it did when
// it read them into trees and wrote them: texts our writer stored are answered as they are, texts
// stored otherwise (older rows, other writers, files edited by hand) through their trees.

#include "core/expr/eval.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_text.hpp"
#include "core/json/json_writer.hpp"
#include "core/storage/file/file_storage.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "server/auth/auth_state.hpp"
#include "server/auth/password.hpp"
#include "server/routes/metrics_room.hpp"
#include "server/routes/runs_listing.hpp"
#include "tests/server/http_test_util.hpp"
#include "tests/server/store_state.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

namespace vondrik {
namespace {

constexpr const char* kListerToken = "tok-lister";

// A run's summary as the listing wrote it from the whole page's rows: a member per name, the last
// row of a name winning, ordered by name.
std::string summary_from_rows(const std::vector<SummaryRow>& rows, const std::string& run_id) {
    std::map<std::string, const SummaryRow*> by_name;
    for (const SummaryRow& row : rows) {
        if (row.run_id == run_id) by_name[row.key + "/" + row.context] = &row;
    }
    std::string out = "{";
    const auto number = [&](const std::optional<double>& value) {
        if (value) {
            write_json_float(out, *value);
        } else {
            out += "null";
        }
    };
    for (const auto& [name, row] : by_name) {
        if (out.size() > 1) out += ",";
        write_json_string(out, name);
        out += ":{\"best\":";
        number(row->best);
        out += ",\"best_step\":";
        out += row->best_step ? std::to_string(*row->best_step) : "null";
        out += ",\"last\":";
        number(row->last);
        out += ",\"max\":";
        number(row->max_val);
        out += ",\"min\":";
        number(row->min_val);
        out += "}";
    }
    return out + "}";
}

// The item as the listing wrote it from trees.
std::string item_from_trees(const RunMeta& run, const std::vector<SummaryRow>& summaries = {}) {
    std::string out = "{\"run_id\":";
    const auto optional_text = [&](const std::optional<std::string>& text) {
        if (text) {
            write_json_string(out, *text);
        } else {
            out += "null";
        }
    };
    write_json_string(out, run.run_id);
    out += ",\"name\":";
    optional_text(run.name);
    out += ",\"state\":";
    write_json_string(out, run.state);
    out += ",\"project\":";
    write_json_string(out, run.project);
    out += ",\"created_at\":";
    write_json_float(out, run.created_at);
    out += ",\"sweep_id\":";
    optional_text(run.sweep_id);
    out += ",\"config\":";
    write_json_value(out, run.config);
    out += ",\"env\":";
    write_json_value(out, run.env);
    out += ",\"summary\":" + summary_from_rows(summaries, run.run_id) + ",\"owner_id\":";
    out += run.owner_id ? std::to_string(*run.owner_id) : "null";
    return out + "}";
}

class ListingFromStoredTexts : public testing::OnNamedStore {
protected:
    void SetUp() override {
        OnNamedStore::SetUp();
        if (HasFatalFailure()) return;
        state = testing::state_over(storage);
        UserRow row{.username = "lister", .password = hash_password("pw", 10), .role = "experimenter"};
        owner = storage->insert_user(row).value();
        ASSERT_TRUE(storage->create_api_token(kListerToken, owner, "t", std::nullopt));
    }
    void TearDown() override {
        state = AppState{};
        OnNamedStore::TearDown();
    }

    void add(const std::string& id, JsonValue config, JsonValue env, double at) {
        RunMeta run{.run_id = id, .project = "p", .state = "finished", .config = std::move(config),
                    .env = std::move(env), .created_at = at, .owner_id = owner};
        ASSERT_TRUE(storage->upsert_run(run));
    }

    // A run whose config and env texts are stored as given, not as our writer writes them.
    void plant(const std::string& id, const std::string& config, const std::string& env, double at) {
        add(id, JsonValue::object(), JsonValue::object(), at);
        if (GetParam() == "file") {
            const auto file = dir / "data" / "p" / id / "run.json";
            std::stringstream read;
            read << std::ifstream(file).rdbuf();
            std::string text = read.str();
            text.replace(text.find("\"config\":{}"), 11, "\"config\":" + config);
            text.replace(text.find("\"env\":{}"), 8, "\"env\":" + env);
            std::ofstream(file, std::ios::trunc) << text;
            return;
        }
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "v.db").c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE runs SET config = ?, env = ? WHERE run_id = ?", -1, &stmt, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(stmt, 1, config.data(), static_cast<int>(config.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, env.data(), static_cast<int>(env.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 3, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        sqlite3_finalize(stmt);
        sqlite3_close_v2(db);
    }

    std::string listed(routes::ListRunsParams params) {
        const http::Response r = routes::list_runs_page(state, "Bearer tok-lister", params);
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.body;
    }
    // The answer built the old way: the page read into trees with every summary of it, filtered,
    // written.
    std::string from_trees(const routes::ListRunsParams& params) {
        const auto runs = storage->list_runs(RunFilter{.limit = params.limit.value_or(100),
                                                       .offset = params.offset, .owner_id = owner})
                              .value();
        std::vector<std::string> ids;
        for (const RunMeta& run : runs) ids.push_back(run.run_id);
        const auto summaries = storage->get_summary(ids).value();
        std::string out = "[";
        for (const RunMeta& run : runs) {
            expr::SummaryValues values;
            for (const SummaryRow& row : summaries) {
                if (row.run_id == run.run_id && row.last) values[row.key + "/" + row.context] = *row.last;
            }
            if (params.expr && !expr::eval_run_filter_with_summary(run, *params.expr, values)) continue;
            if (out.size() > 1) out += ",";
            out += item_from_trees(run, summaries);
        }
        return out + "]";
    }

    AppState state;
    std::int64_t owner = 0;
};

TEST_P(ListingFromStoredTexts, AnswersAsFromTreesOverAwkwardConfigs) {
    JsonValue large = JsonValue::object();
    for (int k = 0; k < 5'000; ++k) large["param_" + std::to_string(k)] = JsonValue{{"v", k * 0.1}, {"w", {-k, "é"}}};
    const struct {
        JsonValue config;
        JsonValue env;
    } ours[] = {
        {read_json_value(R"({"b":{"inner":{"deep":[1,{"x":2}]}},"a":[{"k":1}],"\u00e9t\u00e9":"s","":0})").value(),
         JsonValue::object()},
        {read_json_value(R"({"z\"q":null,"tab\t":"a\\b\n\u0001","\ud83d\ude00":{},"Z":[],"a":"\u2028"})").value(),
         JsonValue()},
        {JsonValue{{"lr", 0.1}, {"big", 1e300}, {"tiny", 5e-324}, {"neg0", -0.0}, {"e16", 1e16}, {"f", 3.0}},
         JsonValue{{"host", "h"}, {"cpus", 8}}},
        {JsonValue{{"p53", (std::int64_t{1} << 53) + 1}, {"u64", std::numeric_limits<std::uint64_t>::max()},
                   {"i64", std::numeric_limits<std::int64_t>::min()}, {"n", -1}},
         JsonValue::array({1, "a"})},
        {JsonValue{{"nan", std::nan("")}, {"inf", std::numeric_limits<double>::infinity()}}, JsonValue("text")},
        {JsonValue{{std::string("bad\xff", 4), 1}}, JsonValue(2.5)},
        {JsonValue::object(), JsonValue::object()},
        {JsonValue::array({JsonValue::object(), JsonValue::array(), nullptr}), JsonValue(true)},
        {JsonValue("a config that is a text"), JsonValue()},
        {JsonValue(42), JsonValue::object()},
        {JsonValue(), JsonValue()},
        {large, JsonValue{{"lr", 1}}},
    };
    double at = 1.0;
    for (std::size_t i = 0; i < std::size(ours); ++i) add("w" + std::to_string(i), ours[i].config, ours[i].env, at++);
    const struct {
        std::string config;
        std::string env;
    } planted[] = {
        {R"({ "lr" : 0.1 })", "{}"},
        {R"({"b":1,"a":2})", R"({"a":1,"a":2})"},
        {R"({"e":"\u00e9","s":"\/","x":"\u007f"})", R"(["\u00E9"])"},
        {R"({"a":1E5,"b":1.50,"c":-0,"d":100000000000000000000,"e":1e15})", R"({"x":1e-400})"},
        {"[1 ,2]", "\n{}"},
        {R"({"lr":0.1})", R"({"env":true} )"},
    };
    for (std::size_t i = 0; i < std::size(planted); ++i) {
        plant("h" + std::to_string(i), planted[i].config, planted[i].env, at++);
    }
    if (GetParam() == "sqlite") {
        // SQLite keeps any text in the column; one that is no JSON has always read as null.
        plant("broken", "{\"a\":", "not json", at++);
        plant("empty", "", "", at++);
        plant("overflow", R"({"a":1e400})", "{}", at++);
    }

    // Storage hands out our texts as is and the others to be read.
    std::size_t as_is = 0;
    std::vector<ListedRun> texts;
    const RunFilter all{.limit = 1000, .owner_id = owner};
    ASSERT_TRUE(storage->each_listed_run(all, storage->size_each_run(all).value(), [&](ListedRun& run) {
        texts.push_back(std::move(run));
        return true;
    }));
    for (const ListedRun& run : texts) {
        EXPECT_EQ(run.config_as_is, json_text_rewrites_as_is(run.config)) << run.run.run_id;
        as_is += run.run.run_id[0] == 'w' && run.config_as_is && run.env_as_is ? 1 : 0;
        if (run.run.run_id == "h5") {
            EXPECT_TRUE(run.config_as_is);
        }
    }
    EXPECT_EQ(as_is, std::size(ours));

    const routes::ListRunsParams cases[] = {
        {.limit = 1000},
        {.limit = 5},
        {.expr = "config.lr > 0.05", .limit = 1000},
        {.expr = "config.a == 2", .limit = 1000},
    };
    for (const auto& params : cases) {
        SCOPED_TRACE(params.expr.value_or("") + " limit " + std::to_string(*params.limit));
        EXPECT_EQ(listed(params), from_trees(params));
    }
    EXPECT_NE(listed({.expr = "config.lr > 0.05", .limit = 1000}), "[]");
}

// Room is taken once, before any run is read, while every text is as is; a run whose text is not
// takes room for its tree and its escaped answer before it is written, and refused that, the answer
// is 503.
TEST_P(ListingFromStoredTexts, TextsNotAsIsTakeRoomForTheirTreesBeforeTheyAreWritten) {
    JsonValue config = JsonValue::object();
    for (int k = 0; k < 2'000; ++k) config["k" + std::to_string(k)] = JsonValue::array({k, "v"});
    add("ours", config, JsonValue::object(), 1.0);
    std::vector<std::size_t> asked;
    const auto served = [&](std::size_t most) {
        asked.clear();
        return routes::list_runs_page(state, "Bearer tok-lister", {}, nullptr, [&](std::size_t bytes) {
            asked.push_back(bytes);
            return bytes <= most;
        });
    };
    const auto first = routes::runs_room(storage->size_each_run(RunFilter{.limit = 100, .owner_id = owner}).value(),
                                         false);
    EXPECT_EQ(served(SIZE_MAX).status, 200u);
    EXPECT_EQ(asked, std::vector<std::size_t>{first.total()});

    // The same config pretty-printed, as by hand.
    std::string spaced = json_value_text(config);
    for (std::size_t at = spaced.find(','); at != std::string::npos; at = spaced.find(',', at + 2)) spaced.insert(at + 1, " ");
    plant("hand", spaced, "{}", 2.0);
    const auto before = routes::runs_room(storage->size_each_run(RunFilter{.limit = 100, .owner_id = owner}).value(),
                                          false);
    const http::Response whole = served(SIZE_MAX);
    EXPECT_EQ(whole.status, 200u);
    EXPECT_EQ(whole.body, from_trees({.limit = 100}));
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], before.total());
    EXPECT_GE(asked[1], before.total() + 32 * spaced.size());

    const http::Response refused = served(asked[0]);
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.headers.get("retry-after"), "5");
    EXPECT_EQ(served(0).status, 503u);
    EXPECT_EQ(asked.size(), 1u) << "nothing read";
}

// Runs of many series, with names that escape or give one name twice ("a/b" of "c" and "a" of
// "b/c") and numbers of every kind: answered byte for byte as when the page's summaries were read
// at once. Each run's summaries are sized before any run is read, and the room taken for them
// covers their answer; refused it, the answer is 503 and nothing more is asked.
TEST_P(ListingFromStoredTexts, RunsOfManySeriesAnswerAsWhenThePageWasReadWhole) {
    const int series[] = {1'200, 0, 1, 300};
    for (int r = 0; r < 4; ++r) {
        const std::string id = "m" + std::to_string(r);
        add(id, JsonValue{{"lr", 0.1 * r}}, JsonValue::object(), 10.0 + r);
        std::vector<SummaryRow> rows;
        for (int k = 0; k < series[r]; ++k) {
            SummaryRow row{.run_id = id, .key = "loss_" + std::to_string(k), .context = k % 3 ? "train" : "v\u00e9l \\"};
            row.last = (k + r) * 0.001;
            if (k % 4 != 1) row.best = k % 2 ? 1e300 : -0.0;
            if (k % 5 != 2) row.best_step = std::int64_t{1} << (k % 63);
            if (k % 7 == 3) row.min_val = std::numeric_limits<double>::infinity();
            if (k % 7 != 4) row.max_val = k % 2 ? 5e-324 : std::nan("");
            rows.push_back(std::move(row));
        }
        if (series[r] > 0) {
            rows.push_back(SummaryRow{.run_id = id, .key = "a/b", .context = "c", .last = 1.0});
            rows.push_back(SummaryRow{.run_id = id, .key = "a", .context = "b/c", .last = 2.0, .best = 3.0});
            rows.push_back(SummaryRow{.run_id = id, .key = "\u00e9t\u00e9 \"q\"", .context = "", .last = 4.0});
        }
        std::erase_if(rows, [&](const SummaryRow& row) { return storage->check_series_name(row.key, row.context); });
        ASSERT_TRUE(storage->upsert_summary(rows));
    }

    // Sized as read: each run's rows, and the bytes of their keys and contexts.
    const RunFilter all{.limit = 1000, .owner_id = owner};
    const auto sizes = storage->size_each_run(all).value();
    ASSERT_EQ(sizes.size(), 4u);
    for (const RunSize& size : sizes) {
        const std::string ids[] = {size.run_id};
        std::uint64_t bytes = 0;
        const auto rows = storage->get_summary(ids).value();
        for (const SummaryRow& row : rows) bytes += row.key.size() + row.context.size();
        EXPECT_EQ(size.summary_rows, rows.size()) << size.run_id;
        EXPECT_EQ(size.summary_bytes, bytes) << size.run_id;
    }
    EXPECT_GT(sizes[3].summary_rows, 1'200u);

    const routes::ListRunsParams cases[] = {
        {.limit = 1000},
        {.limit = 2},
        {.limit = 2, .offset = 1},
        {.expr = "metric.loss_2.train < 0.004", .limit = 1000},
        {.expr = "metric.loss_1.train > 0 and config.lr > 0.15", .limit = 1000},
    };
    for (const auto& params : cases) {
        SCOPED_TRACE(params.expr.value_or("") + " limit " + std::to_string(*params.limit));
        std::vector<std::size_t> asked;
        const http::Response r =
            routes::list_runs_page(state, "Bearer tok-lister", params, nullptr, [&](std::size_t bytes) {
                asked.push_back(bytes);
                return true;
            });
        ASSERT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, from_trees(params));
        const auto room = routes::runs_room(
            storage->size_each_run(RunFilter{.limit = params.limit, .offset = params.offset, .owner_id = owner})
                .value(),
            params.expr.has_value());
        EXPECT_EQ(asked, std::vector<std::size_t>{room.total()});
        EXPECT_LE(r.body.size(), room.answer);
    }
    EXPECT_NE(listed({.expr = "metric.loss_2.train < 0.004", .limit = 1000}), "[]");

    std::vector<std::size_t> asked;
    const http::Response refused =
        routes::list_runs_page(state, "Bearer tok-lister", {}, nullptr, [&](std::size_t bytes) {
            asked.push_back(bytes);
            return false;
        });
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.headers.get("retry-after"), "5");
    EXPECT_EQ(asked.size(), 1u);
    // The room counts the summaries: without them the page asks for far less.
    std::vector<RunSize> without = sizes;
    for (RunSize& size : without) size.summary_rows = size.summary_bytes = 0;
    EXPECT_GT(asked[0], routes::runs_room(without, false).total() + 1'200 * 160);
}

// A run file whose config does not read (edited by hand) is left out of the listing, not fatal
// to it: the other runs are listed and counted (SQLite reads such a column as null, above).
class FileListingFromStoredTexts : public ListingFromStoredTexts {};

TEST_P(FileListingFromStoredTexts, ARunFileThatDoesNotReadIsLeftOutOfTheListing) {
    add("ok", JsonValue{{"a", 1}}, JsonValue::object(), 1.0);
    plant("bad", "[\"\xff\"]", "{}", 2.0);
    const auto listed = storage->list_runs(RunFilter{.owner_id = owner});
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().run_id, "ok");
    const std::vector<RunSize> page{{.run_id = "bad", .project = "p"}, {.run_id = "ok", .project = "p"}};
    std::vector<std::string> visited;
    ASSERT_TRUE(storage->each_listed_run(RunFilter{.owner_id = owner}, page, [&](ListedRun& run) {
        visited.push_back(run.run.run_id);
        return true;
    }));
    EXPECT_EQ(visited, std::vector<std::string>{"ok"});
    const http::Response r = routes::list_runs_page(state, "Bearer tok-lister", {});
    ASSERT_EQ(r.status, 200u);
    const auto runs = read_json_value(r.body).value();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].at("run_id"), "ok");
    EXPECT_EQ(r.headers.get("x-total-count"), std::optional<std::string_view>("1"));
}

INSTANTIATE_TEST_SUITE_P(Stores, ListingFromStoredTexts, ::testing::Values("sqlite", "file"));
INSTANTIATE_TEST_SUITE_P(File, FileListingFromStoredTexts, ::testing::Values("file"));

}  // namespace
}  // namespace vondrik
