// Run filter expressions: a parsed filter written back out parses to the same filter.

#include "core/expr/parser.hpp"
#include "tests/fuzz/harness/fuzz_target.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

namespace vondrik::fuzz {
namespace {

// Maps each comparison operator back to the spelling the parser reads; the "?" fallback is reached
// only for a value outside the six listed enumerators.
std::string_view op_text(expr::CompareOp op) {
    switch (op) {
        case expr::CompareOp::Equal: return "==";
        case expr::CompareOp::NotEqual: return "!=";
        case expr::CompareOp::Greater: return ">";
        case expr::CompareOp::GreaterEqual: return ">=";
        case expr::CompareOp::Less: return "<";
        case expr::CompareOp::LessEqual: return "<=";
    }
    return "?";
}

// Infinity is written as 1e999, an exponent beyond double range, which the round-trip check at the
// end of run_one expects to read back as the same infinity.
void write_number(std::string& out, double v) {
    if (std::isinf(v)) {
        out += v < 0 ? "-1e999" : "1e999";
        return;
    }
    std::array<char, 64> buf{};
    // to_chars without a format gives the shortest text that reads back to the same double, e.g.
    // 1e20 comes out as "1e+20", and the loop drops the '+' to give "1e20".
    const auto end = std::to_chars(buf.data(), buf.data() + buf.size(), v).ptr;
    for (const char* p = buf.data(); p != end; ++p)
        if (*p != '+') out += *p;  // the grammar has no "e+"
}

std::string write(const expr::Expr& e) {
    std::string out;
    for (std::size_t i = 0; i < e.comparisons.size(); ++i) {
        // logic[i - 1] is the connective between comparisons i - 1 and i, so three comparisons use
        // logic[0] and logic[1].
        if (i) out += e.logic[i - 1] == expr::Logic::And ? " and " : " or ";
        const expr::Comparison& c = e.comparisons[i];
        for (std::size_t k = 0; k < c.path.size(); ++k) {
            if (k) out += '.';
            out += c.path[k];
        }
        out += ' ';
        out += op_text(c.op);
        out += ' ';
        // String literals go between double quotes as they are; numbers go through write_number.
        if (const auto* s = std::get_if<std::string>(&c.literal)) {
            out += '"';
            out += *s;
            out += '"';
        } else {
            write_number(out, std::get<double>(c.literal));
        }
    }
    return out;
}

}  // namespace

void run_one(std::span<const std::uint8_t> input) {
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    const auto parsed = expr::parse_expr(text);
    // A rejected input must still carry a non-empty error message; nothing else is checked on that
    // path.
    if (!parsed) {
        FUZZ_CHECK(!parsed.error().empty());
        return;
    }
    // An accepted filter holds at least one comparison and exactly one connective between each
    // neighbouring pair, which write relies on when it reads logic[i - 1].
    FUZZ_CHECK(!parsed->comparisons.empty());
    FUZZ_CHECK(parsed->logic.size() + 1 == parsed->comparisons.size());
    // Writing and reparsing must give back an equal filter, so write must spell every accepted
    // filter in the parser's own grammar.
    const std::string written = write(*parsed);
    const auto again = expr::parse_expr(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *parsed);
}

}  // namespace vondrik::fuzz
