/*
 * Turns one configuration value into the text or port a setting needs, and tells null apart from
 * the other kinds.
 */
#include "server/config/config_value.hpp"

#include <fmt/format.h>

#include <charconv>

namespace vondrik::server {

std::optional<std::string> config_text(const ConfigValue& value) {
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
    // fmt's default form writes the shortest text that reads back as the same double, so 0.5
    // becomes "0.5".
    if (const auto* d = std::get_if<double>(&value)) return fmt::format("{}", *d);
    if (const auto* b = std::get_if<bool>(&value)) return std::string(*b ? "true" : "false");
    return std::nullopt;
}

std::optional<std::uint16_t> config_port(const ConfigValue& value) {
    // Doubles and booleans are never ports, so 8080.0 gives nullopt.
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
        if (*i >= 0 && *i <= 65535) return static_cast<std::uint16_t>(*i);
        return std::nullopt;
    }
    if (const auto* s = std::get_if<std::string>(&value)) {
        std::uint16_t port = 0;
        const char* end = s->data() + s->size();
        // from_chars neither skips spaces nor takes a '+', so "8080" gives 8080 while "80x", "
        // 80", "+80" and "70000" give nullopt, the last being out of range for std::uint16_t.
        auto [ptr, ec] = std::from_chars(s->data(), end, port);
        if (s->empty() || ec != std::errc() || ptr != end || (*s)[0] == '-') return std::nullopt;
        return port;
    }
    return std::nullopt;
}

bool config_is_null(const ConfigValue& value) { return std::holds_alternative<std::monostate>(value); }

}  // namespace vondrik::server
