/*
 * Checks the JSON form of the domain records. Each record written with write_json must read back
 * equal through read_json, and writing it again must give the same bytes. This holds for a filled
 * record, a default one and a list of them. The written text has a fixed member order, null for
 * absent optionals and null for non-finite floats. Reading accepts both the object form and the
 * positional array form, and rejects bad input with exact messages, error kinds and line/column
 * positions. The nesting tests count the record's own object as one level.
 */
#include "core/domain/record_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>

namespace vondrik {
namespace {

// write_json appends to its output argument, so starting from an empty string makes the result
// exactly one record's text.
template <class R>
std::string text_of(const R& r) {
    std::string out;
    write_json(out, r);
    return out;
}

// Fills every optional so the round trip covers present values. The name holds quotes and a tag
// holds a newline so that escaping is exercised. The config keys are given out of order, and
// ExactForms expects them written sorted (layers, lr, neg, nested, and a before b).
RunMeta full_run() {
    RunMeta r;
    r.run_id = "run_1";
    r.project = "proj";
    r.group_name = "g";
    r.name = "first \"run\"";
    r.state = "running";
    r.config = JsonValue::parse(R"({"lr":0.001,"layers":[64,32],"nested":{"b":true,"a":null},"neg":-3})");
    r.env = JsonValue::object();
    r.git_commit = "abc123";
    r.sweep_id = "sweep";
    // Both timestamps have fractions that binary can represent exactly (.25, .5), so equality
    // after a round trip does not depend on float rounding.
    r.created_at = 1700000000.25;
    r.heartbeat_at = 1700000010.5;
    r.tags = std::vector<std::string>{"x", "y\n"};
    r.owner_id = 7;
    return r;
}

// One fully populated sample of every record.
auto samples() {
    // Positional initialization follows each record's declared field order, which is the order the
    // array form of read_json expects. bucket_limits includes 1e16, the point where the writer
    // switches to exponent form (see JsonWriter.FloatLayout).
    HistogramRow h{"run_1", 3, 12.5, "w", "layer/1", {-1.0, 0.0, 1e16}, {1, 2, 3}, -2.0, 5.0, 6, 4.5, 30.25};
    // The last member is left as std::nullopt, so a filled record with one absent optional is
    // covered too.
    SummaryRow s{"run_1", "loss", "", 0.5, 0.25, 4, 0.25, 2.0, std::nullopt};
    TableRow t{11, "run_1", 2, "preds", {"a", "b"}, JsonValue::parse(R"([[1,"x"],[2.5,null]])"), 2, 3.0};
    MediaRow m{12, "run_1", 2, "img", "image", "png", "", "media/run_1/img_2.png", 1024, 4.0};
    UserRow u{1, "alice", "ab12", "admin", 5.0, R"({"mode":"dark"})"};
    ApiToken a{"vdk_1_2", 1, "ci", 6.0, 7.0};
    ShareInfo sh{"ff00", "run", "run_1", 8.0, std::nullopt};
    ReportRow rep{"report_1", 1, "proj", "Title", "body\twith tab", 9.0};
    ExploreRow e{"explore_1", 1, "", "t", "", R"(["run_1"])", "[]", "{}", 10.0, 11.0};
    RunDashboardRow d{"dash_1", "run_1", "main", R"({"version":1,"widgets":[]})", 12.0, 13.0};
    // Returns a tuple because the records have different types; std::apply in
    // EveryRecordRoundTrips calls the checks once per type. The TextRow body mixes non-ASCII bytes
    // with a control byte to exercise string escaping.
    return std::make_tuple(full_run(), MetricRow{"run_1", 1, 1.5, "loss", "train", 0.1}, h, s,
                           TextRow{"run_1", 1, "notes", "caf\xc3\xa9 / \x01"},
                           FigureRow{"run_1", 1, "fig", "plotly", R"({"data":[]})"}, t, m, u, a, sh, rep, e,
                           d);
}

TEST(RecordJson, EveryRecordRoundTrips) {
    // The comma fold runs the immediately invoked lambda once per tuple element, in order. An
    // ASSERT inside returns only from that inner lambda, so a failing record skips its own
    // remaining checks while the fold moves on to the next record.
    std::apply(
        [](const auto&... record) {
            (
                [&] {
                    using R = std::remove_cvref_t<decltype(record)>;
                    const std::string text = text_of(record);
                    // Reads back as the record's own type R, deduced with remove_cvref_t because
                    // record is a const reference.
                    auto back = read_json<R>(text);
                    ASSERT_TRUE(back) << text << ": " << back.error().message;
                    EXPECT_EQ(*back, record) << text;
                    // Writing the read-back value must reproduce the same bytes, so the text form
                    // is canonical, not merely equivalent.
                    EXPECT_EQ(text_of(*back), text);
                    // A default record (optionals absent) round-trips too.
                    auto empty = read_json<R>(text_of(R{}));
                    // R{} leaves optionals absent and numbers zero, which the writer emits as null
                    // and 0 or 0.0. This checks that nulls come back as absent rather than failing
                    // as missing fields.
                    ASSERT_TRUE(empty) << text_of(R{}) << ": " << empty.error().message;
                    EXPECT_EQ(*empty, R{});
                    // So does a list of them.
                    std::string list;
                    // The default record sits between two full ones, so any field carried over
                    // from one element into the next would show up as a mismatch.
                    write_json_list(list, std::vector<R>{record, R{}, record});
                    auto rows = read_json_list<R>(list);
                    ASSERT_TRUE(rows) << rows.error().message;
                    EXPECT_EQ(*rows, (std::vector<R>{record, R{}, record}));
                }(),
                ...);
        },
        samples());
}

TEST(RecordJson, ExactForms) {
    // Absent optionals are written as null instead of being left out. Members appear in declared
    // order, ending with stamp, which is not set here and comes out as 0.
    EXPECT_EQ(text_of(RunMeta{.run_id = "r", .project = "p", .state = "running", .created_at = 1.0}),
              R"({"run_id":"r","project":"p","group_name":null,"name":null,"state":"running",)"
              R"("config":null,"env":null,"git_commit":null,"sweep_id":null,"created_at":1.0,)"
              R"("heartbeat_at":null,"tags":null,"owner_id":null,"stamp":0})");
    // Members inside config are written sorted at every level, so nested's b and a swap places.
    // created_at keeps its .25 fraction with no exponent.
    EXPECT_EQ(text_of(full_run()),
              R"({"run_id":"run_1","project":"proj","group_name":"g","name":"first \"run\"",)"
              R"("state":"running","config":{"layers":[64,32],"lr":0.001,"neg":-3,)"
              R"("nested":{"a":null,"b":true}},"env":{},"git_commit":"abc123","sweep_id":"sweep",)"
              R"("created_at":1700000000.25,"heartbeat_at":1700000010.5,"tags":["x","y\n"],"owner_id":7,"stamp":0})");
    // NaN and negative infinity both become null because JSON has no literal for them. This text
    // would not read back, since MemberTypeMessages shows null is rejected for f64 fields; that is
    // why samples() uses only finite values.
    EXPECT_EQ(text_of(MetricRow{"r", -2, std::nan(""), "k", "", -std::numeric_limits<double>::infinity()}),
              R"({"run_id":"r","step":-2,"wall_time":null,"key":"k","context":"","value":null})");
    // Non-finite values inside arrays also become null. Whole-number doubles keep .0, which keeps
    // them apart from integer fields such as step and num.
    EXPECT_EQ(text_of(HistogramRow{.bucket_limits = {1.0, std::nan("")}, .bucket_counts = {}}),
              R"({"run_id":"","step":0,"wall_time":0.0,"key":"","context":"","bucket_limits":[1.0,null],)"
              R"("bucket_counts":[],"min":0.0,"max":0.0,"num":0,"sum":0.0,"sum_squares":0.0})");
    // run_ids, chart_defs and config are strings that hold JSON text, so they are written as
    // escaped strings rather than embedded JSON. A missing id is written as null.
    EXPECT_EQ(text_of(ExploreRow{.run_ids = R"(["a"])", .chart_defs = "[]", .config = "{}"}),
              R"({"id":null,"owner_id":0,"project":"","title":"","description":"",)"
              R"("run_ids":"[\"a\"]","chart_defs":"[]","config":"{}","created_at":0.0,"updated_at":0.0})");
    // json_body takes either a list or a single record: an empty list yields [] and one record
    // yields a single compact object.
    EXPECT_EQ(json_body(std::vector<TextRow>{}), "[]");
    EXPECT_EQ(json_body(TextRow{"r", 1, "n", "b"}), R"({"run_id":"r","step":1,"name":"n","body":"b"})");
}

TEST(RecordJson, ReadingRules) {
    // Optional null reads as absent; an empty tags list stays a list.
    auto run = read_json<RunMeta>(R"({"run_id":"r","project":"p","state":"s","config":null,"env":{"b":1,"a":2,"a":3},)"
                                  R"("created_at":1,"name":null,"tags":[],"owner_id":null})");
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_FALSE(run->name);
    ASSERT_TRUE(run->tags);
    EXPECT_TRUE(run->tags->empty());
    // config is a JsonValue rather than an optional, so an explicit null is stored as a null value
    // and not as an absent field.
    EXPECT_TRUE(run->config.is_null());
    // created_at was given as the integer 1. A float field accepts an integer token, but the
    // reverse fails: 3.0 into step is an error.
    EXPECT_EQ(run->created_at, 1.0);
    // The duplicate "a" in env keeps its later value 3 and is written sorted. Duplicates inside a
    // free-form JsonValue are accepted, while a duplicated record member is an error (see
    // FailureMessages).
    EXPECT_EQ(text_of(*run),
              R"({"run_id":"r","project":"p","group_name":null,"name":null,"state":"s","config":null,)"
              R"("env":{"a":3,"b":1},"git_commit":null,"sweep_id":null,"created_at":1.0,)"
              R"("heartbeat_at":null,"tags":[],"owner_id":null,"stamp":0})");

    // Undeclared members are skipped, also ones differing only in case.
    auto text = read_json<TextRow>(R"({"x":{"deep":[1,{"a":"\u0041"}]},"run_id":"r","Step":"?","step":4,"name":"n","body":"b"})");
    ASSERT_TRUE(text) << text.error().message;
    // "Step" is skipped as unknown because member matching is case-sensitive, so its string value
    // causes no type error; only the lowercase step sets the field.
    EXPECT_EQ(text->step, 4);

    // A missing theme takes its default, from the object and from the short array form.
    auto user = read_json<UserRow>(R"({"id":1,"username":"u","password":"p","role":"r","created_at":2})");
    ASSERT_TRUE(user) << user.error().message;
    EXPECT_EQ(user->theme, "{}");
    // This array has five elements for six fields, and theme takes its default. Dropping one more
    // element fails with invalid length (see MemberTypeMessages).
    auto short_user = read_json<UserRow>(R"([1,"u","p","r",2])");
    ASSERT_TRUE(short_user) << short_user.error().message;
    EXPECT_EQ(*short_user, *user);

    // The array form holds every value in declared order, optionals included.
    auto metric = read_json<MetricRow>(R"( ["r", 3, 1, "k", "c", 2.5] )");
    ASSERT_TRUE(metric) << metric.error().message;
    // Whitespace around the array is allowed, and wall_time's integer 1 reads as 1.0.
    EXPECT_EQ(*metric, (MetricRow{"r", 3, 1.0, "k", "c", 2.5}));
    auto share = read_json<ShareInfo>(R"(["t","run","r",1,null])");
    ASSERT_TRUE(share) << share.error().message;
    // A null in the expires_at slot reads as absent; in the array form an optional's position must
    // still be filled.
    EXPECT_FALSE(share->expires_at);

    // Boundaries of integers and floats.
    auto big = read_json<TextRow>(R"({"run_id":"r","step":9223372036854775807,"name":"n","body":"b"})");
    ASSERT_TRUE(big);
    // The full int64 range reads exactly, including min, whose magnitude is one more than max. One
    // step beyond either end fails (see FailureMessages).
    EXPECT_EQ(big->step, std::numeric_limits<std::int64_t>::max());
    auto low = read_json<TextRow>(R"({"run_id":"r","step":-9223372036854775808,"name":"n","body":"b"})");
    ASSERT_TRUE(low);
    EXPECT_EQ(low->step, std::numeric_limits<std::int64_t>::min());
    auto tiny = read_json<MetricRow>(R"({"run_id":"r","step":1,"wall_time":1e-400,"key":"k","context":"","value":3})");
    ASSERT_TRUE(tiny) << tiny.error().message;
    // 1e-400 is smaller than the smallest denormal and becomes 0.0 rather than an error. 1e400
    // overflows and is rejected as number out of range.
    EXPECT_EQ(tiny->wall_time, 0.0);
    // value is a double, so the integer 3 read in is written back as 3.0.
    EXPECT_EQ(text_of(*tiny), R"({"run_id":"r","step":1,"wall_time":0.0,"key":"k","context":"","value":3.0})");
}

// Data marks JSON that parsed but does not fit TextRow; Syntax marks text that is not valid JSON.
// Columns are 1-based and point at the last character consumed. For example, in {"run_id":null the
// null ends at column 14, and empty input reports column 0.
TEST(RecordJson, FailureMessages) {
    struct Case { std::string in; const char* message; JsonErrorKind kind; };
    using K = JsonErrorKind;
    // Completes the object after step, so each case that uses it goes wrong only where intended.
    const std::string tail = R"(,"name":"n","body":"b"})";
    // 3e0 counts as a floating point number even though its value is whole. 9223372036854775808 is
    // reported as an integer, but -9223372036854775809 is reported as a rounded float. In the
    // duplicate case, the second "step" key ends at column 29, where the error points.
    const Case cases[] = {
        {"{}", "missing field `run_id` at line 1 column 2", K::Data},
        {"{\n  \"run_id\": \"r\"\n}", "missing field `step` at line 3 column 1", K::Data},
        {R"({"run_id":"r","Step":1,"name":"n","body":"b"})", "missing field `step` at line 1 column 45", K::Data},
        {R"({"run_id":"r","step":1,"step":1)" + tail, "duplicate field `step` at line 1 column 29", K::Data},
        {R"({"run_id":"r", "step" : 1, "step" :1})", "duplicate field `step` at line 1 column 34", K::Data},
        {R"({"run_id":"r","step":3.0)" + tail, "invalid type: floating point `3.0`, expected i64 at line 1 column 24", K::Data},
        {R"({"run_id":"r","step":3e0)" + tail, "invalid type: floating point `3.0`, expected i64 at line 1 column 24", K::Data},
        {R"({"run_id":"r","step":9223372036854775808)" + tail,
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 40", K::Data},
        {R"({"run_id":"r","step":-9223372036854775809)" + tail,
         "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 41", K::Data},
        {R"({"run_id":"r","step":1.5e-7)" + tail,
         "invalid type: floating point `0.00000015`, expected i64 at line 1 column 27", K::Data},
        {R"({"run_id":"r","step":null)" + tail, "invalid type: null, expected i64 at line 1 column 25", K::Data},
        {R"({"run_id":"r","step":"1")" + tail, "invalid type: string \"1\", expected i64 at line 1 column 24", K::Data},
        {R"({"run_id":"r","step":true)" + tail, "invalid type: boolean `true`, expected i64 at line 1 column 25", K::Data},
        {R"({"run_id":null})", "invalid type: null, expected a string at line 1 column 14", K::Data},
        {R"({"run_id":[1]})", "invalid type: sequence, expected a string at line 1 column 10", K::Data},
        {R"({"run_id":{}})", "invalid type: map, expected a string at line 1 column 10", K::Data},
        {R"({"run_id":-1})", "invalid type: integer `-1`, expected a string at line 1 column 12", K::Data},
        {R"({"run_id":"r","step":"a\"b\n"})", "invalid type: string \"a\\\"b\\n\", expected i64 at line 1 column 29", K::Data},
        {R"("abc")", "invalid type: string \"abc\", expected struct TextRow at line 1 column 5", K::Data},
        {"5", "invalid type: integer `5`, expected struct TextRow at line 1 column 1", K::Data},
        {"null", "invalid type: null, expected struct TextRow at line 1 column 4", K::Data},
        {R"(["r",1,"n"])", "invalid length 3, expected struct TextRow with 4 elements at line 1 column 11", K::Data},
        {R"([])", "invalid length 0, expected struct TextRow with 4 elements at line 1 column 2", K::Data},
        {R"(["r",1,"n","b","x"])", "trailing characters at line 1 column 16", K::Syntax},
        {R"(["r",1,"n","b",])", "trailing comma at line 1 column 16", K::Syntax},
        {R"(["r",1,"n",])", "trailing comma at line 1 column 12", K::Syntax},
        {R"({"run_id":"r","step":1)" + std::string(R"(,"name":"n","body":"b",})"), "trailing comma at line 1 column 46", K::Syntax},
        {R"({"run_id":"r","step":1)" + tail + " x", "trailing characters at line 1 column 47", K::Syntax},
        {"", "EOF while parsing a value at line 1 column 0", K::Syntax},
        {R"({"run_id":)", "EOF while parsing a value at line 1 column 10", K::Syntax},
        {R"({"run_id":"r")", "EOF while parsing an object at line 1 column 13", K::Syntax},
        {R"({"run_id" "r"})", "expected `:` at line 1 column 11", K::Syntax},
        {R"({"x":[1,,2]})", "expected value at line 1 column 9", K::Syntax},
        {R"({"x":[1,]})", "trailing comma at line 1 column 9", K::Syntax},
        {R"({"run_id":"r","step":1e400)" + tail, "number out of range at line 1 column 26", K::Syntax},
    };
    for (const auto& c : cases) {
        auto r = read_json<TextRow>(c.in);
        // An unexpectedly successful parse has no error to compare, so the loop stops at that
        // case.
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error().message, c.message) << c.in;
        EXPECT_EQ(r.error().kind, c.kind) << c.in;
    }
}

