/*
 * Pins the writer's exact output: float layout chosen by magnitude, string escaping that replaces
 * invalid UTF-8, integer extremes, and compact JsonValue text with sorted keys. It also checks
 * json_depth_within, including a 100000-level tree that the writer handles without recursion.
 */
#include "core/json/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vondrik {
namespace {

// The write_json_* functions append, so each helper starts from an empty string to return exactly
// one value's text.
std::string float_text(double v) {
    std::string out;
    write_json_float(out, v);
    return out;
}

std::string string_text(std::string_view s) {
    std::string out;
    write_json_string(out, s);
    return out;
}

TEST(JsonWriter, FloatLayout) {
    struct Case { double value; const char* text; };
    // Values from 1e-5 up to just below 1e16 use plain decimal, with .0 on whole numbers. 1e-6 and
    // below, and 1e16 and above, use an exponent without a plus sign or padding. The digits are
    // the shortest that identify the double, as 0.1 and max show.
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {3.0, "3.0"},
        {0.25, "0.25"},
        {12.5, "12.5"},
        {0.1, "0.1"},
        {-1.5, "-1.5"},
        {0.00001, "0.00001"},
        {0.000123, "0.000123"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {-2.5e-10, "-2.5e-10"},
        {1e15, "1000000000000000.0"},
        {1.2345e15, "1234500000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {1e100, "1e100"},
        {1700000000.123456, "1700000000.123456"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.text;
}

TEST(JsonWriter, StringEscapes) {
    struct Case { std::string in; const char* out; };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"", R"("")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"line\nbreak\ttab\x01", R"("line\nbreak\ttab\u0001")"},
        {"a/b \x7f", "\"a/b \x7f\""},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
        // Invalid UTF-8 becomes U+FFFD so that what we write always reads back.
        {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
        {"\xc3", "\"\xef\xbf\xbd\""},
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) EXPECT_EQ(string_text(c.in), c.out) << c.out;
}

TEST(JsonWriter, IntegersAndBooleans) {
    std::string out;
    write_json_int(out, std::numeric_limits<std::int64_t>::min());
    out.push_back(' ');
    write_json_uint(out, std::numeric_limits<std::uint64_t>::max());
    out.push_back(' ');
    write_json_bool(out, true);
    EXPECT_EQ(out, "-9223372036854775808 18446744073709551615 true");
}

TEST(JsonWriter, ValueIsCompactWithOrderedKeys) {
    JsonValue v = JsonValue::object();
    v["b"] = 1;
    v["a"] = JsonValue::array({true, nullptr, -2, 3.0, "x\n", JsonValue::object(), JsonValue::array()});
    v["c"] = std::numeric_limits<std::uint64_t>::max();
    v["d"] = std::nan("");
    v["\xc3\xa9"] = 1e16;
    // Keys come out sorted, with the non-ASCII key last. NaN inside a tree becomes null, and a
    // whole double keeps .0 while an integer does not.
    EXPECT_EQ(json_value_text(v),
              "{\"a\":[true,null,-2,3.0,\"x\\n\",{},[]],\"b\":1,\"c\":18446744073709551615,"
              "\"d\":null,\"\xc3\xa9\":1e16}");
    EXPECT_EQ(json_value_text(JsonValue()), "null");
    EXPECT_EQ(json_value_text(JsonValue("s")), "\"s\"");
}

// Wraps an empty array depth-1 times, giving depth levels. Moving each level inside the next
// avoids copying the growing tree.
JsonValue nested_array_value(std::size_t depth) {
    JsonValue v = JsonValue::array();
    for (std::size_t i = 1; i < depth; ++i) {
        JsonValue outer = JsonValue::array();
        outer.push_back(std::move(v));
        v = std::move(outer);
    }
    return v;
}

TEST(JsonWriter, ExtremeDepthDoesNotRecurse) {
    const std::size_t depth = 100000;
    JsonValue v = nested_array_value(depth);
    const std::string text = json_value_text(v);
    // Each level writes exactly one [ and one ], so 100000 levels give 200000 characters.
    EXPECT_EQ(text.size(), 2 * depth);
    EXPECT_EQ(text.front(), '[');
    EXPECT_EQ(text.back(), ']');
    EXPECT_FALSE(json_depth_within(v, kJsonMaxDepth));
    EXPECT_TRUE(json_depth_within(v, depth));
    EXPECT_FALSE(json_depth_within(v, depth - 1));
}

TEST(JsonWriter, DepthCheck) {
    struct Case { JsonValue value; std::size_t depth; };
    JsonValue mixed = JsonValue::object();
    mixed["a"] = JsonValue::array({1, JsonValue::object({{"b", JsonValue::array({2})}})});
    mixed["z"] = 3;
    const Case cases[] = {
        {JsonValue(), 0},
        {JsonValue(5), 0},
        {JsonValue::array(), 1},
        {JsonValue::object(), 1},
        {JsonValue::array({1, 2}), 1},
        {mixed, 4},
        {nested_array_value(127), 127},
    };
    // Scalars have depth 0, and each array or object adds one level; mixed is object, array,
    // object, array, giving 4. Passing at the exact depth and failing one below shows the count is
    // exact, not just a bound.
    for (const auto& c : cases) {
        EXPECT_TRUE(json_depth_within(c.value, c.depth)) << json_value_text(c.value);
        if (c.depth > 0) {
            EXPECT_FALSE(json_depth_within(c.value, c.depth - 1)) << json_value_text(c.value);
        }
    }
}

}  // namespace
}  // namespace vondrik
