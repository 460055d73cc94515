/*
 * Maps levels to upper-case names and parses a filter's level word, in any ASCII case, or a digit
 * from 0 to 5 back to a level.
 */
#include "core/log/level.hpp"

#include <array>
#include <cctype>

namespace vondrik::log {

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        // Off, and any value outside the enum, falls through to "OFF".
        case Level::Off: break;
    }
    return "OFF";
}

namespace {

bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The unsigned char cast keeps std::tolower away from negative values, on which it is
        // undefined.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
    // The enum's numbers match the digits 0..5, so the digit casts straight to a level; "6" or
    // "05" go on to the word search and fail.
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return static_cast<Level>(text[0] - '0');
    static constexpr std::array<std::pair<std::string_view, Level>, 6> words{{
        {"off", Level::Off},
        {"error", Level::Error},
        {"warn", Level::Warn},
        {"info", Level::Info},
        {"debug", Level::Debug},
        {"trace", Level::Trace},
    }};
    for (const auto& [word, level] : words) {
        if (equals_ignore_case(text, word)) return level;
    }
    return std::nullopt;
}

}  // namespace vondrik::log
