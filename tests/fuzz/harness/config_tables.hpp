#pragma once

// Shared by the configuration reader targets: writing a read table back out in the reader's
// own syntax, and comparing tables where NaN equals NaN.

#include "server/config/config_value.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

namespace vondrik::fuzz {

// Shortest round-trip digits, always with a '.' or an exponent so it reads back as a float.
inline void write_config_float(std::string& out, double v, std::string_view infinity, std::string_view nan) {
    if (std::isnan(v)) {
        out += nan;
        return;
    }
    if (std::isinf(v)) {
        if (v < 0) out += '-';
        out += infinity;
        return;
    }
    std::array<char, 64> buf{};
    const auto end = std::to_chars(buf.data(), buf.data() + buf.size(), v).ptr;
    const std::string_view digits(buf.data(), static_cast<std::size_t>(end - buf.data()));
    out += digits;
    if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// A double-quoted text with the escapes every reader here knows; other bytes stay as they are.
inline void write_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    out += '"';
}

// How a map-shaped format spells what a table holds.
struct ConfigSyntax {
    std::string_view infinity;
    std::string_view nan;
    std::string_view null;
};

// The table as "{key: value, ...}" with a trailing comma; lists and tables become "[]".
inline std::string write_config_map(const server::ConfigTable& table, const ConfigSyntax& syntax) {
    std::string out = "{";
    for (const auto& [key, value] : table) {
        write_quoted(out, key);
        out += ": ";
        if (const auto* s = std::get_if<std::string>(&value)) write_quoted(out, *s);
        else if (const auto* i = std::get_if<std::int64_t>(&value)) out += std::to_string(*i);
        else if (const auto* d = std::get_if<double>(&value)) write_config_float(out, *d, syntax.infinity, syntax.nan);
        else if (const auto* b = std::get_if<bool>(&value)) out += *b ? "true" : "false";
        else if (std::holds_alternative<server::CompoundValue>(value)) out += "[]";
        else out += syntax.null;
        out += ",\n";
    }
    out += '}';
    return out;
}

inline bool same_value(const server::ConfigValue& a, const server::ConfigValue& b) {
    const auto* x = std::get_if<double>(&a);
    const auto* y = std::get_if<double>(&b);
    if (x && y && std::isnan(*x) && std::isnan(*y)) return true;
    if (x && y) return *x == *y && std::signbit(*x) == std::signbit(*y);
    return a == b;
}

inline bool same_table(const server::ConfigTable& a, const server::ConfigTable& b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), k = b.begin(); i != a.end(); ++i, ++k)
        if (i->first != k->first || !same_value(i->second, k->second)) return false;
    return true;
}

}  // namespace vondrik::fuzz
