/*
 * Checks diff_configs, which compares two JSON configs and returns an object of entries keyed by
 * the names that differ. It also checks json_values_equal and deep_copy_json, which the diff is
 * checked with. Each entry has an op of removed, added or modified, and two objects under one key
 * give a modified entry with nested changes. Any other differing pair, arrays included, is
 * reported whole with old and new, and roots that are not both objects are compared under "_root".
 * Numbers keep their kind, and chains hundreds of thousands of levels deep are diffed, compared
 * and copied.
 */
#include "core/config_diff/config_diff.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vondrik {
namespace {

// Parses a JSON text into a value, so every table entry below can be written as text.
JsonValue j(const char* text) { return JsonValue::parse(text); }

TEST(ConfigDiff, Entries) {
    struct Case { std::string name; JsonValue a; JsonValue b; JsonValue expected; };
    const std::vector<Case> cases = {
        {"equal", j(R"({"lr":0.1,"m":{"d":[1,{"x":null}]}})"), j(R"({"m":{"d":[1,{"x":null}]},"lr":0.1})"),
         j("{}")},
        {"removed, modified, added", j(R"({"lr":0.1,"bs":32})"), j(R"({"lr":0.2,"opt":"adam"})"),
         j(R"({"bs":{"op":"removed","old":32},"lr":{"op":"modified","old":0.1,"new":0.2},
               "opt":{"op":"added","new":"adam"}})")},
        {"nested objects", j(R"({"model":{"depth":4,"width":8}})"), j(R"({"model":{"depth":6,"width":8}})"),
         j(R"({"model":{"op":"modified","changes":{"depth":{"op":"modified","old":4,"new":6}}}})")},
        {"equal nested objects leave no entry", j(R"({"m":{"n":{"a":1},"o":2},"p":{"q":{}}})"),
         j(R"({"m":{"n":{"a":1},"o":3},"p":{"q":{}}})"),
         j(R"({"m":{"op":"modified","changes":{"o":{"op":"modified","old":2,"new":3}}}})")},
        {"object replaced by a number", j(R"({"model":{"depth":4}})"), j(R"({"model":7})"),
         j(R"({"model":{"op":"modified","old":{"depth":4},"new":7}})")},
        {"null root against an object", j("null"), j("{}"),
         j(R"({"_root":{"op":"modified","old":null,"new":{}}})")},
        {"object root against an array", j(R"({"a":1})"), j("[1]"),
         j(R"({"_root":{"op":"modified","old":{"a":1},"new":[1]}})")},
        {"equal scalar roots", j("\"x\""), j("\"x\""), j("{}")},
        {"integer against float", j(R"({"n":1})"), j(R"({"n":1.0})"),
         j(R"({"n":{"op":"modified","old":1,"new":1.0}})")},
        {"float against integer root", j("2.0"), j("2"), j(R"({"_root":{"op":"modified","old":2.0,"new":2}})")},
        {"array element differs", j(R"({"l":[1,2,3]})"), j(R"({"l":[1,2,4]})"),
         j(R"({"l":{"op":"modified","old":[1,2,3],"new":[1,2,4]}})")},
        {"array length differs", j(R"({"l":[1,2]})"), j(R"({"l":[1,2,3]})"),
         j(R"({"l":{"op":"modified","old":[1,2],"new":[1,2,3]}})")},
        {"typed value inside an array", j(R"({"l":[1,{"k":[2]}]})"), j(R"({"l":[1,{"k":[2.0]}]})"),
         j(R"({"l":{"op":"modified","old":[1,{"k":[2]}],"new":[1,{"k":[2.0]}]}})")},
        {"objects inside arrays are compared by value", j(R"({"l":[{"a":1,"b":2}]})"),
         j(R"({"l":[{"b":2,"a":1}]})"), j("{}")},
        {"string against number", j(R"({"s":"1"})"), j(R"({"s":1})"),
         j(R"({"s":{"op":"modified","old":"1","new":1}})")},
        {"booleans and null", j(R"({"t":true,"z":null})"), j(R"({"t":false,"z":null})"),
         j(R"({"t":{"op":"modified","old":true,"new":false}})")},
    };
    for (const Case& c : cases) {
        // The result must match expected exactly, key for key and number kind for number kind, and
        // an empty object means the two configs agree.
        const JsonValue result = diff_configs(c.a, c.b);
        // Strict equality: nlohmann's own == would let 1 match 1.0.
        EXPECT_TRUE(json_values_equal(result, c.expected))
            << c.name << ": " << result.dump() << " vs " << c.expected.dump();
    }
}

// Entries come back sorted by key, not grouped by op and not in input order: removed bs, modified
// lr, then added opt.
TEST(ConfigDiff, EntriesComeInAscendingKeyOrder) {
    const JsonValue result = diff_configs(j(R"({"lr":0.1,"bs":32})"), j(R"({"lr":0.2,"opt":"adam"})"));
    std::vector<std::string> keys;
    for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"bs", "lr", "opt"}));
}

