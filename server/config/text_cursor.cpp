/*
 * Helpers for the hand-written configuration readers. skip_space moves a TextCursor past blanks
 * and comments, the identifier predicates classify characters, and append_utf8 encodes code points
 * after a range check.
 */
#include "server/config/text_cursor.hpp"

#include "core/text/unicode.hpp"

namespace vondrik::server {

bool TextCursor::skip_space(bool nested_block_comments) {
    while (!done()) {
        const char c = peek();
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            ++pos;
        } else if (c == '/' && peek(1) == '/') {
            while (!done() && peek() != '\n') ++pos;
        } else if (c == '/' && peek(1) == '*') {
            pos += 2;
            int depth = 1;
            while (depth > 0) {
                // End of text inside a comment returns false, with pos at the end.
                if (done()) return false;
                if (peek() == '*' && peek(1) == '/') {
                    --depth;
                    pos += 2;
                } else if (nested_block_comments && peek() == '/' && peek(1) == '*') {
                    ++depth;
                    pos += 2;
                } else {
                    ++pos;
                }
            }
        } else {
            break;
        }
    }
    return true;
}

// '$' counts as a letter; digits are allowed only after the first character.
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; }
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

bool append_utf8(std::string& out, std::uint32_t cp) {
    // Surrogates U+D800 to U+DFFF and values above U+10FFFF are refused before anything is
    // appended.
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    text::append_utf8(out, cp);
    return true;
}

}  // namespace vondrik::server
