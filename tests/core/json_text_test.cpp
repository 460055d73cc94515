#include "core/json/json_text.hpp"

#include "core/json/json_keys.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace vondrik {
namespace {

// What the listings answered before texts were spliced: the text read into a tree (null when it
// does not read) and written.
std::string rewritten(std::string_view text) {
    auto tree = read_json_value(text);
    return json_value_text(tree ? *tree : JsonValue());
}

// The check says "as is" exactly when rewriting gives the same bytes, over texts our writer wrote
// and texts other writers or hands may have stored.
TEST(JsonText, RewritesAsIsExactlyWhenTheTreeWritesTheSameBytes) {
    std::string deep;
    for (int i = 0; i < 130; ++i) deep += "[";
    for (int i = 0; i < 130; ++i) deep += "]";
    const std::string ours[] = {
        R"({"a":1,"b":[1,2,{"c":null}],"d":{}})", "{}", "[]", "null", "true", "false", "0", "7", "\"s\"",
        R"({"":0,"\u0001":1,"Z":[],"a":2,"tab\t":true,"z\"q":null,"é":"ü","😀":{}})",
        R"({"big":1e300,"e16":1e16,"f":3.0,"lr":0.1,"neg0":-0.0,"sub":1.5e-7,"tiny":1e-300})",
        R"({"i":-9223372036854775808,"n":-1,"p":9007199254740993,"u":18446744073709551615})",
        R"(["\\","/x","\b\f\n\r\t","\u001f"])", R"(["A\u0000B"])",
        R"({"w":[1,-2,3.5],"x":[[[[{}]]]],"y":[[],{}]})",
    };
    for (const std::string& text : ours) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(json_text_rewrites_as_is(text));
        EXPECT_EQ(rewritten(text), text);
    }
    const std::string others[] = {
        R"({"b":1,"a":2})", R"({"a":1,"a":2})", R"({ "a":1})", R"({"a": 1})", " {}", "{} ", "[1 ,2]", "\n[]",
        R"(["\u0041"])", R"(["\/"])", R"(["\u007f"])", R"(["é"])", R"(["\u00e9"])", R"(["\ud83d\ude00"])", R"(["\u00E9"])",
        "1E5", "1e5", "1.0e2", "0.10", "1.50", "-0", "0.0", "-0.0", "1e400", "1e-400", "100000000000000000000",
        "-9223372036854775809", "1e15", "1000000000000000.0", "0.00001", "1e-5", "0.000001", "1e-6", "2.5E-7",
        "[\"\xff\"]", "[\"\xed\xa0\x80\"]", "[\"\x01\"]", "", "nul", "nullx", "{", R"({"a":1,})", "[1,]", "'a'", "NaN",
        "[1]x", "01", deep,
    };
    for (const std::string& text : others) {
        SCOPED_TRACE(text);
        EXPECT_EQ(json_text_rewrites_as_is(text), rewritten(text) == text);
    }
}

// Whatever tree our writer writes reads back as the same text.
TEST(JsonText, EveryTextOurWriterWritesIsAsIs) {
    JsonValue large = JsonValue::object();
    for (int k = 0; k < 2'000; ++k) large["k" + std::to_string(k)] = JsonValue{{"v", k * 0.37}, {"w", {-k, "é\n"}}};
    const JsonValue trees[] = {
        large,
        JsonValue{{"nan", std::numeric_limits<double>::quiet_NaN()}, {"inf", -std::numeric_limits<double>::infinity()}},
        JsonValue{{"pos", std::int64_t{5}}, {"neg", std::int64_t{-5}}, {"u", std::uint64_t{1} << 63}, {"z", -0.0}},
        JsonValue{{std::string("\xff", 1), 1}, {std::string("\xfe", 1), 2}},  // both names written as U+FFFD
        JsonValue::binary({1, 2, 255}),
        JsonValue(0.1), JsonValue(1e300), JsonValue(5e-324), JsonValue(123456789.125),
    };
    for (const JsonValue& tree : trees) {
        const std::string text = json_value_text(tree);
        SCOPED_TRACE(text.substr(0, 200));
        EXPECT_EQ(json_text_rewrites_as_is(text), rewritten(text) == text);
    }
    EXPECT_TRUE(json_text_rewrites_as_is(json_value_text(large)));
}

// One member read out of an object's text is what the whole tree holds under its name: null when
// the text does not read (anywhere, also in members skipped), is no object, or lacks the name.
TEST(JsonText, OneMemberOfAnObjectIsWhatItsWholeTreeHolds) {
    const std::string deep = std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']');
    const std::string cases[] = {
        R"({"a":1,"m":{"loss":"max","acc":1,"x":null},"z":[1,2]})",
        R"({"m":{}})",
        R"({"m":"max"})",
        R"({"m":[{"loss":"max"}]})",
        R"({"a":{"m":{"loss":"max"}}})",
        R"({"a":1})",
        R"({})",
        R"([{"m":{"loss":"max"}}])",
        R"("m")",
        "null",
        "",
        R"({"m":{"loss":"min"},"m":{"acc":"max"}})",  // repeated: the last value
        R"({"m":{"acc":"max"},"m":3})",
        R"({ "m" : { "loss" : "MAX" } , "b" : 2 })",  // not as our writer writes it
        R"({"\u006d":{"loss":"max"}})",               // the name escaped
        R"({"m":{"\u00e9t\u00e9":"max","a\"b":"min"}})",
        R"({"m":{"loss":"max"},"b":"\ud800"})",         // a lone surrogate skipped
        "{\"m\":{\"loss\":\"max\"},\"b\":\"\xff\"}",   // bytes that are no UTF-8, skipped
        "{\"b\":\"\xc3\xa9\",\"m\":{\"loss\":\"max\"}}",
        R"({"m":{"loss":"max"},"b":)" + deep + "}",    // too deep, skipped
        R"({"m":{"loss":"max"}} x)",
        R"({"m":{"loss":"max"},})",
        R"({"m":{"loss":"max"})",
    };
    for (const std::string& text : cases) {
        auto whole = read_json_value(text);
        JsonValue expected;
        if (whole && whole->is_object()) {
            if (auto it = whole->find("m"); it != whole->end()) expected = *it;
        }
        EXPECT_EQ(json_object_member(text, "m"), expected) << text;
    }
    EXPECT_EQ(json_object_member(cases[0], "m"), JsonValue::parse(R"({"loss":"max","acc":1,"x":null})"));
    EXPECT_EQ(json_object_member(cases[11], "m"), JsonValue::parse(R"({"acc":"max"})"));
    EXPECT_TRUE(json_object_member(cases[16], "m").is_null());
    EXPECT_TRUE(json_object_member(cases[17], "m").is_null());
}

}  // namespace
}  // namespace vondrik
