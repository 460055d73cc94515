#pragma once

// A parsed run filter such as: state == "running" and metric.acc.val >= 0.9

#include <string>
#include <variant>
#include <vector>

namespace vondrik::expr {

enum class CompareOp { Equal, NotEqual, Greater, GreaterEqual, Less, LessEqual };

enum class Logic { And, Or };

// A quoted text or a number.
using Literal = std::variant<std::string, double>;

struct Comparison {
    std::vector<std::string> path;  // at least one segment
    CompareOp op = CompareOp::Equal;
    Literal literal;

    bool operator==(const Comparison&) const = default;
};

// logic[i] joins comparisons[i] and comparisons[i + 1]; evaluated strictly left to right.
struct Expr {
    std::vector<Comparison> comparisons;
    std::vector<Logic> logic;

    bool operator==(const Expr&) const = default;
};

}  // namespace vondrik::expr
