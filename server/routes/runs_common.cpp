/*
 * Helpers for the run routes: a log rendering of an optional text, a fresh run id, and a
 * comma-list splitter.
 */
#include "server/routes/runs_common.hpp"

#include "core/text/unicode.hpp"
#include "core/util/debug_quote.hpp"
#include "core/util/random.hpp"

#include <fmt/format.h>

namespace vondrik::routes {

std::string optional_text_diagnostic(const std::optional<std::string>& text) {
    return text ? "Some(" + debug_quoted(*text) + ")" : "None";
}

std::string new_run_id() { return random_id("run_"); }

// For example, " a, ,b," yields ["a", "b"]: pieces that trim to nothing are dropped.
std::vector<std::string> split_comma_list(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string_view piece =
            text::trim_white_space(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!piece.empty()) parts.emplace_back(piece);
        // The loop ends only after that last piece is handled, so text without commas still yields
        // one part.
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return parts;
}

}  // namespace vondrik::routes
