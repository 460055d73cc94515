// Texts, figures, tables, media, users, API tokens, shares, reports, explores and run
// dashboards on the SQLite backend: the behaviour the other backend need not share.

#include "tests/core/sqlite_test_fixture.hpp"

#include "core/util/clock.hpp"

#include <regex>

namespace vondrik::testing {
namespace {

using SqliteRecordsTest = SqliteFileTest;

TEST_F(SqliteRecordsTest, TextsAreAppendedAndTheEmptyNameMeansEveryName) {
    const std::vector<TextRow> rows{{"r1", 5, "a", "x"}, {"r1", 6, "b", "y"}, {"r1", 7, "a", "z"}, {"r1", 7, "a", "z"},
                                    {"r2", 1, "a", "other"}};
    ASSERT_TRUE(storage().insert_texts(rows));
    // The empty name matches every name of r1 (steps 5, 6, 7, 7), while r2's row stays out because
    // the run id still filters.
    EXPECT_EQ(storage().query_texts("r1", "", std::nullopt)->size(), 4u);
    EXPECT_EQ(storage().query_texts("r1", "a", std::nullopt)->size(), 3u);  // the repeat is kept
    // The third argument is a step bound: with 5, only steps 6, 7 and 7 come back, and the first
    // is rows[1], so rows are returned in step order.
    auto after = storage().query_texts("r1", "", 5);
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size(), 3u);
    EXPECT_EQ(after->front(), rows[1]);
    // The only "b" row is at step 6, so a bound of 6 excludes it: the bound is strict.
    EXPECT_EQ(storage().query_texts("r1", "b", 6)->size(), 0u);
}

TEST_F(SqliteRecordsTest, FiguresOfTheSameStepAreKeptSideBySide) {
    const FigureRow f{"r1", 3, "plot", "plotly", "{}"};
    ASSERT_TRUE(storage().insert_figure(f));
    // Inserting the identical figure twice stores two rows; nothing keys figures on run, step and
    // name.
    ASSERT_TRUE(storage().insert_figure(f));
    ASSERT_TRUE(storage().insert_figure(FigureRow{"r1", 1, "other", "svg", "<svg/>"}));
    EXPECT_EQ(storage().query_figures("r1", "plot")->size(), 2u);
    // With no name filter the step-1 figure comes ahead of the two step-3 ones, although it was
    // inserted last.
    EXPECT_EQ(storage().query_figures("r1", std::nullopt)->front().name, "other");
}

TEST_F(SqliteRecordsTest, TableIdsComeFromStorageAndNeverRepeat) {
    // id 99 is ignored on insert: storage hands out its own id.
    TableRow t{.id = 99, .run_id = "r1", .step = 2, .name = "preds", .columns = {"x", "y"},
               .data = JsonValue::parse(R"({"rows": [[1, "a"], [2.5, null]]})"), .row_count = 2, .created_at = 3.5};
    auto first = storage().insert_table(t);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 1);
    auto stored = storage().get_table_by_id(*first);
    ASSERT_TRUE(stored && *stored);
    // Apart from the id, every field round-trips, including created_at 3.5 and the null inside
    // data.
    auto want = t;
    want.id = 1;
    EXPECT_EQ(**stored, want);
    // Deleting the run removes its table, yet the next insert gets 2, not 1: ids are not reused
    // after deletion.
    ASSERT_TRUE(storage().delete_run("r1"));
    EXPECT_EQ(storage().insert_table(t).value(), 2);
    EXPECT_EQ(storage().get_table_by_id(1).value(), std::nullopt);

    RawDb raw(file_);
    // columns holds a JSON object instead of an array and data is not JSON at all; the read still
    // succeeds, giving empty columns and null data.
    raw.exec("UPDATE tables SET columns = '{}', data = 'nope'");
    auto damaged = storage().query_tables("r1", "preds");
    ASSERT_TRUE(damaged);
    EXPECT_TRUE(damaged->at(0).columns.empty());
    EXPECT_TRUE(damaged->at(0).data.is_null());
}

