// The file store's layout on disk: file names, the id counter, collection files, the JSON form
// and the file protocol's failures.

#include "core/storage/file/file_names.hpp"
#include "tests/core/file_store_fixture.hpp"

#include <array>
#include <functional>

#include <sys/stat.h>

namespace vondrik::testing {
namespace {

namespace fs = std::filesystem;
using file_store::parse_key_context;
using file_store::sanitize;

// Slash, backslash, colon, star, question mark, angle brackets, pipe and double quote each become
// '_'. '@', '.', spaces and the bytes of non-ASCII letters stay; in "é/ü" only the slash changes.
TEST(FileNames, SanitizeReplacesOnlyTheCharactersFileNamesCannotCarry) {
    const std::array<std::pair<std::string_view, std::string_view>, 5> cases{{
        {"a/b\\c:d*e?f<g>h|i", "a_b_c_d_e_f_g_h_i"},
        {"say \"hi\"", "say _hi_"},
        {"loss@train", "loss@train"},
        {"x.y z", "x.y z"},
        {"é/ü", "é_ü"},
    }};
    for (const auto& [in, out] : cases) EXPECT_EQ(sanitize(in), out) << in;
}

TEST(FileNames, KeyAndContextSplitAtTheLastAt) {
    using Split = std::pair<std::string, std::string>;
    const std::array<std::pair<std::string_view, Split>, 6> cases{{
        {"loss@train.json", {"loss", "train"}},
        {"loss@.json", {"loss", ""}},
        {"loss.json", {"loss", ""}},
        {"a@b@c.json", {"a@b", "c"}},
        {"@.json", {"", ""}},
        {"loss@train", {"loss", "train"}},
    }};
    for (const auto& [in, out] : cases) EXPECT_EQ(parse_key_context(in), out) << in;
}

TEST(FileNames, OnlyPlainComponentsNameProjectsAndRuns) {
    // Empty, ".", "..", names with a slash, and names with an embedded NUL are all rejected. The
    // NUL case is a three-byte view built with an explicit length, so the NUL is not cut off.
    for (std::string_view bad : std::initializer_list<std::string_view>{"", ".", "..", "a/b", "/abs", std::string_view("a\0b", 3)}) {
        EXPECT_FALSE(file_store::plain_component(bad)) << bad;
    }
    // 256 bytes is refused while 255 is accepted. Spaces, dots and '@' are allowed.
    EXPECT_FALSE(file_store::plain_component(std::string(256, 'x')));
    EXPECT_TRUE(file_store::plain_component(std::string(255, 'x')));
    EXPECT_TRUE(file_store::plain_component("run 1.5@x"));
}

using FileLayout = FileStoreTest;

// The first id handed out is 1, and the counter file then holds the bare number "1". After
// planting "41", the next insert gets 42, which also names the table's file t_42.json.
TEST_F(FileLayout, CounterStartsAtOneAndContinuesFromTheStoredValue) {
    auto first = storage().insert_user(UserRow{.username = "a", .password = "h", .role = "r", .created_at = 1.0});
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(*first, 1);
    EXPECT_EQ(read("_seq.json"), "1");

    plant("_seq.json", "41");
    add_run("r1");
    auto table = storage().insert_table(TableRow{.run_id = "r1", .name = "t", .data = JsonValue::array()});
    ASSERT_TRUE(table);
    EXPECT_EQ(*table, 42);
    EXPECT_EQ(read("_seq.json"), "42");
    EXPECT_TRUE(exists("p/r1/tables/t_42.json"));
}

// Both an unparsable and an empty counter make the insert fail as Json, and the counter file keeps
// its damaged bytes unchanged.
TEST_F(FileLayout, DamagedCounterFailsAsJsonAndStaysAsItWas) {
    add_run("r1");
    for (const std::string damaged : {"abc", ""}) {
        plant("_seq.json", damaged);
        auto id = storage().insert_media(MediaRow{.run_id = "r1", .name = "m"});
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error().kind(), StorageError::Kind::Json) << id.error().display();
        EXPECT_EQ(read("_seq.json"), damaged);
    }
}

// 9223372036854775807 is the largest int64. Adding one would overflow, so the insert is refused as
// InvalidOperation and the counter stays as it was.
TEST_F(FileLayout, CounterAtItsMaximumIsRefusedAndUserIdsStayAboveStoredOnes) {
    add_run("r1");
    plant("_seq.json", "9223372036854775807");
    auto refused = storage().insert_table(TableRow{.run_id = "r1", .name = "t", .data = JsonValue::array()});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), StorageError::Kind::InvalidOperation);
    EXPECT_EQ(read("_seq.json"), "9223372036854775807");

    // A counter that went back (restored, deleted) never hands out a stored user's id again.
    plant("_users.json", R"([{"id":7,"username":"a","password":"h","role":"r","created_at":1.0,"theme":"{}"}])");
    plant("_seq.json", "2");
    auto id = storage().insert_user(UserRow{.username = "b", .password = "h", .role = "r"});
    ASSERT_TRUE(id) << id.error().display();
    // Worked example: the stored user has id 7 and the counter says 2. The new user gets 8, one
    // above the highest stored id, rather than 3.
    EXPECT_EQ(*id, 8);
}

