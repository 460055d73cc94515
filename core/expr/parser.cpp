/*
 * Turns a filter text into an Expr of comparisons joined by and/or. Parser holds a view of the
 * trimmed text and a byte offset that every step advances. parse_expr reads one comparison, then
 * repeats skip_ws, parse_keyword and parse_comparison until the text ends. White space and
 * identifiers are judged by decoded UTF-8 code points, while operators, quotes and numbers are
 * judged by single ASCII bytes. The first failure ends parsing with a message.
 */
#include "core/expr/parser.hpp"

#include "core/text/unicode.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace vondrik::expr {
namespace {

constexpr std::size_t kSnippetBytes = 20;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// These bytes are gathered into a candidate number before it is checked. '+' is not among them, so
// "1e+5" stops at "1e", which is_decimal_number then refuses.
bool is_number_char(char c) {
    return is_ascii_digit(c) || c == '.' || c == 'e' || c == 'E' || c == '-';
}

// -? (digits with at most one '.', a digit on at least one side) ([eE] -? digits)?
bool is_decimal_number(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && s[i] == '-') ++i;
    std::size_t digits = 0;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && s[i] == '-') ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_ascii_digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    // Trailing bytes refuse the whole run, so "1-2", which is_number_char gathers in full, is
    // invalid.
    return i == s.size();
}

// Nearest double; magnitudes beyond the float range become infinity or zero.
double to_double(std::string_view s) {
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec == std::errc() && ptr == s.data() + s.size()) return value;
    // from_chars reports result_out_of_range for a magnitude such as 1e999 and leaves value
    // untouched. strtod instead returns an infinite or near-zero value, and the copy gives it a
    // terminated string.
    const std::string copy(s);
    return std::strtod(copy.c_str(), nullptr);
}

// At most kSnippetBytes of the text, cut back to a character boundary.
std::string_view snippet(std::string_view rest) {
    if (rest.size() <= kSnippetBytes) return rest;
    std::size_t cut = kSnippetBytes;
    while (cut > 0 && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) --cut;
    return rest.substr(0, cut);
}

std::string at_position(std::string_view what, std::size_t pos) {
    std::string message(what);
    message += " at position ";
    message += std::to_string(pos);
    return message;
}

}  // namespace

void Parser::skip_ws() {
    while (!at_end()) {
        const text::DecodedChar c = text::decode_utf8(input_, pos_);
        if (!text::is_white_space(c.cp)) return;
        pos_ += c.len;
    }
}

// When the first character is not an identifier start, pos_ is left unchanged, and the message
// points at that character.
std::expected<std::string, std::string> Parser::parse_id_part() {
    const std::size_t start = pos_;
    if (at_end()) return std::unexpected(at_position("Expected identifier", pos_));
    const text::DecodedChar first = text::decode_utf8(input_, pos_);
    if (!(first.cp == U'_' || text::is_alphabetic(first.cp))) {
        return std::unexpected(at_position("Expected identifier", pos_));
    }
    pos_ += first.len;
    while (!at_end()) {
        const text::DecodedChar c = text::decode_utf8(input_, pos_);
        if (!(c.cp == U'_' || text::is_alphanumeric(c.cp))) break;
        pos_ += c.len;
    }
    return std::string(input_.substr(start, pos_ - start));
}

std::expected<std::vector<std::string>, std::string> Parser::parse_path() {
    std::vector<std::string> path;
    auto id = parse_id_part();
    if (!id) return std::unexpected(std::move(id.error()));
    path.push_back(std::move(*id));
    // Only a '.' directly after an identifier continues the path. In "a . b" the path ends at "a",
    // and parse_operator then fails on the '.'.
    while (!at_end() && input_[pos_] == '.') {
        ++pos_;
        id = parse_id_part();
        if (!id) return std::unexpected(std::move(id.error()));
        path.push_back(std::move(*id));
    }
    return path;
}

