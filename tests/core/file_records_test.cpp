// Summaries, texts, figures, tables, media and the root collections of the file store.

#include "tests/core/file_store_fixture.hpp"

#include "core/util/clock.hpp"

#include <array>

namespace vondrik::testing {
namespace {

using FileRecords = FileStoreTest;

// An upsert replaces the whole stored row for a run, key and context, so a field left unset in the
// second row is cleared rather than kept from the first.
TEST_F(FileRecords, SummaryIsReplacedWholeAndListedPerRunInArgumentOrder) {
    add_run("r1");
    add_run("r2");
    const std::array first{SummaryRow{.run_id = "r1", .key = "loss", .context = "", .last = 1.0, .user_val = 5.0}};
    ASSERT_TRUE(storage().upsert_summary(first));
    const std::array second{SummaryRow{.run_id = "r1", .key = "loss", .context = "", .last = 2.0}};
    ASSERT_TRUE(storage().upsert_summary(second));
    // The file is named by the key and the context joined with "@", so an empty context leaves the
    // name ending in "@".
    EXPECT_TRUE(exists("p/r1/summary/loss@.json"));

    // Of the four ids, r2 has no summary and "missing" is no run, so neither yields a row; r1
    // appears twice and yields its one row each time, giving two rows.
    const std::array ids{std::string("r2"), std::string("missing"), std::string("r1"), std::string("r1")};
    auto rows = storage().get_summary(ids);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ(rows->front(), second.front());  // user_val went back to null

    const std::array unknown{SummaryRow{.run_id = "missing", .key = "k", .context = ""}};
    // A row for a run that does not exist makes the whole upsert fail with not found.
    EXPECT_EQ(storage().upsert_summary(unknown).error().display(), "not found: missing");
}

// Text rows are all kept, never replaced, and a query returns them ordered by step across names.
TEST_F(FileRecords, TextsKeepEveryRowAndTheEmptyNameSelectsEveryName) {
    add_run("r1");
    const std::array rows{TextRow{"r1", 6, "a:b", "x"}, TextRow{"r1", 5, "a_b", "y"}, TextRow{"r1", 5, "a:b", "z"},
                          TextRow{"r1", 1, "other", "w"}};
    ASSERT_TRUE(storage().insert_texts(rows));
    // "a:b" and "a_b" share this one file, so the stored name, not the file name, decides what a
    // query returns.
    EXPECT_TRUE(exists("p/r1/texts/a_b.json"));

    const auto bodies = [&](const std::string& name, std::optional<std::int64_t> after) {
        std::string out;
        const auto texts = storage().query_texts("r1", name, after).value();
        for (const auto& t : texts) out += t.body;
        return out;
    };
    EXPECT_EQ(bodies("a:b", std::nullopt), "zx");  // not the other name in the same file
    EXPECT_EQ(bodies("a_b", std::nullopt), "y");
    EXPECT_EQ(bodies("", std::nullopt).size(), 4u);
    // The four bodies come back by step, so "w" at step 1 leads even though it was inserted last.
    EXPECT_EQ(bodies("", std::nullopt).front(), 'w');
    // An after of 5 keeps only steps above 5, so the step-5 "z" is left out and only the step-6
    // "x" remains.
    EXPECT_EQ(bodies("a:b", 5), "x");
    EXPECT_TRUE(storage().query_texts("missing", "", std::nullopt)->empty());
    const std::array orphan{TextRow{"missing", 1, "n", "b"}};
    EXPECT_EQ(storage().insert_texts(orphan).error().display(), "not found: missing");
}

// A figure is keyed by run, name and step, and a second insert under the same key overwrites the
// stored body.
TEST_F(FileRecords, FigureOfTheSameNameAndStepReplacesTheEarlierOne) {
    add_run("r1");
    ASSERT_TRUE(storage().insert_figure(FigureRow{"r1", 2, "plot", "line", "first"}));
    ASSERT_TRUE(storage().insert_figure(FigureRow{"r1", 2, "plot", "line", "second"}));
    ASSERT_TRUE(storage().insert_figure(FigureRow{"r1", -1, "plot", "line", "early"}));
    // "plot@2" is a name of its own, not "plot" at step 2, so it neither replaces "second" nor
    // shows up in the "plot" query below.
    ASSERT_TRUE(storage().insert_figure(FigureRow{"r1", 0, "plot@2", "bar", "other"}));
    EXPECT_TRUE(exists("p/r1/figures/plot@-1.json"));

    // Results come in ascending step order, so step -1 ("early") precedes step 2 ("second").
    auto plots = storage().query_figures("r1", std::string("plot"));
    ASSERT_TRUE(plots);
    ASSERT_EQ(plots->size(), 2u);
    EXPECT_EQ((*plots)[0].body, "early");
    EXPECT_EQ((*plots)[1].body, "second");
    EXPECT_EQ(storage().query_figures("r1", std::nullopt)->size(), 3u);
    EXPECT_TRUE(storage().query_figures("missing", std::nullopt)->empty());
    EXPECT_EQ(storage().insert_figure(FigureRow{"missing", 1, "f", "k", "b"}).error().display(), "not found: missing");
}

// Users, tables and media draw ids from one shared counter, and lookups by id search every run.
TEST_F(FileRecords, TablesAndMediaShareTheCounterAndAreFoundByIdInAnyRun) {
    add_run("r1", "p");
    add_run("r2", "q");
    auto user = storage().insert_user(UserRow{.username = "u", .password = "h", .role = "r"});
    auto table = storage().insert_table(TableRow{.run_id = "r2", .step = 3, .name = "a/b", .columns = {"c"},
                                                 .data = JsonValue::array({JsonValue::array({1})}), .row_count = 1});
    // The insert for run "gone" fails after drawing id 3, which is why the media insert below gets
    // 4.
    auto orphan = storage().insert_table(TableRow{.run_id = "gone", .name = "t", .data = JsonValue::array()});
    auto media = storage().insert_media(MediaRow{.run_id = "r1", .name = "img", .kind = "image", .ext = "png"});
    ASSERT_TRUE(user && table && media);
    EXPECT_EQ(*user, 1);
    EXPECT_EQ(*table, 2);
    EXPECT_EQ(orphan.error().display(), "not found: gone");
    EXPECT_EQ(*media, 4);  // the failed insert still used 3
    // The table file name replaces "/" in the name with "_" and appends the id, turning "a/b" with
    // id 2 into "a_b_2".
    EXPECT_TRUE(exists("q/r2/tables/a_b_2.json"));

    auto found = storage().get_table_by_id(2);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->name, "a/b");
    EXPECT_EQ((*found)->id, std::optional<std::int64_t>(2));
    EXPECT_EQ(storage().get_table_by_id(4).value(), std::nullopt);  // a media id
    EXPECT_EQ(storage().get_media_by_id(4).value()->kind, "image");

