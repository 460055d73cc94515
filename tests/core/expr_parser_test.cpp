/*
 * Checks parse_expr, which turns a filter text into comparisons joined by connectives. Each
 * comparison holds a dotted path, an operator and a literal, and the logic list holds one and or
 * or per gap between comparisons. On failure it returns a single error text naming what it
 * expected and a byte position. Identifiers, white space and keyword boundaries follow Unicode
 * classes.
 */
#include "core/expr/parser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace vondrik::expr {
namespace {

TEST(ExprParser, ErrorTexts) {
    struct Case { std::string input; std::string error; };
    // A number token takes digits, dots, e or E and minus signs and is then checked whole, so 1-2
    // and 1.2.3 are shown in full while 1e+5 stops at the plus. A literal must start with a double
    // quote, a digit or a minus, so .5, +1 and single quotes fail. After or, a second or is read
    // as a path and then needs an operator.
    const std::vector<Case> cases = {
        {"", "Expected identifier at position 0"},
        {"   \t\n", "Expected identifier at position 0"},
        {"1a == 2", "Expected identifier at position 0"},
        {"a. == 1", "Expected identifier at position 2"},
        {"a.", "Expected identifier at position 2"},
        {"a.0 == 1", "Expected identifier at position 2"},
        {"a", "Expected comparison operator at position 1"},
        {"  a  ", "Expected comparison operator at position 1"},  // positions count after trimming
        {"a = 1", "Expected comparison operator at position 2"},
        {"a ! 1", "Expected comparison operator at position 2"},
        {"a .b == 1", "Expected comparison operator at position 2"},
        {"a ==", "Unexpected end of input"},
        {"a == \"x", "Unclosed string literal"},
        {"a == 1.2.3", "Invalid number: 1.2.3"},
        {"a == 1-2", "Invalid number: 1-2"},
        {"a == -", "Invalid number: -"},
        {"a == -.", "Invalid number: -."},
        {"a == 1e", "Invalid number: 1e"},
        {"a == 1e+5", "Invalid number: 1e"},
        {"a == 1e5.0", "Invalid number: 1e5.0"},
        {"a == .5", "Expected literal at position 5: '.5'"},
        {"a == +1", "Expected literal at position 5: '+1'"},
        {"a == 'x'", "Expected literal at position 5: ''x''"},
        {"state == running", "Expected literal at position 9: 'running'"},
        {"a == abcdefghijklmnopqrstuvwxyz", "Expected literal at position 5: 'abcdefghijklmnopqrst'"},
        // The 20th byte falls inside "é": the snippet stops before it.
        {"a == abcdefghijklmnopqrs\xC3\xA9xyz", "Expected literal at position 5: 'abcdefghijklmnopqrs'"},
        {"a == 1 b == 2", "Expected 'and' or 'or' at position 7"},
        {"a == 1 andb == 2", "Expected 'and' or 'or' at position 7"},
        {"a == 1 and\xC3\xA9 == 2", "Expected 'and' or 'or' at position 7"},
        {"a == 1 or2 == 2", "Expected 'and' or 'or' at position 7"},
        {"a == 1 AND b == 2", "Expected 'and' or 'or' at position 7"},
        {"a == 1 Or b == 2", "Expected 'and' or 'or' at position 7"},
        {"a == 1 and", "Expected identifier at position 10"},
        {"a == 1 or or", "Expected comparison operator at position 12"},
        {"a == \"x\" \"y\"", "Expected 'and' or 'or' at position 9"},
        // Non-ASCII that is neither a letter nor white space.
        {"\xE2\x82\xAC == 1", "Expected identifier at position 0"},           // euro sign
        {"\xD9\xA3x == 1", "Expected identifier at position 0"},              // Arabic-Indic three
        {"a\xE2\x80\x8B== 1", "Expected comparison operator at position 1"},  // zero-width space
        // Malformed UTF-8 is no letter and no space, and never read past.
        {"\xFF == 1", "Expected identifier at position 0"},
        {"a == 1 \xC3", "Expected 'and' or 'or' at position 7"},
    };
    // Every input must fail, with exactly this text, position included.
    for (const Case& c : cases) {
        const auto result = parse_expr(c.input);
        ASSERT_FALSE(result.has_value()) << c.input;
        EXPECT_EQ(result.error(), c.error) << c.input;
    }
}

TEST(ExprParser, Literals) {
    struct Case { std::string input; Literal literal; };
    // Numbers are held as doubles at the nearest value: 007 is 7, 1e400 overflows to HUGE_VAL,
    // 1e-400 underflows to 0, and 2^53 + 1 rounds to 2^53. A quoted string keeps and, == and
    // spaces as plain text.
    const std::vector<Case> cases = {
        {"a == \"running\"", std::string("running")},
        {"a == \"\"", std::string()},
        {"a == \"x and y == 1\"", std::string("x and y == 1")},
        {"a == 1", 1.0},
        {"a == -.5", -0.5},
        {"a == 1.", 1.0},
        {"a == 0.001", 0.001},
        {"a == 1e5", 1e5},
        {"a == 1E-2", 1e-2},
        {"a == 1.e3", 1e3},
        {"a == -2.5e-3", -2.5e-3},
        {"a == 007", 7.0},
        {"a == 1e400", HUGE_VAL},
        {"a == -1e400", -HUGE_VAL},
        {"a == 1e-400", 0.0},
        {"a == 0.1", 0.1},
        {"a == 9007199254740993", 9007199254740992.0},  // nearest double
    };
    for (const Case& c : cases) {
        const auto result = parse_expr(c.input);
        ASSERT_TRUE(result.has_value()) << c.input << ": " << result.error();
        ASSERT_EQ(result->comparisons.size(), 1u);
        EXPECT_EQ(result->comparisons[0].literal, c.literal) << c.input;
    }
}

TEST(ExprParser, OperatorsAndPaths) {
    struct Case { std::string input; std::vector<std::string> path; CompareOp op; };
    // >= and <= are each one operator, while in a<-1 the minus begins the literal. A segment
    // starts with a letter or an underscore and may then hold digits, including non-ASCII ones
    // such as the Arabic-Indic three or the Roman numeral one. Spaces of every Unicode kind
    // separate tokens and are trimmed from both ends.
    const std::vector<Case> cases = {
        {"a == 1", {"a"}, CompareOp::Equal},
        {"a != 1", {"a"}, CompareOp::NotEqual},
        {"a > 1", {"a"}, CompareOp::Greater},
        {"a >= 1", {"a"}, CompareOp::GreaterEqual},
        {"a < 1", {"a"}, CompareOp::Less},
        {"a <= 1", {"a"}, CompareOp::LessEqual},
        {"a>=1", {"a"}, CompareOp::GreaterEqual},
        {"a<-1", {"a"}, CompareOp::Less},
        {"metric.acc.val >= 0.9", {"metric", "acc", "val"}, CompareOp::GreaterEqual},
        {"_x.y_2.__ == 1", {"_x", "y_2", "__"}, CompareOp::Equal},
        {"gr\xC3\xB6\xC3\x9F" "e == 1", {"gr\xC3\xB6\xC3\x9F" "e"}, CompareOp::Equal},
        // Tamil KA followed by the vowel sign AA, which is alphabetic but not a letter.
        {"\xE0\xAE\x95\xE0\xAE\xBE == 1", {"\xE0\xAE\x95\xE0\xAE\xBE"}, CompareOp::Equal},
        {"x\xD9\xA3 == 1", {"x\xD9\xA3"}, CompareOp::Equal},  // Arabic-Indic digit inside
        {"x\xE2\x85\xA0 == 1", {"x\xE2\x85\xA0"}, CompareOp::Equal},  // Roman numeral one
        // No-break, ideographic and en spaces are white space, also when trimming.
        {"\xE3\x80\x80" "a\xC2\xA0==\xE2\x80\x82" "1\xE3\x80\x80", {"a"}, CompareOp::Equal},
    };
    for (const Case& c : cases) {
        const auto result = parse_expr(c.input);
        ASSERT_TRUE(result.has_value()) << c.input << ": " << result.error();
        ASSERT_EQ(result->comparisons.size(), 1u) << c.input;
        EXPECT_EQ(result->comparisons[0].path, c.path) << c.input;
        EXPECT_EQ(result->comparisons[0].op, c.op) << c.input;
    }
}

TEST(ExprParser, Keywords) {
    struct Case {
        std::string input;
        std::vector<std::vector<std::string>> paths;
        std::vector<Logic> logic;
    };
    // and and or are keywords only in lower case and only when no letter or digit follows. An
    // underscore may follow and begins the next path, so and_b is And and then _b. A keyword may
    // touch the literal before it, and words that merely start with one, such as android or order,
    // stay paths.
    const std::vector<Case> cases = {
        {"a == 1 and b == 2", {{"a"}, {"b"}}, {Logic::And}},
        {"a == 1 or b == 2", {{"a"}, {"b"}}, {Logic::Or}},
        {"a == 1 and_b == 2", {{"a"}, {"_b"}}, {Logic::And}},
        {"a == 1 or_b == 2", {{"a"}, {"_b"}}, {Logic::Or}},
        {"a == 1and b == 2", {{"a"}, {"b"}}, {Logic::And}},
        {"a == \"x\"or b == 2", {{"a"}, {"b"}}, {Logic::Or}},
        {"a==1 or b==2 and c==3", {{"a"}, {"b"}, {"c"}}, {Logic::Or, Logic::And}},
        {"a == 1 and android == 2", {{"a"}, {"android"}}, {Logic::And}},
        {"a == 1 or order == 2", {{"a"}, {"order"}}, {Logic::Or}},
    };
    for (const Case& c : cases) {
        const auto result = parse_expr(c.input);
        ASSERT_TRUE(result.has_value()) << c.input << ": " << result.error();
        std::vector<std::vector<std::string>> paths;
        for (const auto& cmp : result->comparisons) paths.push_back(cmp.path);
        EXPECT_EQ(paths, c.paths) << c.input;
        // logic lists the connectives in written order; with no precedence, or then and stay as
        // written.
        EXPECT_EQ(result->logic, c.logic) << c.input;
    }
}

}  // namespace
}  // namespace vondrik::expr