TEST_F(SqliteRecordsTest, MediaAreFilteredByExactKind) {
    // "Image" differs from "image" only in case, so the exact-kind filter below matches just one
    // of the three rows.
    for (const char* kind : {"image", "audio", "Image"}) {
        ASSERT_TRUE(storage().insert_media(MediaRow{.run_id = "r1", .name = "m", .kind = kind, .ext = "png",
                                                    .hash = "h", .file_path = "media/r1/m_0.png", .size = 3}));
    }
    EXPECT_EQ(storage().query_media("r1", "image")->size(), 1u);
    EXPECT_EQ(storage().query_media("r1", std::nullopt)->size(), 3u);
    // Media ids follow insertion order, so id 3 is the "Image" row; an id with no row is an empty
    // optional, not an error.
    EXPECT_EQ(storage().get_media_by_id(3).value()->kind, "Image");
    EXPECT_EQ(storage().get_media_by_id(4).value(), std::nullopt);
    // insert_artifact reports success but writes no row to the artifacts table.
    ASSERT_TRUE(storage().insert_artifact(ArtifactRow{"r1", "a", "p"}));
    EXPECT_EQ(RawDb(file_).scalar("SELECT COUNT(*) FROM artifacts"), "0");
}

TEST_F(SqliteRecordsTest, UserPagesFollowSqliteLimitRules) {
    for (int i = 0; i < 120; ++i) {
        ASSERT_TRUE(storage().insert_user(UserRow{.username = "u" + std::to_string(i), .password = "h", .role = "r"}));
    }
    struct Case {
        std::optional<std::int64_t> limit, offset;
        std::size_t size;
        std::int64_t first_id;
    };
    // No limit gives a default page of 100; a limit of -1 returns all 120, as in SQLite; kNoLimit
    // with offset 110 gives ids 111 to 120; a negative offset acts as zero.
    for (const auto& c : {Case{std::nullopt, std::nullopt, 100, 1}, Case{-1, std::nullopt, 120, 1},
                          Case{kNoLimit, 110, 10, 111}, Case{5, -3, 5, 1}}) {
        auto page = storage().list_users(c.limit, c.offset);
        ASSERT_TRUE(page);
        ASSERT_EQ(page->size(), c.size);
        EXPECT_EQ(page->front().id, c.first_id);
    }
}

TEST_F(SqliteRecordsTest, UsernamesAreUniqueByteForByte) {
    ASSERT_TRUE(storage().insert_user(UserRow{.username = "alice", .password = "h", .role = "r"}));
    // Comparison is case-sensitive, so "Alice" is a distinct name and is accepted.
    EXPECT_TRUE(storage().insert_user(UserRow{.username = "Alice", .password = "h", .role = "r"}));
    auto taken = storage().insert_user(UserRow{.username = "alice", .password = "h", .role = "r"});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().kind(), StorageError::Kind::Database);
    // The failure surfaces as a Database error that carries SQLite's own constraint message for
    // the username column.
    EXPECT_NE(taken.error().message().find("UNIQUE constraint failed: vondrik_users.username"), std::string::npos);
    EXPECT_EQ(storage().count_users().value(), 2);
}

TEST_F(SqliteRecordsTest, ApiTokensResolveOnlyLiveTokensOfExistingUsers) {
    auto id = storage().insert_user(UserRow{.username = "bob", .password = "h", .role = "admin", .created_at = 2.0,
                                            .theme = R"({"dark":true})"});
    ASSERT_TRUE(id);
    EXPECT_EQ(storage().get_user_theme(*id).value(), R"({"dark":true})");
    // One token lives for an hour, one expired a second ago, and one has neither a name nor an
    // expiry.
    ASSERT_TRUE(storage().create_api_token("t-live", *id, "login", now_ts() + 3600));
    ASSERT_TRUE(storage().create_api_token("t-old", *id, "ci", now_ts() - 1));
    ASSERT_TRUE(storage().create_api_token("t-unnamed", *id, std::nullopt, std::nullopt));

    auto user = storage().get_user_by_api_token("t-live");
    ASSERT_TRUE(user && *user);
    // The lookup by token returns the user with theme "{}", even though a different theme was
    // stored for this user.
    EXPECT_EQ((*user)->user.theme, "{}");  // the stored theme is not read here
    EXPECT_EQ((*user)->user.role, "admin");
    EXPECT_GT((*user)->expires_at.value_or(0), now_ts());
    // An expired token resolves to no user rather than failing.
    EXPECT_EQ(storage().get_user_by_api_token("t-old").value(), std::nullopt);
    EXPECT_EQ(storage().list_api_tokens(*id)->size(), 3u);  // expired ones are listed

    // Clearing the expiry makes the expired token resolve again.
    ASSERT_TRUE(storage().update_api_token_expiry("t-old", std::nullopt));
    EXPECT_TRUE(storage().get_user_by_api_token("t-old").value().has_value());

    // After the user is deleted, its tokens no longer resolve, but they are still listed.
    ASSERT_TRUE(storage().delete_user(*id));
    EXPECT_EQ(storage().get_user_by_api_token("t-unnamed").value(), std::nullopt);
    EXPECT_EQ(storage().list_api_tokens(*id)->size(), 3u);  // tokens outlive their user
    // Only the token named "login" matches; the unnamed token is never matched by name.
    EXPECT_EQ(storage().delete_api_tokens_by_name("login").value(), 1u);
    EXPECT_EQ(storage().list_api_tokens(*id)->size(), 2u);  // the unnamed token stays
}

