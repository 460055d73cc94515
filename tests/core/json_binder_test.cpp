/*
 * Checks how read_json and write_json bind JSON text to plain structs described by JsonRecord
 * specialisations, where each record lists its members in order with json_field and may give a
 * default function. A record reads either as an object keyed by field name or as an array holding
 * its members in that order. Each failure carries a message with line and column and a kind,
 * either Syntax or Data.
 */
#include "core/json/json_binder.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vondrik {
namespace {

// Shapes that request records use: nested records, lists of them, unsigned and boolean
// members, optional values of every kind and a member with a default.
struct Point {
    double x = 0.0;
    std::optional<double> y;
    bool operator==(const Point&) const = default;
};

// Default for Query::limit, bound through json_field's second argument; the tests expect 100
// whenever "limit" is not given.
inline std::uint32_t default_limit() { return 100; }

struct Query {
    bool flag = false;
    std::uint32_t count = 0;
    std::uint64_t big = 0;
    std::optional<std::string> label;
    std::optional<std::int64_t> after;
    std::optional<JsonValue> extra;
    Point origin;
    std::vector<Point> points;
    std::optional<std::vector<Point>> more;
    std::uint32_t limit = 0;
    bool operator==(const Query&) const = default;
};

}  // namespace

// Field order fixes both the key order write_json emits and the element order of the array form,
// so [4,null] reads as x 4 with no y.
template <>
struct JsonRecord<Point> {
    static constexpr std::string_view name = "Point";
    static constexpr auto fields = std::to_array({
        json_field<&Point::x>("x"),
        json_field<&Point::y>("y"),
    });
};

// Ten fields, so Query's array form expects 10 elements; only limit has a default.
template <>
struct JsonRecord<Query> {
    static constexpr std::string_view name = "Query";
    static constexpr auto fields = std::to_array({
        json_field<&Query::flag>("flag"),
        json_field<&Query::count>("count"),
        json_field<&Query::big>("big"),
        json_field<&Query::label>("label"),
        json_field<&Query::after>("after"),
        json_field<&Query::extra>("extra"),
        json_field<&Query::origin>("origin"),
        json_field<&Query::points>("points"),
        json_field<&Query::more>("more"),
        json_field<&Query::limit, &default_limit>("limit"),
    });
};

