#pragma once

#include "core/expr/expr.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace vondrik::expr {

// Parses a filter text. The error is a message naming the first problem; positions in it are
// byte offsets into the text after trimming white space.
std::expected<Expr, std::string> parse_expr(std::string_view input);

// The parser's steps over an already trimmed text.
class Parser {
public:
    explicit Parser(std::string_view input) : input_(input) {}

    std::size_t pos() const { return pos_; }
    bool at_end() const { return pos_ >= input_.size(); }

    void skip_ws();
    // identifier = (letter | "_") (letter | digit | "_")*
    std::expected<std::string, std::string> parse_id_part();
    // optional white space, path, operator, literal
    std::expected<Comparison, std::string> parse_comparison();
    // "and" / "or" not followed by a letter or digit; nothing is consumed on failure
    bool parse_keyword(Logic& out);

private:
    std::expected<std::vector<std::string>, std::string> parse_path();
    std::expected<CompareOp, std::string> parse_operator();
    std::expected<Literal, std::string> parse_literal();

    std::string_view input_;
    std::size_t pos_ = 0;
};

}  // namespace vondrik::expr
