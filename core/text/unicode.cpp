/*
 * Classifies code points by binary search over sorted range tables, with ASCII shortcuts for the
 * alphabetic and numeric classes, and converts between UTF-8 and code points. decode_utf8 never
 * fails: an ill-formed sequence yields U+FFFD with length 1, so any loop that adds the returned
 * length moves forward and resyncs on the next byte. trim_white_space builds on that decoder,
 * walking forward only, and append_utf8 is its inverse for valid scalar values.
 */
#include "core/text/unicode.hpp"

#include "core/text/unicode_tables.hpp"

#include <algorithm>

namespace vondrik::text {

// The ranges must be sorted and disjoint. For ranges {0x41–0x5A, 0x61–0x7A} and cp 0x60,
// lower_bound stops at the second range (last 0x7A is not below 0x60), but its first 0x61 exceeds
// 0x60, so the result is false.
bool tables::in_ranges(const CodeRange* ranges, std::size_t count, char32_t cp) {
    const CodeRange* end = ranges + count;
    // First range whose last code point is not below cp.
    const CodeRange* it =
        std::lower_bound(ranges, end, cp, [](const CodeRange& r, char32_t c) { return r.last < c; });
    return it != end && it->first <= cp;
}

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

bool is_alphabetic(char32_t cp) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    return tables::in_ranges(tables::kAlphabetic, tables::kAlphabeticCount, cp);
}

bool is_numeric(char32_t cp) {
    if (cp < 0x80) return cp >= '0' && cp <= '9';
    return tables::in_ranges(tables::kNumeric, tables::kNumericCount, cp);
}

bool is_white_space(char32_t cp) {
    return tables::in_ranges(tables::kWhiteSpace, tables::kWhiteSpaceCount, cp);
}

DecodedChar decode_utf8(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) return {b0, 1};

    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 and above only
    // values past U+10FFFF, so they fall to the rejecting branch; min is the smallest value that
    // needs this length.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return {kReplacementChar, 1};
    }
    // A sequence cut off by the end of the text consumes only its lead byte.
    if (text.size() - pos < len) return {kReplacementChar, 1};
    // For bytes C3 A9, cp starts as 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9, which is at least
    // 0x80, giving U+00E9 with length 2.
    for (std::size_t i = 1; i < len; ++i) {
        const unsigned char b = byte(pos + i);
        // Only the lead byte is consumed, so the offending byte is decoded afresh as the next
        // character.
        if (!is_continuation(b)) return {kReplacementChar, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacementChar, 1};
    return {cp, len};
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const DecodedChar c = decode_utf8(text, begin);
        if (!is_white_space(c.cp)) break;
        begin += c.len;
    }
    // Scan forward, remembering where the last non-white-space character ends, so the end
    // is found on character boundaries.
    std::size_t end = begin;
    for (std::size_t pos = begin; pos < text.size();) {
        const DecodedChar c = decode_utf8(text, pos);
        pos += c.len;
        // Bytes that fail to decode come back as U+FFFD, which is not white space, so they are
        // kept in the trimmed text.
        if (!is_white_space(c.cp)) end = pos;
    }
    return text.substr(begin, end - begin);
}

void append_utf8(std::string& out, char32_t cp) {
    // The branch is chosen by value; U+00E9 gives 0xC0 | 0x03 = 0xC3 and 0x80 | 0x29 = 0xA9.
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace vondrik::text