// Both a missing file and "[]" read as an empty collection. An empty file is not valid JSON, so it
// fails as Json instead.
TEST_F(FileLayout, CollectionFilesReadEmptyWhenMissingOrEmptyArrays) {
    EXPECT_TRUE(storage().list_reports(std::nullopt, std::nullopt, std::nullopt, std::nullopt)->empty());
    plant("_reports.json", "[]");
    EXPECT_TRUE(storage().list_reports(std::nullopt, std::nullopt, std::nullopt, std::nullopt)->empty());
    plant("_reports.json", "");
    auto damaged = storage().list_reports(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().kind(), StorageError::Kind::Json);
    // A change never overwrites a collection it could not read.
    EXPECT_FALSE(storage().insert_report(ReportRow{.project = "p", .title = "t"}));
    EXPECT_EQ(read("_reports.json"), "");
}

// After the expiry update, the rewrite drops the padding spaces and the unknown "extra" key. It
// writes the members compactly in declared order, with the new expiry 2.0.
TEST_F(FileLayout, RecordsAreWrittenCompactInDeclaredOrderAndUnknownKeysDropOnRewrite) {
    plant("_api_tokens.json",
          R"([ {"token":"t1","user_id":1,"name":null,"created_at":1.5,"expires_at":null,"extra":[1,2]} ])");
    ASSERT_TRUE(storage().update_api_token_expiry("t1", 2.0));
    EXPECT_EQ(read("_api_tokens.json"),
              R"([{"token":"t1","user_id":1,"name":null,"created_at":1.5,"expires_at":2.0}])");

    add_run("r1");
    // The run's stamp varies, so the expected run.json is built around it. It must differ from the
    // unstamped value.
    const std::int64_t stamp = storage().get_run("r1").value()->stamp;
    EXPECT_NE(stamp, unstamped_run());
    EXPECT_EQ(read("p/r1/run.json"),
              R"({"run_id":"r1","project":"p","group_name":null,"name":null,"state":"running","config":{},)"
              R"("env":{},"git_commit":null,"sweep_id":null,"created_at":1.0,"heartbeat_at":null,"tags":null,)"
              R"("owner_id":null,"stamp":)" + std::to_string(stamp) + "}");
}

TEST_F(FileLayout, SecretCollectionsAreReadableByTheOwnerAlone) {
    ASSERT_TRUE(storage().insert_user(UserRow{.username = "a", .password = "h", .role = "r"}));
    ASSERT_TRUE(storage().create_api_token("tok", 1, std::nullopt, std::nullopt));
    ASSERT_TRUE(storage().create_share("s", "run", "r1", std::nullopt));
    ASSERT_TRUE(storage().insert_report(ReportRow{.project = "p", .title = "t"}));
    // Stats the file under the store root and keeps only its permission bits.
    const auto mode = [&](const char* name) {
        struct stat info {};
        EXPECT_EQ(::stat((root_ / name).c_str(), &info), 0) << name;
        return info.st_mode & 0777;
    };
    // The users, tokens and shares files must be owner read-write only. Reports must not be
    // restricted that way.
    EXPECT_EQ(mode("_users.json"), 0600u);
    EXPECT_EQ(mode("_api_tokens.json"), 0600u);
    EXPECT_EQ(mode("_shares.json"), 0600u);
    EXPECT_NE(mode("_reports.json"), 0600u);
}

