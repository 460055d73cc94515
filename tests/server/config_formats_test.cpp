#include "server/config/config_formats.hpp"

#include <gtest/gtest.h>

namespace vondrik::server {
namespace {

struct Case {
    ConfigFormat format;
    const char* text;
    ConfigTable expected;  // ignored when `parses` is false
    bool parses = true;
};

TEST(ConfigFormats, HandWrittenReaders) {
    using S = std::string;
    const Case cases[] = {
        // JSON5: comments, bare and quoted keys, single quotes, escapes, trailing commas, number forms.
        {ConfigFormat::Json5,
         R"({/* a */ a: 'it\'s', "b": "x\u00e9\
y", c: +0x10, d: .5, e: 5., f: -Infinity, g: null, h: true, $i_1: [1, {z: 2},], })",
         {{"a", S("it's")}, {"b", S("x\xc3\xa9y")}, {"c", std::int64_t{16}}, {"d", 0.5}, {"e", 5.0},
          {"f", -std::numeric_limits<double>::infinity()}, {"g", std::monostate{}}, {"h", true},
          {"$i_1", CompoundValue{}}}},
        {ConfigFormat::Json5, R"({a: "\uD83D\uDE00", a: 2})", {{"a", std::int64_t{2}}}},
        {ConfigFormat::Json5, "{a: 1} x", {}, false},
        {ConfigFormat::Json5, "{a: 'open}", {}, false},
        {ConfigFormat::Json5, "{a: 1 /* unterminated }", {}, false},
        {ConfigFormat::Json5, "[1]", {}, false},
        {ConfigFormat::Json5, "{a: 01x}", {}, false},
        // RON: optional struct name, map form, Option, raw strings, chars, nested comments, number forms.
        {ConfigFormat::Ron,
         R"(#![enable(implicit_some)]
(a: "q\"\u{e9}", b: r##"raw "# text"##, c: Some(Some(5)), d: None, e: 'x', f: 1_000, g: -0x1f,
 /* outer /* inner */ still comment */ h: 2.5e1, i: Point(x: 1), j: Variant, k: (), l: [()],))",
         {{"a", S("q\"\xc3\xa9")}, {"b", S("raw \"# text")}, {"c", std::int64_t{5}}, {"d", std::monostate{}},
          {"e", S("x")}, {"f", std::int64_t{1000}}, {"g", std::int64_t{-31}}, {"h", 25.0},
          {"i", CompoundValue{}}, {"j", CompoundValue{}}, {"k", std::monostate{}}, {"l", CompoundValue{}}}},
        {ConfigFormat::Ron, R"({"a": 1, "b": {"c": 2}})", {{"a", std::int64_t{1}}, {"b", CompoundValue{}}}},
        {ConfigFormat::Ron, "Settings(port: 7000)", {{"port", std::int64_t{7000}}}},
        {ConfigFormat::Ron, "(a: 1", {}, false},
        {ConfigFormat::Ron, "(1, 2)", {}, false},
        {ConfigFormat::Ron, "{1: 2}", {}, false},
        {ConfigFormat::Ron, "(a: \"x\\q\")", {}, false},
        // INI: only keys before the first section count; quotes and escapes; both separators.
        {ConfigFormat::Ini,
         "# c\n; c\n a = 1 \nb: \"x = y\"\nc='q\\'s'\nd=\ne = a;b\r\n[sec]\nf = 2\n",
         {{"a", S("1")}, {"b", S("x = y")}, {"c", S("q's")}, {"d", S("")}, {"e", S("a;b")},
          {"sec", CompoundValue{}}}},
        {ConfigFormat::Ini, "a = 1\n[broken\n", {}, false},
        {ConfigFormat::Ini, "=1\n", {}, false},
    };
    for (const auto& c : cases) {
        const auto table = parse_config_text(c.format, c.text);
        ASSERT_EQ(table.has_value(), c.parses) << c.text;
        if (c.parses) {
            EXPECT_EQ(*table, c.expected) << c.text;
        }
    }
}

TEST(ConfigFormats, ValueConversions) {
    EXPECT_EQ(config_text(ConfigValue(std::int64_t{12})), "12");
    EXPECT_EQ(config_text(ConfigValue(true)), "true");
    EXPECT_EQ(config_text(ConfigValue(1.5)), "1.5");
    EXPECT_EQ(config_text(ConfigValue(CompoundValue{})), std::nullopt);
    EXPECT_EQ(config_text(ConfigValue(std::monostate{})), std::nullopt);
    EXPECT_EQ(config_port(ConfigValue(std::string("8080"))), 8080);
    for (const ConfigValue& bad : {ConfigValue(std::string("80x")), ConfigValue(std::string("-1")),
                                   ConfigValue(std::string("")), ConfigValue(std::int64_t{70000}),
                                   ConfigValue(8080.0), ConfigValue(true)}) {
        EXPECT_EQ(config_port(bad), std::nullopt);
    }
}

}  // namespace
}  // namespace vondrik::server