TEST(RecordJson, MemberTypeMessages) {
    struct Case { std::string message; const char* expected; };
    // Turns each result into its message, or into "ok", so an unexpected success still fails the
    // comparison with readable output.
    auto err = [](auto result) { return result ? std::string("ok") : result.error().message; };
    // theme may be missing but not null. An integer inside tags fails at the element, and the
    // misspelled nul fails in the lexer as expected ident, before any type check.
    const Case cases[] = {
        {err(read_json<UserRow>(R"({"id":1,"username":"u","password":"p","role":"r","created_at":1,"theme":null})")),
         "invalid type: null, expected a string at line 1 column 76"},
        {err(read_json<UserRow>(R"([1,"u","p","r"])")),
         "invalid length 4, expected struct UserRow with 6 elements at line 1 column 15"},
        {err(read_json<MetricRow>(R"({"run_id":"r","step":1,"wall_time":null})")),
         "invalid type: null, expected f64 at line 1 column 39"},
        {err(read_json<MetricRow>(R"({"run_id":"r","step":1,"wall_time":"1"})")),
         "invalid type: string \"1\", expected f64 at line 1 column 38"},
        {err(read_json<RunMeta>(R"({"tags":{}})")), "invalid type: map, expected a sequence at line 1 column 8"},
        {err(read_json<RunMeta>(R"({"tags":["a",1]})")), "invalid type: integer `1`, expected a string at line 1 column 14"},
        {err(read_json<RunMeta>(R"({"tags":["a",]})")), "trailing comma at line 1 column 14"},
        {err(read_json<RunMeta>(R"({"owner_id":"7"})")), "invalid type: string \"7\", expected i64 at line 1 column 15"},
        {err(read_json<RunMeta>(R"({"owner_id":nul})")), "expected ident at line 1 column 16"},
        {err(read_json<HistogramRow>(R"({"bucket_counts":[1,2.5]})")),
         "invalid type: floating point `2.5`, expected i64 at line 1 column 23"},
        {err(read_json<SummaryRow>(R"({"run_id":"r","key":"k","context":"c","last":null,"last":1})")),
         "duplicate field `last` at line 1 column 56"},
        {err(read_json<ExploreRow>(R"({"run_ids":["a"]})")), "invalid type: sequence, expected a string at line 1 column 11"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.message, c.expected);
}

// Yields depth nested empty arrays: depth opening brackets, then as many closing ones.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(RecordJson, NestingLimitCountsTheRecord) {
    auto with_config = [](const std::string& config, const char* extra = "") {
        return R"({"run_id":"r","project":"p","state":"s","env":{},"created_at":1,)" + std::string(extra) +
               R"("config":)" + config + "}";
    };
    // The record object plus 126 arrays is 127 levels and passes; one more array fails. The text
    // before config's value is 73 characters long, so the 127th bracket sits at column 200, where
    // the error is reported.
    EXPECT_TRUE(read_json<RunMeta>(with_config(nested_arrays(126))));
    auto deep = read_json<RunMeta>(with_config(nested_arrays(127)));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 200");
    // Skipped members count the same way.
    const std::string skipped = R"("unknown":)" + nested_arrays(127) + ",";
    // The inserted "unknown": member starts after the same 64-character prefix and ends at column
    // 74, so its 127th bracket is at column 201. Skipping a member still counts its depth.
    auto deep_skipped = read_json<RunMeta>(with_config("null", skipped.c_str()));
    ASSERT_FALSE(deep_skipped);
    EXPECT_EQ(deep_skipped.error().message, "recursion limit exceeded at line 1 column 201");
    const std::string skipped_ok = R"("unknown":)" + nested_arrays(126) + ",";
    EXPECT_TRUE(read_json<RunMeta>(with_config("null", skipped_ok.c_str())));

    // In a list the array is the first level.
    auto table = [](const std::string& data) {
        return R"([{"id":1,"run_id":"r","step":1,"name":"t","columns":[],"row_count":0,"created_at":1,"data":)" +
               data + "}]";
    };
    EXPECT_TRUE(read_json_list<TableRow>(table(nested_arrays(125))));
    // The list array and the row object take two levels, so data can hold one level fewer than
    // config in a lone record.
    EXPECT_FALSE(read_json_list<TableRow>(table(nested_arrays(126))));

    // Producers check before storing: a value that passes the check reads back inside a record.
    RunMeta run{.run_id = "r", .project = "p", .state = "s"};
    run.config = JsonValue::array();
    // One array plus 125 wraps gives 126 levels. The two json_depth_within calls show that this is
    // exactly kJsonRecordValueMaxDepth, and it still fits inside the record's object when read
    // back.
    for (int i = 1; i < 126; ++i) run.config = JsonValue::array({run.config});
    ASSERT_TRUE(json_depth_within(run.config, kJsonRecordValueMaxDepth));
    EXPECT_TRUE(read_json<RunMeta>(text_of(run)));
    run.config = JsonValue::array({run.config});
    EXPECT_FALSE(json_depth_within(run.config, kJsonRecordValueMaxDepth));
    EXPECT_FALSE(read_json<RunMeta>(text_of(run)));
}

// One bad element fails the whole list. Object and array forms may be mixed, and error columns
// count from the start of the full list text.
TEST(RecordJson, ListsAreAllOrNothing) {
    struct Case { const char* in; const char* message; };
    const Case cases[] = {
        {R"([{"run_id":"r","step":1,"name":"n","body":"b"},["r",2,"n","b"],{"run_id":"r","name":"n","body":"b"}])",
         "missing field `step` at line 1 column 99"},
        {R"({})", "invalid type: map, expected a sequence at line 1 column 0"},
        {R"(null)", "invalid type: null, expected a sequence at line 1 column 4"},
        {R"([{"run_id":"r","step":1,"name":"n","body":"b"},])", "trailing comma at line 1 column 48"},
        {R"([["r",1,"n","b"]] [])", "trailing characters at line 1 column 19"},
        {R"([["r",1,"n","b"])", "EOF while parsing a list at line 1 column 16"},
    };
    for (const auto& c : cases) {
        auto r = read_json_list<TextRow>(c.in);
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error().message, c.message) << c.in;
    }
    // Whitespace inside and around an empty list is accepted and yields an empty vector.
    auto empty = read_json_list<TextRow>(" [ ] ");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace vondrik
