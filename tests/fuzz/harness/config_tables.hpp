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
