/*
 * Decides whether a run passes a filter text. The text is parsed with parse_expr. Each
 * comparison's path is resolved against the run and its summary values to a text, a number or
 * nothing, then compared with the literal. The results are folded strictly left to right, with no
 * precedence between and and or.
 */
#include "core/expr/eval.hpp"

#include "core/expr/parser.hpp"

#include <cmath>
#include <optional>
#include <variant>

namespace vondrik::expr {
namespace {

// Numeric == and != treat values whose absolute difference is below this as equal.
constexpr double kEqualTolerance = 1e-9;

// What a path resolves to; monostate when it does not resolve.
using Value = std::variant<std::monostate, std::string, double>;

// path[0] is "config", and the remaining segments walk nested objects. A boolean resolves to the
// text "true" or "false", so config.flag == "true" matches it. Arrays, objects, null and missing
// keys resolve to nothing.
Value config_value(const JsonValue& config, const std::vector<std::string>& path) {
    if (path.size() < 2) return {};
    const JsonValue* node = &config;
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (!node->is_object()) return {};
        const auto it = node->find(path[i]);
        if (it == node->end()) return {};
        node = &*it;
    }
    if (node->is_string()) return node->get<std::string>();
    if (node->is_number()) return node->get<double>();
    if (node->is_boolean()) return std::string(node->get<bool>() ? "true" : "false");
    return {};
}

// "metric.acc.val" looks up "acc/val", and "metric.acc" looks up "acc/" with an empty context.
// Segments after the third are ignored.
Value metric_value(const SummaryValues& summary, const std::vector<std::string>& path) {
    if (path.size() < 2) return {};
    std::string key = path[1];
    key += '/';
    if (path.size() >= 3) key += path[2];
    const auto it = summary.find(key);
    if (it == summary.end()) return {};
    return it->second;
}

Value resolve(const RunMeta& run, const SummaryValues& summary,
              const std::vector<std::string>& path) {
    const std::string& head = path.front();
    // An unnamed run resolves to nothing, so every comparison on its name is false, != included.
    if (head == "name") return run.name ? Value(*run.name) : Value();
    if (head == "state") return run.state;
    if (head == "project") return run.project;
    if (head == "config") return config_value(run.config, path);
    if (head == "metric") return metric_value(summary, path);
    return {};
}

// An unresolved path, or a value and literal of different kinds, compares false under every
// operator, != included. Ordering operators on text are always false.
bool compare(const Value& value, CompareOp op, const Literal& literal) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        const auto* lit = std::get_if<std::string>(&literal);
        if (!lit) return false;
        if (op == CompareOp::Equal) return *text == *lit;
        if (op == CompareOp::NotEqual) return *text != *lit;
        return false;
    }
    if (const auto* number = std::get_if<double>(&value)) {
        const auto* lit = std::get_if<double>(&literal);
        if (!lit) return false;
        const double a = *number;
        const double b = *lit;
        switch (op) {
            case CompareOp::Equal: return std::fabs(a - b) < kEqualTolerance;
            case CompareOp::NotEqual: return std::fabs(a - b) >= kEqualTolerance;
            case CompareOp::Greater: return a > b;
            case CompareOp::GreaterEqual: return a >= b;
            case CompareOp::Less: return a < b;
            case CompareOp::LessEqual: return a <= b;
        }
    }
    return false;
}

}  // namespace

bool eval_run_filter_with_summary(const RunMeta& run, std::string_view text,
                                  const SummaryValues& summary) {
    const auto expr = parse_expr(text);
    if (!expr) return true;
    const auto eval = [&](const Comparison& c) {
        return compare(resolve(run, summary, c.path), c.op, c.literal);
    };
    bool result = eval(expr->comparisons.front());
    for (std::size_t i = 1; i < expr->comparisons.size(); ++i) {
        const bool next = eval(expr->comparisons[i]);
        // Folding left to right means "a or b and c" evaluates as (a or b) and c.
        result = expr->logic[i - 1] == Logic::And ? (result && next) : (result || next);
    }
    return result;
}

}  // namespace vondrik::expr
