/*
 * Quotes a text for diagnostics by walking it byte by byte, escaping quotes, backslashes and C0,
 * DEL and C1 controls, and copying every other byte unchanged.
 */
#include "core/util/debug_quote.hpp"

#include <fmt/format.h>

namespace vondrik {

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '\0': out += "\\0"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\\': out += "\\\\"; ++i; continue;
            case '"': out += "\\\""; ++i; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
            ++i;
            continue;
        }
        // C1 controls arrive as the two bytes C2 80 .. C2 9F.
        if (c == 0xC2 && i + 1 < s.size()) {
            const auto c2 = static_cast<unsigned char>(s[i + 1]);
            if (c2 >= 0x80 && c2 <= 0x9F) {
                out += fmt::format("\\u{{{:x}}}", c2);
                i += 2;
                continue;
            }
        }
        out.push_back(static_cast<char>(c));
        ++i;
    }
    out.push_back('"');
    return out;
}

}  // namespace vondrik