// Each link points at the other, so resolving the users file fails. The listing must fail as Io,
// and a failed insert must leave the link in place rather than write a file over it.
TEST_F(FileLayout, MetadataFailureOtherThanAbsenceIsIoAndOverwritesNothing) {
    // A symbolic link loop fails with ELOOP: not "no such file", so not an empty collection.
    fs::create_symlink(root_ / "_users.json", root_ / "_users.json.loop");
    fs::create_symlink(root_ / "_users.json.loop", root_ / "_users.json");
    auto listed = storage().list_users(std::nullopt, std::nullopt);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), StorageError::Kind::Io);
    EXPECT_FALSE(storage().insert_user(UserRow{.username = "a", .password = "h", .role = "r"}));
    EXPECT_TRUE(fs::is_symlink(root_ / "_users.json"));

    // The same loop on the counter makes an id-taking insert fail as Io, and the counter link
    // stays as it was.
    fs::create_symlink(root_ / "_seq.json.loop", root_ / "_seq.json");
    fs::create_symlink(root_ / "_seq.json", root_ / "_seq.json.loop");
    add_run("r1");
    auto id = storage().insert_table(TableRow{.run_id = "r1", .name = "t", .data = JsonValue::array()});
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind(), StorageError::Kind::Io);
    EXPECT_TRUE(fs::is_symlink(root_ / "_seq.json"));
}

// Garbage ".tmp" files sit next to where the metric, text and media records live. Every query must
// ignore them and report nothing.
TEST_F(FileLayout, LeftoverTemporaryFilesAreNeverReadAsData) {
    add_run("r1");
    plant("p/r1/metrics/loss@.json.tmp", "[garbage");
    plant("p/r1/texts/note.json.tmp", "[garbage");
    plant("p/r1/media/m_1.json.tmp", "{garbage");
    EXPECT_TRUE(storage().query_metrics(MetricQuery{.run_id = "r1"})->empty());
    EXPECT_EQ(storage().get_max_step("r1").value(), std::nullopt);
    EXPECT_TRUE(storage().query_texts("r1", "", std::nullopt)->empty());
    EXPECT_TRUE(storage().query_media("r1", std::nullopt)->empty());

    // The next write of the same target replaces both.
    const std::array rows{MetricRow{"r1", 1, 1.0, "loss", "", 0.5}};
    ASSERT_TRUE(storage().insert_metrics(rows));
    // The leftover has the name of this metric's temporary file, loss@.json.tmp, and it is gone
    // once the write has finished.
    EXPECT_FALSE(exists("p/r1/metrics/loss@.json.tmp"));
    EXPECT_EQ(storage().query_metrics(MetricQuery{.run_id = "r1"})->size(), 1u);
}