// Signed and unsigned 5 agree, but -1 never matches UINT64_MAX, an integer never matches a float,
// and 0.0 matches -0.0; arrays are ordered and objects need the same keys.
TEST(JsonEquality, NumbersKeepTheirKind) {
    struct Case { JsonValue a; JsonValue b; bool equal; };
    const std::vector<Case> cases = {
        {JsonValue(std::int64_t{5}), JsonValue(std::uint64_t{5}), true},
        {JsonValue(std::int64_t{-1}), JsonValue(UINT64_MAX), false},
        {JsonValue(1), JsonValue(1.0), false},
        {JsonValue(0.0), JsonValue(-0.0), true},
        {JsonValue(0.5), JsonValue(0.5), true},
        {JsonValue(0.5), JsonValue(0.25), false},
        {j("[1,2]"), j("[2,1]"), false},
        {j(R"({"a":1})"), j(R"({"b":1})"), false},
        {j(R"({"a":1})"), j(R"({"a":1,"b":2})"), false},
        {j("\"a\""), j("\"a\""), true},
        {j("null"), j("false"), false},
        {j("{}"), j("[]"), false},
    };
    // Both argument orders are checked, so an equality that held only one way round fails here.
    for (const Case& c : cases) {
        EXPECT_EQ(json_values_equal(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
        EXPECT_EQ(json_values_equal(c.b, c.a), c.equal) << c.b.dump() << " vs " << c.a.dump();
    }
}

// A chain {"k":{"k":...leaf...}} built without recursion.
JsonValue chain(std::size_t depth, JsonValue leaf) {
    // Wraps the leaf depth times under the key k, from the inside out: depth 2 with leaf 1 gives
    // {"k":{"k":1}}, and depth 0 returns the leaf itself.
    JsonValue node = std::move(leaf);
    for (std::size_t i = 0; i < depth; ++i) {
        JsonValue parent = JsonValue::object();
        parent["k"] = std::move(node);
        node = std::move(parent);
    }
    return node;
}

TEST(ConfigDiff, DeepNestingDoesNotExhaustTheStack) {
    constexpr std::size_t kDepth = 300'000;
    const JsonValue a = chain(kDepth, 1);
    const JsonValue b = chain(kDepth, 2);

    const JsonValue result = diff_configs(a, b);
    const JsonValue* node = &result;
    // Walks kDepth - 1 levels of changes, because the innermost k holds the differing leaves 1 and
    // 2 and so carries old and new instead. With a depth of 1 the loop runs zero times and the
    // leaf entry is result["k"].
    for (std::size_t i = 0; i + 1 < kDepth; ++i) {
        ASSERT_TRUE(node->contains("k"));
        const JsonValue& entry = (*node)["k"];
        ASSERT_EQ(entry["op"], "modified");
        node = &entry["changes"];
    }
    const JsonValue& leaf = (*node)["k"];
    EXPECT_EQ(leaf["old"], 1);
    EXPECT_EQ(leaf["new"], 2);

    // A value diffed against itself yields no entries, and its deep copy still equals it level by
    // level.
    EXPECT_TRUE(diff_configs(a, a).empty());
    EXPECT_TRUE(json_values_equal(a, deep_copy_json(a)));
    EXPECT_FALSE(json_values_equal(a, b));

    // A deep value reported whole is copied without recursion too.
    const JsonValue whole = diff_configs(a, JsonValue(7));
    // a is an object and 7 is not, so the whole chain lands under _root as old and must still
    // equal a.
    EXPECT_TRUE(json_values_equal(whole["_root"]["old"], a));
}

TEST(JsonCopy, CopiesArraysOfContainers) {
    const JsonValue v = j(R"([[1,[2,{"a":[3.5,"x",null]}]],{"b":{"c":[true]}},[]])");
    const JsonValue copy = deep_copy_json(v);
    EXPECT_TRUE(json_values_equal(v, copy));
    // The copied 3.5 must still report itself as a float.
    EXPECT_TRUE(copy[0][1][1]["a"][0].is_number_float());
}

}  // namespace
}  // namespace vondrik
