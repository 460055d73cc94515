/*
 * Keeps header fields as an ordered vector of name-value pairs and finds them by ASCII
 * case-insensitive name. Each of get, set and remove scans the whole list through iequals, so a
 * name may appear many times.
 */
#include "server/http/headers.hpp"

#include <algorithm>

namespace vondrik::http {

namespace {
// Only A to Z are folded; every other byte, including UTF-8 bytes, compares as it is.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [n, v] : fields_) {
        if (iequals(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
    // Removing first puts the one new field at the end, behind fields that were added before it.
    remove(name);
    add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

}  // namespace vondrik::http