// Every name that becomes a file name (with ".json", and ".tmp" while it is written) must fit
// the file system's 255 bytes: the longest that fits is stored, one byte more is refused as
// InvalidOperation naming it, never an Io failure or a file elsewhere.
TEST_F(FileLayout, NamesTooLongForAFileNameAreRefusedAndTheLongestThatFitsIsStored) {
    // Each longest length is 255 minus the suffix shown above its case. For example: "@.json.tmp"
    // is 10 bytes, giving 245; "loss@" plus ".json.tmp" is 14, giving 241; "_", 19 id digits and
    // ".json.tmp" is 29, giving 226. Projects and run ids name directories, so they may use all
    // 255 bytes.
    add_run("r1");
    using Write = std::function<StorageResult<void>(const std::string&)>;
    struct Case {
        std::string what;
        std::size_t longest;  // bytes of the longest name that is stored
        Write write;
    };
    // insert_table returns an id. drop discards it but keeps any failure, so the table case fits
    // the void Write signature.
    auto drop = [](auto result) -> StorageResult<void> {
        if (!result) return storage_failure(result.error());
        return {};
    };
    const std::vector<Case> cases = {
        // <key>@.json.tmp
        {"metric key", 245, [&](const std::string& n) { return storage().insert_metrics(std::array{MetricRow{"r1", 1, 1.0, n, "", 1.0}}); }},
        // <key>@<context>.json.tmp
        {"metric context", 241, [&](const std::string& n) { return storage().insert_metrics(std::array{MetricRow{"r1", 1, 1.0, "loss", n, 1.0}}); }},
        {"histogram key", 245, [&](const std::string& n) { return storage().insert_histograms(std::array{HistogramRow{.run_id = "r1", .key = n}}); }},
        {"summary key", 245, [&](const std::string& n) { return storage().upsert_summary(std::array{SummaryRow{.run_id = "r1", .key = n, .last = 1.0}}); }},
        // <name>.json.tmp
        {"text name", 246, [&](const std::string& n) { return storage().insert_texts(std::array{TextRow{"r1", 1, n, "b"}}); }},
        // <name>@12.json.tmp
        {"figure name", 243, [&](const std::string& n) { return storage().insert_figure(FigureRow{"r1", 12, n, "plotly", "{}"}); }},
        // <name>_<id>.json.tmp, for the longest id
        {"table name", 226, [&](const std::string& n) { return drop(storage().insert_table(TableRow{.run_id = "r1", .name = n, .data = JsonValue::array()})); }},
        {"project", 255, [&](const std::string& n) { return storage().upsert_run(file_run("run-" + std::to_string(n.size()), n)); }},
        {"run_id", 255, [&](const std::string& n) { return storage().upsert_run(file_run(n, "p")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The fitting name uses 'n' and the refused one 'x', so the refused name is a different
        // name rather than one already stored. Each project case also gets its own run id, from
        // the name's length.
        auto fits = c.write(std::string(c.longest, 'n'));
        EXPECT_TRUE(fits) << fits.error().display();
        auto refused = c.write(std::string(c.longest + 1, 'x'));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), StorageError::Kind::InvalidOperation) << refused.error().display();
        // The refusal message must contain "too long for a file name".
        EXPECT_NE(refused.error().display().find("too long for a file name"), std::string::npos)
            << refused.error().display();
    }
}

// A media name has no limit of the file store's own, as on SQLite: the upload's limit on the file
// it names is the one rule. A name too long for its record's file name is cut there, at the start
// of a character, and kept whole in the record.
TEST_F(FileLayout, MediaNamesOfAnyLengthAreStoredWhole) {
    add_run("r1");
    std::string accented;
    // 150 two-byte é characters make a 300-byte name whose cut could land inside a character.
    for (int i = 0; i < 150; ++i) accented += "\xc3\xa9";
    const std::string names[] = {std::string(226, 'n'), std::string(227, 'n'), std::string(300, 'x'), accented};
    // Each name must be stored and read back byte for byte, whatever its length.
    for (const auto& name : names) {
        auto id = storage().insert_media(MediaRow{.run_id = "r1", .name = name, .kind = "image", .ext = "png"});
        ASSERT_TRUE(id) << id.error().display();
        auto found = storage().get_media_by_id(*id);
        ASSERT_TRUE(found && *found) << name.size();
        EXPECT_EQ((*found)->name, name);
    }
    EXPECT_EQ(storage().query_media("r1", std::string("image"))->size(), 4u);
    // Every media record file leaves four bytes for ".tmp" within 255. The part before the last
    // '_' is the name as it was cut for the file name.
    for (const auto& file : std::filesystem::directory_iterator(root_ / "p" / "r1" / "media")) {
        const std::string file_name = file.path().filename().string();
        EXPECT_LE(file_name.size() + 4, 255u) << file_name;  // room for ".tmp" while written
        const std::string kept = file_name.substr(0, file_name.rfind('_'));
        // For the accented name, the kept part must have an even length and be a prefix of the
        // full name, so the cut falls at the start of a character.
        if (kept[0] == '\xc3') {
            EXPECT_TRUE(kept.size() % 2 == 0 && accented.starts_with(kept)) << kept.size();
        }
    }
}

TEST(FileStoreOpen, RootThatIsARegularFileFailsWithIo) {
    const auto dir = fresh_temp_dir();
    std::ofstream(dir / "taken") << "x";
    // A root that is a regular file, or a path beneath one, must fail as Io.
    for (const auto& root : {dir / "taken", dir / "taken" / "data"}) {
        auto opened = new_file_storage(root);
        ASSERT_FALSE(opened) << root;
        EXPECT_EQ(opened.error().kind(), StorageError::Kind::Io);
    }
    // A root whose parent directories do not exist yet opens, and the whole path is created.
    auto nested = new_file_storage(dir / "a" / "b");
    EXPECT_TRUE(nested);
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vondrik::testing