TEST_F(SqliteRecordsTest, MadeIdsHavePrefixAndHexAndIgnoreTheRecordsId) {
    // Each id is the kind's prefix followed by 1 to 16 lowercase hex digits; the row's own "mine"
    // is discarded, as the get_report check shows.
    const std::regex report(R"(report_[0-9a-f]{1,16})"), explore(R"(explore_[0-9a-f]{1,16})"),
        dash(R"(dash_[0-9a-f]{1,16})");
    auto r = storage().insert_report(ReportRow{.id = "mine", .project = "p", .title = "t", .body = "b"});
    auto e = storage().insert_explore(ExploreRow{.id = "mine", .owner_id = 1, .title = "t", .run_ids = "[]",
                                                 .chart_defs = "[]", .config = "{}"});
    auto d = storage().insert_run_dashboard(RunDashboardRow{.id = "mine", .run_id = "r1", .title = "t", .layout = "{}"});
    ASSERT_TRUE(r && e && d);
    EXPECT_TRUE(std::regex_match(*r, report)) << *r;
    EXPECT_TRUE(std::regex_match(*e, explore)) << *e;
    EXPECT_TRUE(std::regex_match(*d, dash)) << *d;
    EXPECT_EQ(storage().get_report("mine").value(), std::nullopt);
}

TEST_F(SqliteRecordsTest, UpdatesAndDeletesOfMissingRowsSucceedAndCreateNothing) {
    // Each call on an absent id succeeds, and the count below shows none of them inserted a row:
    // updates are not upserts.
    EXPECT_TRUE(storage().update_report("none", "t", "b"));
    EXPECT_TRUE(storage().update_explore("none", "t", "d", "[]", "[]", "{}"));
    EXPECT_TRUE(storage().update_run_dashboard("none", "t", "{}"));
    EXPECT_TRUE(storage().update_share_expiry("none", 1.0));
    EXPECT_TRUE(storage().delete_report("none"));
    EXPECT_TRUE(storage().delete_explore("none"));
    EXPECT_TRUE(storage().delete_run_dashboard("none"));
    EXPECT_TRUE(storage().delete_share("none"));
    RawDb raw(file_);
    EXPECT_EQ(raw.scalar("SELECT (SELECT COUNT(*) FROM reports) + (SELECT COUNT(*) FROM explores) + "
                         "(SELECT COUNT(*) FROM run_dashboards) + (SELECT COUNT(*) FROM shares)"),
              "0");
}

