/*
 * Tests read_json_value, which parses text into a dynamic JSON value, together with
 * json_value_text and write_json_float, which write values back. Round trips show how whitespace,
 * duplicate keys, number kinds, escapes and float edge cases come out. Further cases pin the exact
 * Syntax message and position for malformed input. A randomised test requires floats to survive a
 * round trip bit for bit, and a last test fixes the nesting limit.
 */
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

namespace vondrik {
namespace {

// Returns the written value or "ERR " plus the message, so each case compares one string.
std::string roundtrip(std::string_view text) {
    auto v = read_json_value(text);
    if (!v) return "ERR " + v.error().message;
    return json_value_text(*v);
}

TEST(JsonValueReader, ReadsAndWritesBack) {
    struct Case { const char* in; const char* out; };
    // The writer drops whitespace and sorts keys, and a repeated key keeps its last value. Floats
    // always show a fraction or exponent, so 1E2 becomes 100.0 and -0 becomes -0.0. Integers past
    // the u64 or i64 range fall back to floats, and underflow keeps its sign. Escapes decode to
    // UTF-8, so the surrogate pair becomes four bytes.
    const Case cases[] = {
        {R"( {"b" : [1, -2, 3.5, "x", true, false, null], "a": {}} )",
         R"({"a":{},"b":[1,-2,3.5,"x",true,false,null]})"},
        {R"({"a":1,"a":{"z":2},"a":3})", R"({"a":3})"},
        {"3", "3"},
        {"3.0", "3.0"},
        {"1E2", "100.0"},
        {"1e+2", "100.0"},
        {"-0", "-0.0"},
        {"-0.0", "-0.0"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e19"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-9223372036854775809", "-9.223372036854776e18"},
        {"1e-400", "0.0"},
        {"-1e-400", "-0.0"},
        {"5e-324", "5e-324"},
        {"0e999999999999", "0.0"},
        {"0.1", "0.1"},
        {R"("a\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00")", "\"a\\\"\\\\/\\b\\f\\n\\r\\tA\xc3\xa9\xf0\x9f\x98\x80\""},
        {"\"caf\xc3\xa9\"", "\"caf\xc3\xa9\""},
        {"\"\"", "\"\""},
        {"[]", "[]"},
        {"{}", "{}"},
        {" \t\r\n null \n", "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(roundtrip(c.in), c.out) << c.in;
}

TEST(JsonValueReader, KeepsNumberKinds) {
    // Non-negative integers come back unsigned, negative ones signed, and 1.0 stays a float.
    auto v = read_json_value(R"([1, -1, 1.0, 18446744073709551615])");
    ASSERT_TRUE(v);
    EXPECT_TRUE((*v)[0].is_number_unsigned());
    EXPECT_TRUE((*v)[1].is_number_integer() && !(*v)[1].is_number_unsigned());
    EXPECT_TRUE((*v)[2].is_number_float());
    EXPECT_EQ((*v)[3].get<std::uint64_t>(), UINT64_MAX);
}

TEST(JsonValueReader, SyntaxMessagesWithPosition) {
    struct Case { std::string in; const char* message; };
    // Columns count from 1 and mark where parsing stopped, while EOF cases give the input length,
    // so empty input is column 0. A lone trailing surrogate still gets the leading-surrogate
    // message.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1,\n]", "trailing comma at line 2 column 1"},
        {"[,1]", "expected value at line 1 column 2"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"a\\u12g4\"", "invalid escape at line 1 column 7"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"tab\there\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5"},
        {std::string("\"a\0\"", 4), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"ab\xff" "c\"", "invalid unicode code point at line 1 column 6"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1ex", "invalid number at line 1 column 3"},
        {"-a", "invalid number at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {"+1", "expected value at line 1 column 1"},
        {"nulx", "expected ident at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"[]]", "trailing characters at line 1 column 3"},
        {"\"a\"\n\n  x", "trailing characters at line 3 column 3"},
        {"\xff", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto v = read_json_value(c.in);
        ASSERT_FALSE(v) << c.in;
        EXPECT_EQ(v.error().message, c.message) << c.in;
        EXPECT_EQ(v.error().kind, JsonErrorKind::Syntax) << c.in;
    }
}

TEST(JsonValueReader, ErrorCarriesLineAndColumn) {
    auto v = read_json_value("{\n  \"a\": [1,\n  ]\n}");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().line, 3u);
    EXPECT_EQ(v.error().column, 3u);
}

// Floats must read back bit for bit, whichever path the reader takes.
TEST(JsonValueReader, FloatsRoundTripExactly) {
    // A fixed seed makes any failing text repeat on every run.
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<int> digits(1, 17);
    std::uniform_int_distribution<int> exps(-30, 30);
    for (int i = 0; i < 20000; ++i) {
        // Random bit patterns through the writer.
        std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        // JSON has no text for NaN or infinity, so only finite values are written.
        if (!std::isfinite(d)) continue;
        std::string text;
        write_json_float(text, d);
        auto v = read_json_value(text);
        ASSERT_TRUE(v && v->is_number_float()) << text;
        const double back = v->get<double>();
        // Bytes are compared rather than values, so a -0.0 that came back as 0.0 would fail.
        ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << text;

        // Short decimal texts agree with a correctly rounding parser.
        std::string dec = std::to_string(rng() % 100000000000000000ULL);
        // The digits get a point after the first and a random exponent, so 12345 cut to 3 digits
        // becomes 1.23e-7; a single digit gets no point.
        dec.resize(std::min(dec.size(), static_cast<std::size_t>(digits(rng))));
        if (dec.size() > 1 && dec[0] == '0') dec[0] = '1';
        dec.insert(dec.size() > 1 ? 1 : 0, dec.size() > 1 ? "." : "");
        dec += "e" + std::to_string(exps(rng));
        double expected = 0.0;
        std::from_chars(dec.data(), dec.data() + dec.size(), expected);
        auto parsed = read_json_value(dec);
        ASSERT_TRUE(parsed) << dec;
        ASSERT_EQ(parsed->get<double>(), expected) << dec;
    }
}

// Each object level gets key "k" and the innermost value defaults to 1, so nested(2,'{','}') is
// {"k":{"k":1}} and nested(2,'[',']') is [[]].
std::string nested(std::size_t depth, char open, char close, std::string_view inner = "") {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) {
        s.push_back(open);
        if (open == '{') s += "\"k\":";
    }
    if (open == '{') s += inner.empty() ? "1" : inner;
    else s += inner;
    s.append(depth, close);
    return s;
}

TEST(JsonValueReader, NestingLimit) {
    // 127 levels pass and 128 fail at column 128, the opening bracket that crosses the limit.
    EXPECT_TRUE(read_json_value(nested(127, '[', ']')));
    EXPECT_TRUE(read_json_value(nested(127, '{', '}')));
    auto deep = read_json_value(nested(128, '[', ']'));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(deep.error().kind, JsonErrorKind::Syntax);
    // A hostile document far deeper than the limit fails without exhausting the stack.
    EXPECT_FALSE(read_json_value(std::string(1'000'000, '[')));
    // What we read we can check and write back.
    auto ok = read_json_value(nested(127, '[', ']'));
    // json_depth_within checks a value that has already been read against the same kJsonMaxDepth.
    EXPECT_TRUE(json_depth_within(*ok, kJsonMaxDepth));
    EXPECT_EQ(json_value_text(*ok), nested(127, '[', ']'));
}

}  // namespace
}  // namespace vondrik
