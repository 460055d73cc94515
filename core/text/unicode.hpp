#pragma once

// Unicode character classes and UTF-8 decoding for text that users type (filter expressions,
// search texts). The classes come from generated range tables, not from the C locale.

#include <cstddef>
#include <string>
#include <string_view>

namespace vondrik::text {

// The derived property Alphabetic (letters, letter numbers and Other_Alphabetic marks).
bool is_alphabetic(char32_t cp);
// General categories Nd, Nl and No.
bool is_numeric(char32_t cp);
// The property White_Space.
bool is_white_space(char32_t cp);
inline bool is_alphanumeric(char32_t cp) { return is_alphabetic(cp) || is_numeric(cp); }

// One decoded character: its code point and how many bytes it took. A byte that does not
// start a well-formed UTF-8 sequence decodes as U+FFFD with length 1, so decoding always
// advances and never reads past the text.
struct DecodedChar {
    char32_t cp;
    std::size_t len;
};
inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the character starting at byte `pos` (< text.size()).
DecodedChar decode_utf8(std::string_view text, std::size_t pos);

// Appends the UTF-8 encoding of a Unicode scalar value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// The text without leading and trailing White_Space.
std::string_view trim_white_space(std::string_view text);

}  // namespace vondrik::text