TEST_F(SqliteRecordsTest, ExploresFilterByOwnerWithZeroForEveryone) {
    // Owners 1, 2, 2, each with updated_at equal to its owner, so the owner-2 explores are the
    // most recently updated.
    for (std::int64_t owner : {1, 2, 2}) {
        ASSERT_TRUE(storage().insert_explore(ExploreRow{.owner_id = owner, .project = "p", .title = "t",
                                                        .run_ids = "[]", .chart_defs = "[]", .config = "{}",
                                                        .created_at = 1.0, .updated_at = static_cast<double>(owner)}));
    }
    // Owner 0 disables the owner filter.
    EXPECT_EQ(storage().list_explores(0, std::nullopt, std::nullopt, std::nullopt)->size(), 3u);
    EXPECT_EQ(storage().count_explores(2, "p").value(), 2);
    // With a page of one, the explore updated at 2.0 beats the one at 1.0: ordering is by
    // updated_at, descending.
    EXPECT_EQ(storage().list_explores(0, std::nullopt, 1, 0)->front().owner_id, 2);  // newest update first
    auto id = storage().list_explores(1, std::nullopt, std::nullopt, std::nullopt)->front().id.value();
    // Taking the time before the update proves that update_explore stamps updated_at with the
    // current time, while created_at stays 1.0.
    const double before = now_ts();
    ASSERT_TRUE(storage().update_explore(id, "new", "d", "[\"r1\"]", "[1]", "{\"x\":1}"));
    auto updated = storage().get_explore(id).value().value();
    EXPECT_EQ(updated.title, "new");
    EXPECT_EQ(updated.run_ids, "[\"r1\"]");
    EXPECT_EQ(updated.created_at, 1.0);
    EXPECT_GE(updated.updated_at, before);
}

TEST_F(SqliteRecordsTest, ReportsWithAnOwnerFilterSkipUnownedOnes) {
    ASSERT_TRUE(storage().insert_report(ReportRow{.owner_id = 5, .project = "p", .title = "a", .body = "b", .created_at = 1}));
    ASSERT_TRUE(storage().insert_report(ReportRow{.project = "p", .title = "c", .body = "d", .created_at = 2}));
    // Filtering by owner 5 returns only the owned report; the unowned one never matches an owner
    // filter.
    EXPECT_EQ(storage().list_reports(std::nullopt, 5, std::nullopt, std::nullopt)->size(), 1u);
    auto all = storage().list_reports("p", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_EQ(all->size(), 2u);
    // Newest first: "c" was created at 2 and "a" at 1.
    EXPECT_EQ(all->front().title, "c");
    EXPECT_EQ(all->front().owner_id, std::nullopt);
}

TEST_F(SqliteRecordsTest, DashboardsOfOneInstantComeInIdOrder) {
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
        // Every dashboard has the same created_at and updated_at of 7.0, so only the id can decide
        // their order.
        ids.push_back(storage()
                          .insert_run_dashboard(RunDashboardRow{.run_id = "r1", .title = "t", .layout = "{}",
                                                                .created_at = 7.0, .updated_at = 7.0})
                          .value());
    }
    // The ids are strings, so the expected order is lexicographic.
    std::sort(ids.begin(), ids.end());
    auto listed = storage().list_run_dashboards("r1");
    ASSERT_TRUE(listed);
    std::vector<std::string> got;
    for (const auto& d : *listed) got.push_back(*d.id);
    EXPECT_EQ(got, ids);
}

TEST_F(SqliteRecordsTest, SharesKeepTheirExpiryUntilDeletedWhenPast) {
    const double now = now_ts();
    // The "past" share expired ten seconds ago, yet it is still listed until delete_expired_shares
    // removes it.
    ASSERT_TRUE(storage().create_share("past", "run", "r1", now - 10));
    ASSERT_TRUE(storage().create_share("future", "report", "x", now + 3600));
    ASSERT_TRUE(storage().create_share("never", "explore", "y", std::nullopt));
    // Share tokens are unique: reusing "never" fails with a Database error, whatever the target.
    auto dup = storage().create_share("never", "run", "z", std::nullopt);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().kind(), StorageError::Kind::Database);
    EXPECT_EQ(storage().list_shares(std::nullopt, std::nullopt)->size(), 3u);
    EXPECT_EQ(storage().delete_expired_shares().value(), 1u);
    EXPECT_EQ(storage().get_share("past").value(), std::nullopt);
    EXPECT_EQ(storage().count_shares().value(), 2);
    // Clearing the expiry leaves a share that never expires, and get_share reports it with an
    // empty expiry.
    ASSERT_TRUE(storage().update_share_expiry("future", std::nullopt));
    EXPECT_EQ(storage().get_share("future").value(), (ShareTarget{"report", "x", std::nullopt}));
}

}  // namespace
}  // namespace vondrik::testing