    EXPECT_EQ(storage().query_tables("r2", std::string("a/b"))->size(), 1u);
    // The name filter matches the stored name "a/b", not the sanitised name used for the file.
    EXPECT_TRUE(storage().query_tables("r2", std::string("a_b"))->empty());
    EXPECT_TRUE(storage().query_media("r1", std::string("audio"))->empty());
    EXPECT_TRUE(storage().query_media("nope", std::nullopt)->empty());
}

TEST_F(FileRecords, UsersAndTokensFollowTheirOwnRules) {
    auto alice = storage().insert_user(UserRow{.username = "alice", .password = "h", .role = "r"});
    ASSERT_TRUE(alice);
    // Usernames compare case-sensitively, so "Alice" is a new user beside "alice".
    EXPECT_TRUE(storage().insert_user(UserRow{.username = "Alice", .password = "h", .role = "r"}));
    EXPECT_EQ(storage().insert_user(UserRow{.username = "alice", .password = "h", .role = "r"}).error().display(),
              "invalid operation: username already exists");
    // The refused duplicate drew no id, unlike the failed table insert above, so two users leave
    // the counter at 2.
    EXPECT_EQ(read("_seq.json"), "2");

    ASSERT_TRUE(storage().update_user_theme(*alice, "{\"dark\":true}"));
    ASSERT_TRUE(storage().create_api_token("t1", *alice, "login", std::nullopt));
    EXPECT_EQ(storage().create_api_token("t1", *alice, std::nullopt, std::nullopt).error().display(),
              "invalid operation: api token already exists");
    // The token lookup returns the user as stored now, with the theme set just before.
    EXPECT_EQ(storage().get_user_by_api_token("t1").value()->user.theme, "{\"dark\":true}");

    const std::string before = read("_users.json");
    // An update for an unknown user id succeeds and leaves the users file byte for byte as it was.
    ASSERT_TRUE(storage().update_user_role(999, "admin"));
    EXPECT_EQ(read("_users.json"), before);

    // Deleting a user keeps its tokens listed, but a token whose user is gone resolves to no user.
    ASSERT_TRUE(storage().delete_user(*alice));
    EXPECT_EQ(storage().list_api_tokens(*alice)->size(), 1u);
    EXPECT_EQ(storage().get_user_by_api_token("t1").value(), std::nullopt);
}

TEST_F(FileRecords, CollectionsKeepInsertionOrderAndTheirOwnIdRules) {
    // Odd i gets owner 1 and even i none, so only reports "1" and "3" are owned.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(storage().insert_report(
            ReportRow{.owner_id = i % 2 ? std::optional<std::int64_t>(1) : std::nullopt, .project = "p",
                      .title = std::to_string(i)}));
    }
    // Reports list in insertion order; a limit of 2 with an offset of 1 skips "0" and returns "1"
    // and "2".
    auto page = storage().list_reports(std::string("p"), std::nullopt, 2, 1).value();
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].title, "1");
    // Only the two reports owned by 1 count, since an unowned report never matches an owner
    // filter.
    EXPECT_EQ(storage().count_reports(std::nullopt, 1).value(), 2);

    // Updating or deleting an id that is not stored succeeds without change, and the delete still
    // writes an empty collection to its file.
    ASSERT_TRUE(storage().update_report("report_missing", "t", "b"));
    ASSERT_TRUE(storage().delete_explore("explore_missing"));
    EXPECT_EQ(read("_explores.json"), "[]");

    auto explore = storage().insert_explore(ExploreRow{.owner_id = 2, .project = "p", .created_at = 1.0, .updated_at = 1.0});
    ASSERT_TRUE(explore);
    // The update rewrites the given fields and sets a new update time but leaves created_at as
    // inserted.
    ASSERT_TRUE(storage().update_explore(*explore, "t", "d", "[]", "[]", "{}"));
    auto stored = storage().get_explore(*explore).value();
    EXPECT_EQ(stored->created_at, 1.0);
    EXPECT_GT(stored->updated_at, 1.0);
    EXPECT_EQ(storage().list_explores(0, std::nullopt, std::nullopt, std::nullopt)->size(), 1u);
    EXPECT_TRUE(storage().list_explores(3, std::nullopt, std::nullopt, std::nullopt)->empty());

    // The file is planted out of order to show that the listing sorts by created_at, then by id
    // with a null id before any string.
    plant("_run_dashboards.json",
          R"([{"id":"dash_b","run_id":"r","title":"","layout":"","created_at":1.0,"updated_at":1.0},)"
          R"({"id":"dash_a","run_id":"r","title":"","layout":"","created_at":1.0,"updated_at":1.0},)"
          R"({"id":null,"run_id":"r","title":"","layout":"","created_at":1.0,"updated_at":1.0},)"
          R"({"id":"dash_0","run_id":"r","title":"","layout":"","created_at":-0.0,"updated_at":1.0}])");
    std::vector<std::optional<std::string>> order;
    const auto dashboards = storage().list_run_dashboards("r").value();
    for (const auto& d : dashboards) order.push_back(d.id);
    // dash_0 leads because -0.0 is below 1.0; the other three tie on created_at and fall back to
    // their ids.
    EXPECT_EQ(order, (std::vector<std::optional<std::string>>{"dash_0", std::nullopt, "dash_a", "dash_b"}));
}