namespace {

// The members a Query object must carry, since none is optional or defaulted. The text is 86
// characters, so "{" + kRequired + "," ends at column 88, where the EOF case below fails. count
// and big hold the largest u32 and u64 values.
const std::string kRequired = R"("flag":true,"count":4294967295,"big":18446744073709551615,"origin":{"x":1},"points":[])";

TEST(JsonBinder, ReadsEveryMemberKind) {
    // Members arrive out of record order, and "more" mixes the object and array forms of Point.
    auto q = read_json<Query>("{" + kRequired +
                              R"(,"label":"l","after":-5,"extra":{"k":[1]},"more":[{"x":2,"y":3},[4,null]],"limit":7})");
    ASSERT_TRUE(q) << q.error().message;
    EXPECT_TRUE(q->flag);
    EXPECT_EQ(q->count, UINT32_MAX);
    EXPECT_EQ(q->big, UINT64_MAX);
    EXPECT_EQ(q->label, "l");
    EXPECT_EQ(q->after, -5);
    ASSERT_TRUE(q->extra);
    EXPECT_EQ(json_value_text(*q->extra), R"({"k":[1]})");
    EXPECT_EQ(q->origin, (Point{1.0, std::nullopt}));
    ASSERT_TRUE(q->more);
    EXPECT_EQ(*q->more, (std::vector<Point>{{2.0, 3.0}, {4.0, std::nullopt}}));
    EXPECT_EQ(q->limit, 7u);

    std::string out;
    write_json(out, *q);
    // Output follows record order, writes empty optionals as null and writes double x as 1.0.
    EXPECT_EQ(out, R"({"flag":true,"count":4294967295,"big":18446744073709551615,"label":"l","after":-5,)"
                   R"("extra":{"k":[1]},"origin":{"x":1.0,"y":null},"points":[],)"
                   R"("more":[{"x":2.0,"y":3.0},{"x":4.0,"y":null}],"limit":7})");
    EXPECT_EQ(read_json<Query>(out).value(), *q);
}

TEST(JsonBinder, AbsentAndNullOptionals) {
    // Explicit nulls and missing keys both leave optionals empty; the missing limit takes its
    // default.
    auto q = read_json<Query>("{" + kRequired + R"(,"extra":null,"label":null})");
    ASSERT_TRUE(q) << q.error().message;
    EXPECT_FALSE(q->extra);  // null means absent for an optional JSON value
    EXPECT_FALSE(q->label);
    EXPECT_FALSE(q->after);
    EXPECT_FALSE(q->more);
    EXPECT_EQ(q->limit, 100u);
}

TEST(JsonBinder, MessagesAndKinds) {
    struct Case { std::string in; const char* message; JsonErrorKind kind; };
    using K = JsonErrorKind;
    // A wrong type or an out-of-range number is a Data error, and text that is not JSON is a
    // Syntax error. A missing field is reported at the closing brace:
    // {"flag":true,"count":1,"big":1} is 31 characters, hence column 31. The duplicate origin ends
    // at column 96: 1 brace, 86 characters, a comma and the 8-character key.
    const Case cases[] = {
        {R"({"flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 9", K::Data},
        {R"({"flag":nope})", "expected ident at line 1 column 10", K::Syntax},
        {R"({"flag":true,"count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 23", K::Data},
        {R"({"flag":true,"count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 31", K::Data},
        {R"({"flag":true,"count":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 24", K::Data},
        {R"({"flag":true,"count":1,"big":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 31", K::Data},
        {R"({"flag":true,"count":1,"big":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 32", K::Data},
        {R"({"flag":true,"count":1,"big":1})", "missing field `origin` at line 1 column 31", K::Data},
        {"{" + kRequired + R"(,"origin":{}})", "duplicate field `origin` at line 1 column 96", K::Data},
        {R"({"origin":{"y":1}})", "missing field `x` at line 1 column 17", K::Data},
        {R"({"origin":5})", "invalid type: integer `5`, expected struct Point at line 1 column 11", K::Data},
        {R"({"points":[{"x":1},[]]})", "invalid length 0, expected struct Point with 2 elements at line 1 column 21", K::Data},
        {R"({"points":[[1]]})", "invalid length 1, expected struct Point with 2 elements at line 1 column 14", K::Data},
        {R"({"points":[[1,2,3]]})", "trailing characters at line 1 column 17", K::Syntax},
        {"{" + kRequired + ",", "EOF while parsing a value at line 1 column 88", K::Syntax},
    };
    for (const auto& c : cases) {
        auto q = read_json<Query>(c.in);
        ASSERT_FALSE(q) << c.in;
        EXPECT_EQ(q.error().message, c.message) << c.in;
        EXPECT_EQ(q.error().kind, c.kind) << c.in;
    }
}

TEST(JsonBinder, ArrayFormMayOmitDefaultsOnly) {
    // The ninth element, null, fills "more", and the omitted limit becomes 100. Dropping that null
    // leaves 8 elements and fails, so only defaulted trailing members may be left out.
    auto q = read_json<Query>(R"([false,1,2,null,null,null,[0,null],[],null])");
    ASSERT_TRUE(q) << q.error().message;
    EXPECT_EQ(q->limit, 100u);
    auto short_q = read_json<Query>(R"([false,1,2,null,null,null,[0,null],[]])");
    ASSERT_FALSE(short_q);
    EXPECT_EQ(short_q.error().message, "invalid length 8, expected struct Query with 10 elements at line 1 column 38");
}

// Request bodies: extra values in a record's array form are well-formed JSON that does not fit
// (422), counted in the message; what is not JSON past the record stays a syntax failure (400).
TEST(JsonBinder, RequestArrayFormWithExtraValues) {
    struct Case { std::string in; const char* message; JsonErrorKind kind; };
    using K = JsonErrorKind;
    const Case cases[] = {
        {R"({"origin":[1,2,3]})", "invalid length 3, expected struct Point with 2 elements at line 1 column 17",
         K::Data},
        {R"({"origin":[1,null,{"a":[1]},"x"]})",
         "invalid length 4, expected struct Point with 2 elements at line 1 column 32", K::Data},
        {R"([true,1,2,null,null,null,[0,null],[],null,5,6])",
         "invalid length 11, expected struct Query with 10 elements at line 1 column 46", K::Data},
        {R"({"origin":[1,2,]})", "trailing comma at line 1 column 16", K::Syntax},
        {R"({"origin":[1,2,3)", "EOF while parsing a list at line 1 column 16", K::Syntax},
        {R"({"origin":[1,2,x]})", "expected value at line 1 column 16", K::Syntax},
    };
    for (const auto& c : cases) {
        // With ExtraElements::Unfit, surplus array elements are parsed through and counted as a
        // Data error, while malformed text inside the array stays Syntax.
        auto q = read_json<Query>(c.in, JsonReader::ExtraElements::Unfit);
        ASSERT_FALSE(q) << c.in;
        EXPECT_EQ(q.error().message, c.message) << c.in;
        EXPECT_EQ(q.error().kind, c.kind) << c.in;
    }
    // Stored records read as before.
    auto stored = read_json<Query>(R"({"origin":[1,2,3]})");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message, "trailing characters at line 1 column 16");
    // An exact array form is unaffected.
    EXPECT_TRUE(read_json<Point>("[1,2]", JsonReader::ExtraElements::Unfit));
}

}  // namespace
}  // namespace vondrik
