#include "core/text/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vondrik::text {
namespace {

TEST(UnicodeClasses, SampleCodePoints) {
    struct Case { char32_t cp; bool alphabetic; bool numeric; bool white_space; };
    const std::vector<Case> cases = {
        {U'a', true, false, false},
        {U'Z', true, false, false},
        {U'_', false, false, false},
        {U'0', false, true, false},
        {U' ', false, false, true},
        {U'\t', false, false, true},
        {U'\r', false, false, true},
        {0x1C, false, false, false},    // information separator: not White_Space
        {0x85, false, false, true},     // next line
        {0xA0, false, false, true},     // no-break space
        {0xAA, true, false, false},     // feminine ordinal indicator (Lo)
        {0xB2, false, true, false},     // superscript two (No)
        {0xD7, false, false, false},    // multiplication sign
        {0x345, true, false, false},    // combining ypogegrammeni: Other_Alphabetic
        {0x300, false, false, false},   // combining grave: a mark, not alphabetic
        {0x663, false, true, false},    // Arabic-Indic three (Nd)
        {0xBBE, true, false, false},    // Tamil vowel sign AA: Other_Alphabetic
        {0x1680, false, false, true},   // Ogham space mark
        {0x180E, false, false, false},  // Mongolian vowel separator: no longer White_Space
        {0x200A, false, false, true},   // hair space
        {0x200B, false, false, false},  // zero-width space
        {0x2028, false, false, true},   // line separator
        {0x202F, false, false, true},
        {0x205F, false, false, true},
        {0x2160, true, true, false},    // Roman numeral one (Nl): both
        {0x20AC, false, false, false},  // euro sign
        {0x3000, false, false, true},   // ideographic space
        {0x4E00, true, false, false},   // CJK ideograph
        {0xFEFF, false, false, false},  // byte order mark
        {0x1D7CE, false, true, false},  // mathematical bold digit zero
        {0x20000, true, false, false},  // CJK extension B
        {0x1F600, false, false, false}, // emoji
        {0x10FFFF, false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_alphabetic(c.cp), c.alphabetic) << std::hex << static_cast<unsigned>(c.cp);
        EXPECT_EQ(is_numeric(c.cp), c.numeric) << std::hex << static_cast<unsigned>(c.cp);
        EXPECT_EQ(is_white_space(c.cp), c.white_space) << std::hex << static_cast<unsigned>(c.cp);
    }
}

TEST(UnicodeClasses, ExactlyTwentyFiveWhiteSpaceCodePoints) {
    int count = 0;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) count += is_white_space(cp) ? 1 : 0;
    EXPECT_EQ(count, 25);
}

TEST(Utf8, DecodesAndReplacesMalformedBytes) {
    struct Case { std::string text; char32_t cp; std::size_t len; };
    const std::vector<Case> cases = {
        {"a", U'a', 1},
        {"\xC3\xA9", 0xE9, 2},
        {"\xE2\x82\xAC", 0x20AC, 3},
        {"\xF0\x9F\x98\x80", 0x1F600, 4},
        {"\x80", kReplacementChar, 1},          // stray continuation byte
        {"\xC3", kReplacementChar, 1},          // truncated
        {"\xE2\x82", kReplacementChar, 1},      // truncated
        {"\xC0\xAF", kReplacementChar, 1},      // overlong
        {"\xE0\x80\xAF", kReplacementChar, 1},  // overlong
        {"\xED\xA0\x80", kReplacementChar, 1},  // surrogate
        {"\xF4\x90\x80\x80", kReplacementChar, 1},  // past U+10FFFF
        {"\xC3(", kReplacementChar, 1},
        {"\xFF", kReplacementChar, 1},
    };
    for (const Case& c : cases) {
        const DecodedChar d = decode_utf8(c.text, 0);
        EXPECT_EQ(d.cp, c.cp) << c.text;
        EXPECT_EQ(d.len, c.len) << c.text;
    }
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
    struct Case { std::string text; std::string trimmed; };
    const std::vector<Case> cases = {
        {"", ""},
        {" \t\n", ""},
        {"\xE3\x80\x80" "a b\xC2\xA0", "a b"},
        {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},  // zero-width space stays
        {"a\xC3", "a\xC3"},                         // malformed tail is kept, not a space
    };
    for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace vondrik::text
