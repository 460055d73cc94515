#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vondrik::server {

// How deep the values of a configuration file may nest.
inline constexpr int kMaxDepth = 128;

// Position in a configuration text, shared by the hand-written readers.
struct TextCursor {
    std::string_view text;
    std::size_t pos = 0;

    bool done() const { return pos >= text.size(); }
    char peek(std::size_t ahead = 0) const { return pos + ahead < text.size() ? text[pos + ahead] : '\0'; }
    bool eat(char c) {
        if (peek() != c || done()) return false;
        ++pos;
        return true;
    }
    bool eat(std::string_view word) {
        if (text.substr(pos).starts_with(word)) {
            pos += word.size();
            return true;
        }
        return false;
    }
    // Skips blanks and // and /* */ comments; false on an unterminated comment.
    bool skip_space(bool nested_block_comments);
};

bool is_ident_start(char c);
bool is_ident_char(char c);

// Appends a code point as UTF-8; false for surrogates and values past U+10FFFF.
bool append_utf8(std::string& out, std::uint32_t cp);

}  // namespace vondrik::server