std::expected<CompareOp, std::string> Parser::parse_operator() {
    const std::string_view rest = input_.substr(pos_);
    // Two-byte operators are tried first, so ">=" is not taken as ">" followed by a stray "=". A
    // lone "=" or "!" fails.
    if (rest.size() >= 2) {
        struct Two { std::string_view text; CompareOp op; };
        for (const Two& t : {Two{"==", CompareOp::Equal}, Two{"!=", CompareOp::NotEqual},
                             Two{">=", CompareOp::GreaterEqual}, Two{"<=", CompareOp::LessEqual}}) {
            if (rest.starts_with(t.text)) {
                pos_ += 2;
                return t.op;
            }
        }
    }
    if (rest.starts_with('>')) {
        ++pos_;
        return CompareOp::Greater;
    }
    if (rest.starts_with('<')) {
        ++pos_;
        return CompareOp::Less;
    }
    return std::unexpected(at_position("Expected comparison operator", pos_));
}

std::expected<Literal, std::string> Parser::parse_literal() {
    if (at_end()) return std::unexpected(std::string("Unexpected end of input"));
    const char c = input_[pos_];
    if (c == '"') {
        // There are no escapes: the literal ends at the next quote, so it can never contain one.
        // The unclosed case carries no position.
        const std::size_t close = input_.find('"', pos_ + 1);
        if (close == std::string_view::npos) {
            return std::unexpected(std::string("Unclosed string literal"));
        }
        std::string value(input_.substr(pos_ + 1, close - pos_ - 1));
        pos_ = close + 1;
        return Literal(std::move(value));
    }
    if (c == '-' || is_ascii_digit(c)) {
        std::size_t end = pos_;
        while (end < input_.size() && is_number_char(input_[end])) ++end;
        const std::string_view run = input_.substr(pos_, end - pos_);
        if (!is_decimal_number(run)) {
            return std::unexpected("Invalid number: " + std::string(run));
        }
        pos_ = end;
        return Literal(to_double(run));
    }
    std::string message = at_position("Expected literal", pos_);
    message += ": '";
    message += snippet(input_.substr(pos_));
    message += "'";
    return std::unexpected(std::move(message));
}

std::expected<Comparison, std::string> Parser::parse_comparison() {
    skip_ws();
    auto path = parse_path();
    if (!path) return std::unexpected(std::move(path.error()));
    skip_ws();
    auto op = parse_operator();
    if (!op) return std::unexpected(std::move(op.error()));
    skip_ws();
    auto literal = parse_literal();
    if (!literal) return std::unexpected(std::move(literal.error()));
    return Comparison{std::move(*path), *op, std::move(*literal)};
}

bool Parser::parse_keyword(Logic& out) {
    const std::string_view rest = input_.substr(pos_);
    const auto keyword = [&](std::string_view word) {
        // "order" begins with "or", but the following 'd' is alphanumeric, so it is no keyword. A
        // keyword at the very end of the text is accepted, and the comparison after it then fails
        // with "Expected identifier".
        if (!rest.starts_with(word)) return false;
        if (rest.size() == word.size()) return true;
        // "and_b" splits into the keyword and the path "_b"; "andb" is no keyword.
        const text::DecodedChar next = text::decode_utf8(rest, word.size());
        return !text::is_alphanumeric(next.cp);
    };
    if (keyword("and")) {
        pos_ += 3;
        out = Logic::And;
        return true;
    }
    if (keyword("or")) {
        pos_ += 2;
        out = Logic::Or;
        return true;
    }
    return false;
}

std::expected<Expr, std::string> parse_expr(std::string_view input) {
    Parser parser(text::trim_white_space(input));
    Expr expr;
    auto first = parser.parse_comparison();
    if (!first) return std::unexpected(std::move(first.error()));
    expr.comparisons.push_back(std::move(*first));
    for (;;) {
        parser.skip_ws();
        if (parser.at_end()) break;
        Logic logic{};
        // Leftover text that is not a keyword is an error, for example "a == 1 b == 2".
        if (!parser.parse_keyword(logic)) {
            return std::unexpected(at_position("Expected 'and' or 'or'", parser.pos()));
        }
        auto next = parser.parse_comparison();
        if (!next) return std::unexpected(std::move(next.error()));
        // A Logic is pushed only after the next comparison parses. This keeps logic one shorter
        // than comparisons, which the evaluator's indexing relies on.
        expr.logic.push_back(logic);
        expr.comparisons.push_back(std::move(*next));
    }
    return expr;
}

}  // namespace vondrik::expr
