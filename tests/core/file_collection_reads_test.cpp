// The file store's collection files read a record at a time: every listing, count, size and
// lookup answers what a read of the whole file answered, a damaged file fails as that read
// failed, and a page holds its records, not the file.

#include "tests/core/allocation_tally.hpp"
#include "tests/core/file_store_fixture.hpp"

#include "core/storage/file/paging.hpp"
#include "core/util/clock.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace vondrik::testing {
namespace {

using FileCollectionReads = FileStoreTest;
using file_store::kPageSize;

// Each generated collection file holds this many records; probe_ids and the user ids in
// check_users derive from it, so the middle record is 150 and the last is 299.
constexpr int kRecords = 300;

// Mostly short texts; every 61st record longer than the piece a walk reads at a time.
std::string filler_text(int i) { return std::string(i % 61 == 5 ? 150'000 : static_cast<std::size_t>(i * 37 % 900), 'a' + i % 26); }

// Today's reading, to compare with: the whole file parsed into records.
template <JsonRecordType R>
std::vector<R> read_whole(const std::string& bytes) {
    // The reference reading parses the whole file at once. A parse failure is flagged here, and
    // the empty list lets the comparisons go on. The streamed message is only evaluated when the
    // expectation fails, so error() is never called on a success.
    auto records = read_json_list<R>(bytes);
    EXPECT_TRUE(records) << records.error().message;
    return records.value_or(std::vector<R>{});
}

// Serializes the records with write_json_list into the compact form the store writes. The spaced
// variant in the first test is derived from these bytes.
template <JsonRecordType R>
std::string stored_list(const std::vector<R>& records) {
    std::string out;
    write_json_list(out, records);
    return out;
}

// Builds the expected page from the whole list. It keeps the matching records in file order, then
// applies file_store::page. Whatever that function does with negative, zero or out-of-range limits
// and offsets is therefore what every listing is held to.
template <typename R, typename Match>
std::vector<R> whole_page(const std::vector<R>& all, Match match, std::optional<std::int64_t> limit,
                          std::optional<std::int64_t> offset) {
    std::vector<R> kept;
    std::ranges::copy_if(all, std::back_inserter(kept), match);
    return file_store::page(std::move(kept), limit, offset);
}

// Returns the first match in file order, or nullopt. A lookup is expected to answer with that same
// first record.
template <typename R>
std::optional<R> whole_find(const std::vector<R>& all, auto match) {
    auto it = std::ranges::find_if(all, match);
    if (it == all.end()) return std::nullopt;
    return *it;
}

using PageAsk = std::tuple<std::optional<std::int64_t>, std::optional<std::int64_t>>;  // limit, offset
// Each pair is a limit and an offset. They cover: no paging; a short limit; offset 290 near the
// end of 300 records; a limit beyond the count; offset 400 past every list; a negative limit; a
// negative offset; and zero with zero. Filtered lists are shorter than 300, so offset 290 also
// falls past their end.
const PageAsk kPageAsks[] = {{std::nullopt, std::nullopt}, {10, std::nullopt}, {7, 290}, {1000, 3}, {5, 400}, {-1, std::nullopt},
                       {std::nullopt, -1},           {0, 0}};

// The byte measure a size_* call is expected to report: the lengths of the text fields only, with
// an absent id counting 0. Numeric fields such as owner_id and created_at add nothing.
std::uint64_t text_bytes(const ReportRow& r) { return r.id.value_or("").size() + r.project.size() + r.title.size() + r.body.size(); }
std::uint64_t text_bytes(const ExploreRow& e) {
    return e.id.value_or("").size() + e.project.size() + e.title.size() + e.description.size() + e.run_ids.size() +
           e.chart_defs.size() + e.config.size();
}

// The expected answer of size_reports and size_explores for a page: the number of records and the
// sum of their text bytes.
template <typename R>
RecordsSize page_text_size(const std::vector<R>& page) {
    RecordsSize size;
    for (const auto& r : page) ++size.records, size.bytes += text_bytes(r);
    return size;
}

// Ids of the first, a middle and the last record, and one that is not there.
std::vector<std::string> probe_ids(const std::string& prefix) {
    // With kRecords 300 and prefix "report_", this gives "report_0", "report_150", "report_299"
    // and "report_missing".
    return {prefix + "0", prefix + std::to_string(kRecords / 2), prefix + std::to_string(kRecords - 1), prefix + "missing"};
}

// Checks count, listing and size for four filter combinations (any or "p1" project, any or owner
// 2) across all eight page asks, then checks every probe lookup. A record whose owner_id is null
// never equals owner 2.
void check_reports(const FileStorage& s, const std::string& bytes) {
    const auto all = read_whole<ReportRow>(bytes);
    for (const auto& project : {std::optional<std::string>(), std::optional<std::string>("p1")}) {
        for (const auto& owner : {std::optional<std::int64_t>(), std::optional<std::int64_t>(2)}) {
            const auto match = [&](const ReportRow& r) { return (!project || r.project == *project) && (!owner || r.owner_id == owner); };
            EXPECT_EQ(s.count_reports(project, owner).value(), std::ranges::count_if(all, match));
            for (const auto& [limit, offset] : kPageAsks) {
                // A missing limit is expected to mean kPageSize, so an unlimited ask is compared
                // against a default-sized page rather than the whole list.
                const auto expected = whole_page(all, match, limit.value_or(kPageSize), offset);
                EXPECT_EQ(s.list_reports(project, owner, limit, offset).value(), expected);
                EXPECT_EQ(s.size_reports(project, owner, limit, offset).value(), page_text_size(expected));
            }
        }
    }
    for (const auto& id : probe_ids("report_")) {
        EXPECT_EQ(s.get_report(id).value(), whole_find(all, [&](const ReportRow& r) { return r.id == id; })) << id;
    }
}

// Owner 0 means "no owner filter" in both the store call and the match lambda. explore_file gives
// a third of the records owner_id 0, yet a filter of 0 still matches every owner.
void check_explores(const FileStorage& s, const std::string& bytes) {
    const auto all = read_whole<ExploreRow>(bytes);
    for (const std::int64_t owner : {0, 1}) {
        for (const auto& project : {std::optional<std::string>(), std::optional<std::string>("p0")}) {
            const auto match = [&](const ExploreRow& e) { return (owner == 0 || e.owner_id == owner) && (!project || e.project == *project); };
            EXPECT_EQ(s.count_explores(owner, project).value(), std::ranges::count_if(all, match));
            for (const auto& [limit, offset] : kPageAsks) {
                const auto expected = whole_page(all, match, limit.value_or(kPageSize), offset);
                EXPECT_EQ(s.list_explores(owner, project, limit, offset).value(), expected);
                EXPECT_EQ(s.size_explores(owner, project, limit, offset).value(), page_text_size(expected));
            }
        }
    }
    for (const auto& id : probe_ids("explore_")) {
        EXPECT_EQ(s.get_explore(id).value(), whole_find(all, [&](const ExploreRow& e) { return e.id == id; })) << id;
    }
}

// list_run_dashboards and size_run_dashboards take no limit or offset, so the expected list passes
// neither to page. Run "none" matches no record and must give an empty list and a zero size.
void check_dashboards(const FileStorage& s, const std::string& bytes) {
    const auto all = read_whole<RunDashboardRow>(bytes);
    for (const std::string run : {"r0", "r3", "none"}) {
        auto expected = whole_page(all, [&](const RunDashboardRow& d) { return d.run_id == run; }, std::nullopt, std::nullopt);
        RecordsSize size;
        // A dashboard's size counts its id, run_id, title and layout bytes.
        for (const auto& d : expected) ++size.records, size.bytes += d.id.value_or("").size() + d.run_id.size() + d.title.size() + d.layout.size();
        EXPECT_EQ(s.size_run_dashboards(run).value(), size);
        // Stored in creation order, so the listing's sort keeps it.
        EXPECT_EQ(s.list_run_dashboards(run).value(), expected);
    }
    for (const auto& id : probe_ids("dash_")) {
        EXPECT_EQ(s.get_run_dashboard(id).value(), whole_find(all, [&](const RunDashboardRow& d) { return d.id == id; })) << id;
    }
}

// Shares are unfiltered, so the count is the file's length. A lookup is compared only on whether
// it finds a share and on that share's resource_id.
void check_shares(const FileStorage& s, const std::string& bytes) {
    const auto all = read_whole<ShareInfo>(bytes);
    EXPECT_EQ(s.count_shares().value(), static_cast<std::int64_t>(all.size()));
    for (const auto& [limit, offset] : kPageAsks) {
        EXPECT_EQ(s.list_shares(limit, offset).value(), file_store::page(all, limit.value_or(kPageSize), offset));
    }
    for (const auto& token : probe_ids("share")) {
        const auto share = whole_find(all, [&](const ShareInfo& i) { return i.token == token; });
        const auto got = s.get_share(token).value();
        ASSERT_EQ(got.has_value(), share.has_value()) << token;
        if (share) {
            EXPECT_EQ(got->resource_id, share->resource_id);
        }
    }
}

// user_file gives ids 1 to 300. The probes are therefore the first id, the middle id (150), the
// last id (300) and one past every record (307).
void check_users(const FileStorage& s, const std::string& bytes) {
    const auto all = read_whole<UserRow>(bytes);
    EXPECT_EQ(s.count_users().value(), static_cast<std::int64_t>(all.size()));
    for (const auto& [limit, offset] : kPageAsks) {
        EXPECT_EQ(s.list_users(limit, offset).value(), file_store::page(all, limit.value_or(kPageSize), offset));
    }
    // Id 300 is the last record.
    for (const std::int64_t id : {1, kRecords / 2, kRecords, kRecords + 7}) {
        EXPECT_EQ(s.get_user_by_id(id).value(), whole_find(all, [&](const UserRow& u) { return u.id == id; })) << id;
    }
    for (const auto& name : probe_ids("user")) {
        EXPECT_EQ(s.get_user_by_username(name).value(), whole_find(all, [&](const UserRow& u) { return u.username == name; }))
            << name;
    }
}

// Tokens name the users of a users file of the same length.
void check_tokens(const FileStorage& s, const std::string& bytes) {
    // Tokens belong to users 1 to 3. User 999 has none and must list empty with a zero size.
    const auto all = read_whole<ApiToken>(bytes);
    for (const std::int64_t user : {1, 2, 999}) {
        const auto expected = whole_page(all, [&](const ApiToken& t) { return t.user_id == user; }, std::nullopt, std::nullopt);
        EXPECT_EQ(s.list_api_tokens(user).value(), expected);
        RecordsSize size;
        for (const auto& t : expected) ++size.records, size.bytes += t.token.size() + t.name.value_or("").size();
        EXPECT_EQ(s.size_api_tokens(user).value(), size);
    }
    // The clock is read once, before the lookups. A token whose expires_at is not after this
    // moment is expected to be passed over, as if absent.
    const double now = now_ts();
    for (const auto& token : probe_ids("token")) {
        // Worked example: token299 has index 299, and 299 % 10 == 9, so its expires_at is 1.0.
        // That is long past, so the expected result is nullopt even though the token is stored.
        // token0 and token150 never expire.
        const auto found = whole_find(all, [&](const ApiToken& t) { return t.token == token && (!t.expires_at || now < *t.expires_at); });
        const auto user = s.get_user_by_api_token(token).value();
        ASSERT_EQ(user.has_value(), found.has_value()) << token;
        if (found) {
            // The lookup yields the token's user and its expiry. The user must be the token's
            // user_id, resolved from the users file planted at the start of each test.
            EXPECT_EQ(user->user.id, found->user_id);
            EXPECT_EQ(user->expires_at, found->expires_at);
        }
    }
}

// Report titles carry an escaped quote, so every record contains a JSON escape. owner_id is null
// for every fourth record and i % 3 otherwise. Projects alternate between p0 and p1. Bodies at
// indexes 5, 66, 127, 188 and 249 are the 150,000-byte fillers.
std::string report_file() {
    std::vector<ReportRow> rows;
    for (int i = 0; i < kRecords; ++i) {
        rows.push_back(ReportRow{.id = "report_" + std::to_string(i),
                                 .owner_id = i % 4 == 0 ? std::nullopt : std::optional<std::int64_t>(i % 3),
                                 .project = "p" + std::to_string(i % 2),
                                 .title = "t\"" + std::to_string(i),
                                 .body = filler_text(i),
                                 .created_at = static_cast<double>(i)});
    }
    return stored_list(rows);
}

// Each explore's config holds its own index. run_ids, chart_defs and config are JSON text stored
// inside string fields.
std::string explore_file() {
    std::vector<ExploreRow> rows;
    for (int i = 0; i < kRecords; ++i) {
        rows.push_back(ExploreRow{.id = "explore_" + std::to_string(i), .owner_id = i % 3, .project = "p" + std::to_string(i % 2),
                                  .title = "t", .description = filler_text(i), .run_ids = "[\"r\"]", .chart_defs = "[]",
                                  .config = "{\"n\":" + std::to_string(i) + "}", .created_at = 1.0, .updated_at = 2.0});
    }
    return stored_list(rows);
}

// Dashboards are spread over runs r0 to r4 by i % 5, so r0 and r3 each own 60 of them.
std::string dashboard_file() {
    std::vector<RunDashboardRow> rows;
    for (int i = 0; i < kRecords; ++i) {
        rows.push_back(RunDashboardRow{.id = "dash_" + std::to_string(i), .run_id = "r" + std::to_string(i % 5),
                                       .title = "d", .layout = filler_text(i), .created_at = static_cast<double>(i), .updated_at = static_cast<double>(i)});
    }
    return stored_list(rows);
}

// Every seventh share expires an hour after the file is generated; the rest never expire. The
// fields go in order: token, resource kind, resource_id (the filler), created_at and expiry.
std::string share_file() {
    std::vector<ShareInfo> rows;
    for (int i = 0; i < kRecords; ++i) {
        rows.push_back(ShareInfo{"share" + std::to_string(i), "report", filler_text(i), 1.0,
                                 i % 7 == 0 ? std::optional<double>(now_ts() + 3600.0) : std::nullopt});
    }
    return stored_list(rows);
}

// Users at the long-filler indexes carry a theme object holding the 150,000-byte filler, so the
// users file also spans many read pieces.
std::string user_file() {
    std::vector<UserRow> rows;
    for (int i = 0; i < kRecords; ++i) {
        rows.push_back(UserRow{.id = i + 1, .username = "user" + std::to_string(i), .password = "h", .role = "user",
                               .created_at = 1.0, .theme = i % 61 == 5 ? "{\"x\":\"" + filler_text(i) + "\"}" : default_theme_json()});
    }
    return stored_list(rows);
}

// Some tokens expired, so a lookup passes over a token's expired twin... of another name.
std::string token_file() {
    // user_id cycles through 1 to 3. Odd indexes have a name. Indexes ending in 9 expire at 1.0,
    // already past.
    std::vector<ApiToken> rows;
    for (int i = 0; i < kRecords; ++i) {
        rows.push_back(ApiToken{"token" + std::to_string(i), i % 3 + 1, i % 2 ? std::optional<std::string>(filler_text(i)) : std::nullopt,
                                1.0, i % 10 == 9 ? std::optional<double>(1.0) : std::nullopt});
    }
    return stored_list(rows);
}

// One row per collection file: its name, a generator for its bytes, the full comparison, and the
// three hooks that the damage test uses.
struct CollectionKind {
    std::string file;
    std::function<std::string()> bytes;
    std::function<void(const FileStorage&, const std::string&)> check;
    // A listing or lookup that reads the whole file, and one that finds the first record.
    std::function<std::optional<StorageError>(const FileStorage&)> whole_read;
    // Yields whether the first record ("…_0") was found; a failed read stays a failure.
    std::function<StorageResult<bool>(const FileStorage&)> first_lookup;
    // The reference error that a whole parse of the given bytes produces, or nullopt when those
    // bytes parse.
    std::function<std::optional<StorageError>(const std::string&)> whole_failure;
};

// Parses the entire byte string with file_store::parse_list. It keeps only the error, or nullopt
// when the parse succeeds.
template <JsonRecordType R>
std::optional<StorageError> parse_failure(const std::string& bytes) {
    auto records = file_store::parse_list<R>(bytes);
    if (records) return std::nullopt;
    return records.error();
}

// Drops the value and keeps the error, so whole_read hooks with different result types fit one
// signature.
template <typename T>
std::optional<StorageError> failure_of(const StorageResult<T>& result) {
    if (result) return std::nullopt;
    return result.error();
}

const std::vector<CollectionKind>& collection_kinds() {
    // Built once, on the first call. The damage test requires each whole_read to fail wherever the
    // damage lies, even trailing bytes. A one-record page, a one-record size and the unfiltered
    // count are therefore all expected to read through to the end of the file.
    static const std::vector<CollectionKind> table = {
        {"_reports.json", report_file, check_reports,
         [](const FileStorage& s) { return failure_of(s.list_reports(std::nullopt, std::nullopt, 1, std::nullopt)); },
         [](const FileStorage& s) -> StorageResult<bool> {
             // A failed lookup passes its error on. A successful one becomes true when the record
             // exists and false otherwise.
             auto r = s.get_report("report_0");
             if (!r) return storage_failure(r.error());
             return r->has_value();
         },
         parse_failure<ReportRow>},
        {"_explores.json", explore_file, check_explores,
         [](const FileStorage& s) { return failure_of(s.size_explores(0, std::nullopt, 1, std::nullopt)); },
         [](const FileStorage& s) -> StorageResult<bool> {
             auto r = s.get_explore("explore_0");
             if (!r) return storage_failure(r.error());
             return r->has_value();
         },
         parse_failure<ExploreRow>},
        {"_run_dashboards.json", dashboard_file, check_dashboards,
         [](const FileStorage& s) { return failure_of(s.list_run_dashboards("r0")); },
         [](const FileStorage& s) -> StorageResult<bool> {
             auto r = s.get_run_dashboard("dash_0");
             if (!r) return storage_failure(r.error());
             return r->has_value();
         },
         parse_failure<RunDashboardRow>},
        {"_shares.json", share_file, check_shares, [](const FileStorage& s) { return failure_of(s.count_shares()); },
         [](const FileStorage& s) -> StorageResult<bool> {
             auto r = s.get_share("share0");
             if (!r) return storage_failure(r.error());
             return r->has_value();
         },
         parse_failure<ShareInfo>},
        {"_users.json", user_file, check_users, [](const FileStorage& s) { return failure_of(s.list_users(1, std::nullopt)); },
         [](const FileStorage& s) -> StorageResult<bool> {
             // The users kind looks up its first record by username.
             auto r = s.get_user_by_username("user0");
             if (!r) return storage_failure(r.error());
             return r->has_value();
         },
         parse_failure<UserRow>},
        {"_api_tokens.json", token_file, check_tokens,
         [](const FileStorage& s) { return failure_of(s.size_api_tokens(1)); },
         [](const FileStorage& s) -> StorageResult<bool> {
             auto r = s.get_user_by_api_token("token0");
             if (!r) return storage_failure(r.error());
             return r->has_value();
         },
         parse_failure<ApiToken>},
    };
    return table;
}

TEST_F(FileCollectionReads, ListingsAndLookupsAnswerAsAWholeReadOfTheFile) {
    plant("_users.json", user_file());  // the users the tokens name
    // The users file planted above is overwritten and restored when the users kind comes round.
    // Kinds after it, such as tokens, still find their users.
    for (const auto& kind : collection_kinds()) {
        SCOPED_TRACE(kind.file);
        const std::string bytes = kind.bytes();
        // The file must span more than eight read pieces, so each read walks many pieces and
        // crosses record boundaries between them.
        ASSERT_GT(bytes.size(), 8 * file_store::kListPiece);
        plant(kind.file, bytes);
        kind.check(storage(), bytes);
        // As an older writer may have left it: spaces and line breaks between the records.
        std::string spaced = "\n [ ";
        // Drops the compact list's leading '[' and trailing ']', then reopens it with a newline
        // and a space. For example, "[{a},{b}]" becomes "\n [ {a},{b}".
        for (const char c : bytes.substr(1, bytes.size() - 2)) spaced += c;
        std::string loose;
        // After each '}' that is directly followed by ',', a CR LF and a tab are inserted. For
        // example, "{a},{b}" becomes "{a}\r\n\t,{b}", putting whitespace before each separating
        // comma.
        for (std::size_t i = 0; i < spaced.size(); ++i) {
            loose += spaced[i];
            if (spaced[i] == '}' && i + 1 < spaced.size() && spaced[i + 1] == ',') loose += "\r\n\t";
        }
        // Closes the list with a space, a bracket and a newline, so whitespace also surrounds the
        // outer brackets.
        loose += " ]\n";
        plant(kind.file, loose);
        kind.check(storage(), loose);
        // The file's bytes are what they were: reads never write.
        EXPECT_EQ(read(kind.file), loose);
        // Restores the compact bytes. This matters most for the users file, which later kinds
        // depend on.
        plant(kind.file, bytes);
    }
}

// A damaged file fails every read that reaches the damage as a whole read of it failed; a
// lookup stops at its match, so one that is found before the damage still answers.
TEST_F(FileCollectionReads, ADamagedFileFailsAsAWholeReadOfItFailed) {
    // Token lookups resolve their user from this file, so it must be present and undamaged
    // throughout.
    plant("_users.json", user_file());
    for (const auto& kind : collection_kinds()) {
        SCOPED_TRACE(kind.file);
        const std::string bytes = kind.bytes();
        // Finds a record boundary at or after the file's midpoint; middle indexes the ',' just
        // after that record's '}'. Cutting there keeps complete records in front, so every
        // insertion lands between two records.
        const std::size_t middle = bytes.find("},{", bytes.size() / 2) + 1;
        const std::vector<std::string> damages = {
            bytes.substr(0, bytes.size() - 1),                        // cut short
            bytes.substr(0, middle) + ",}" + bytes.substr(middle),    // a syntax fault halfway
            bytes.substr(0, middle) + ",{}" + bytes.substr(middle),   // a record missing members
            bytes + "x",                                              // trailing bytes
            bytes.substr(0, middle) + "]",                            // a list that ends early: well-formed
        };
        for (const auto& damaged : damages) {
            plant(kind.file, damaged);
            // When the reference parse succeeds, as for the early-ending list, the store's whole
            // read must succeed too, and nothing more is checked for that damage.
            const auto expected = kind.whole_failure(damaged);
            const auto got = kind.whole_read(storage());
            ASSERT_EQ(got.has_value(), expected.has_value());
            if (!expected) continue;
            // A failure must be a Json error whose displayed text equals the one the whole parse
            // gives.
            EXPECT_EQ(got->kind(), StorageError::Kind::Json);
            EXPECT_EQ(got->display(), expected->display());
            // Every damage lies at the middle or the end, after record 0. The lookup of the first
            // record stops at its match and must still succeed.
            const auto first = kind.first_lookup(storage());
            ASSERT_TRUE(first) << first.error().display();
            EXPECT_TRUE(*first);
        }
        // Damaged before the first record: the lookup reaches it too.
        const std::string head_damaged = "[x" + bytes.substr(1);
        plant(kind.file, head_damaged);
        const auto first = kind.first_lookup(storage());
        // With the damage at byte 1, the first lookup reaches it before any record. It must fail
        // with the same text as the whole parse.
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().display(), kind.whole_failure(head_damaged)->display());
        // Restores the undamaged file for the next kind.
        plant(kind.file, bytes);
    }
    // Lookups that find nothing or find past the damage read up to it and fail.
    const std::string bytes = report_file();
    const std::size_t middle = bytes.find("},{", bytes.size() / 2) + 1;
    // Inserts ",}" after the middle record, a syntax fault that lies after report_0 and before
    // report_299.
    const std::string damaged = bytes.substr(0, middle) + ",}" + bytes.substr(middle);
    plant("_reports.json", damaged);
    const auto expected = parse_failure<ReportRow>(damaged)->display();
    // "report_missing" must read the whole file without a match, and report_299 lies past the
    // damage. Both are expected to stop with the whole parse's error.
    for (const std::string id : {"report_missing", "report_299"}) {
        const auto got = storage().get_report(id);
        ASSERT_FALSE(got) << id;
        EXPECT_EQ(got.error().display(), expected);
    }
    // A count reads every record, so it reaches the damage as well.
    const auto counted = storage().count_reports(std::nullopt, std::nullopt);
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error().display(), expected);
}

// A page of one record out of a file of large records holds that record and a piece of the file
// at a time, not the file; a lookup of the last record, and a count, hold one record.
TEST_F(FileCollectionReads, APageHoldsItsRecordsNotTheFile) {
    // 512 KiB per body. Forty records make the file just over 20 MiB.
    constexpr std::size_t kBody = 512 << 10;
    std::vector<ReportRow> rows;
    for (int i = 0; i < 40; ++i) {
        rows.push_back(ReportRow{.id = "report_" + std::to_string(i), .owner_id = 1, .project = "p", .title = "t",
                                 .body = std::string(kBody, 'a' + i % 26), .created_at = static_cast<double>(i)});
    }
    const std::string bytes = stored_list(rows);
    // Only the serialized bytes are kept; the records and their bodies are released before
    // anything is measured.
    rows.clear();
    rows.shrink_to_fit();
    plant("_reports.json", bytes);

    // A tally that spans the call supplies the peak that is compared against the bounds below.
    const auto measure = [](auto&& read) {
        AllocationTally tally;
        read();
        return static_cast<std::size_t>(tally.peak());
    };
    // Results are declared outside the measured calls and assigned inside them, so the returned
    // page's own allocation falls within the measurement.
    StorageResult<std::vector<ReportRow>> page = std::vector<ReportRow>{};
    // Every record has owner 1. Limit 1 at offset 20 must yield exactly report_20.
    const std::size_t listing = measure([&] { page = storage().list_reports(std::nullopt, 1, 1, 20); });
    ASSERT_TRUE(page) << page.error().display();
    ASSERT_EQ(page->size(), 1u);
    EXPECT_EQ(page->front().id, "report_20");
    StorageResult<std::optional<ReportRow>> last = std::nullopt;
    // The last record forces the lookup to walk past 39 large records, holding only one at a time.
    const std::size_t lookup = measure([&] { last = storage().get_report("report_39"); });
    ASSERT_TRUE(last && *last);
    StorageResult<RecordsSize> size = RecordsSize{};
    // Same page as the listing, but only its count and text bytes are returned.
    const std::size_t sizing = measure([&] { size = storage().size_reports(std::nullopt, 1, 1, 20); });
    ASSERT_TRUE(size);
    EXPECT_EQ(size->records, 1u);
    StorageResult<std::int64_t> count = 0;
    const std::size_t counting = measure([&] { count = storage().count_reports(std::nullopt, std::nullopt); });
    EXPECT_EQ(count.value_or(0), 40);

    // The file is 20 MiB. What is held is the page's record, the record being read, and the
    // buffer it is read into (twice a record at most) with the one it grows from.
    ASSERT_GT(bytes.size(), 40 * kBody);
    for (const std::size_t peak : {listing, lookup, sizing, counting}) {
        // Every peak must stay below 4 MiB, a fifth of the file. The lower bound of one body shows
        // that the read's allocations were actually counted.
        EXPECT_LT(peak, 8 * kBody);
        EXPECT_GT(peak, kBody);  // the tally did see the reading thread
    }
}

}  // namespace
}  // namespace vondrik::testing