// A share whose expiry lies before now is removed by delete_expired_shares, while a share without
// expiry never expires.
TEST_F(FileRecords, SharesExpiringNowAreRemovedAndDuplicatesRefused) {
    const double now = now_ts();
    ASSERT_TRUE(storage().create_share("old", "run", "r", now - 1.0));
    ASSERT_TRUE(storage().create_share("open", "run", "r", std::nullopt));
    ASSERT_TRUE(storage().create_share("later", "run", "r", now + 3600.0));
    EXPECT_EQ(storage().create_share("old", "run", "r", std::nullopt).error().display(),
              "invalid operation: share token already exists");
    EXPECT_EQ(storage().count_shares().value(), 3);
    // Only "old" has expired, so the first call removes one share and a second call finds nothing
    // left.
    EXPECT_EQ(storage().delete_expired_shares().value(), 1u);
    EXPECT_EQ(storage().delete_expired_shares().value(), 0u);
    ASSERT_TRUE(storage().update_share_expiry("later", std::nullopt));
    EXPECT_EQ(storage().get_share("later").value()->expires_at, std::nullopt);
    // With "old" removed, the listing keeps creation order, so "open" comes before "later".
    EXPECT_EQ(storage().list_shares(std::nullopt, std::nullopt)->front().token, "open");
}

}  // namespace
}  // namespace vondrik::testing
