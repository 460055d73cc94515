/*
 * Parses INI text line by line into a top-level table of text values. A section header ends the
 * top level; keys inside sections are still parsed and checked but not kept.
 */
#include "server/config/config_formats.hpp"

#include <string>

namespace vondrik::server {

namespace {

// Dropping '\r' lets files with CRLF line ends parse like LF ones.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::optional<std::string> unquote(std::string_view v) {
    // Only a value wrapped in matching quotes is unescaped; anything else, including a lone quote
    // character, is kept as written.
    if (v.size() < 2 || (v.front() != '"' && v.front() != '\'') || v.back() != v.front()) return std::string(v);
    std::string out;
    v = v.substr(1, v.size() - 2);
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\') {
            out += v[i];
            continue;
        }
        // A backslash as the last character inside the quotes has nothing to escape, so the whole
        // value fails.
        if (++i == v.size()) return std::nullopt;
        switch (v[i]) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '0': out += '\0'; break;
            default: out += v[i]; break;  // \\ \" \' \; \# \= \:
        }
    }
    return out;
}

}  // namespace

// Keys before the first section are the top level; a section is a nested table. Every value is text.
std::optional<ConfigTable> parse_ini_config(std::string_view text) {
    ConfigTable table;
    bool in_section = false;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view line = trim(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            if (line.back() != ']') return std::nullopt;
            const std::string name(trim(line.substr(1, line.size() - 2)));
            // The section name becomes a key holding CompoundValue, replacing a top-level key of
            // the same name read earlier.
            table.insert_or_assign(name, CompoundValue{});
            in_section = true;
            continue;
        }
        const auto sep = line.find_first_of("=:");
        if (sep == std::string_view::npos) return std::nullopt;
        const std::string key(trim(line.substr(0, sep)));
        if (key.empty()) return std::nullopt;
        auto value = unquote(trim(line.substr(sep + 1)));
        if (!value) return std::nullopt;
        // Lines under a section had to parse all the same, so a malformed one there rejects the
        // whole file.
        if (!in_section) table.insert_or_assign(key, std::move(*value));
    }
    return table;
}

}  // namespace vondrik::server
