#include "core/text/case.hpp"

#include <gtest/gtest.h>

namespace vondrik::text {
namespace {

TEST(TextCase, LowerCasesFullyWithFinalSigma) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"Val-LOSS_2", "val-loss_2"},
        {"ÜBERLAUF", "überlauf"},
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},          // U+0130 becomes two code points
        {"ΟΔΟΣ", "οδος"},                                 // word-final sigma
        {"ΟΔΟΣ.", "οδος."},
        {"ΣΑ", "σα"},                                     // not final
        {"Σ", "σ"},                                       // no cased letter before it
        {"Α'Σ'", "α'ς'"},                                 // apostrophes are case-ignorable
        {"ΑΣ'Β", "ασ'β"},
        {"ǅ", "ǆ"},                                       // title case
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},         // Deseret, outside the BMP
        {"A\xFF" "B\xC3", "a\xFF" "b\xC3"},               // bytes that do not decode stay
        {"日本", "日本"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(TextCase, Properties) {
    EXPECT_TRUE(is_cased(U'a'));
    EXPECT_TRUE(is_cased(U'Σ'));
    EXPECT_FALSE(is_cased(U'1'));
    EXPECT_TRUE(is_case_ignorable(U'\''));
    EXPECT_TRUE(is_case_ignorable(0x0301));
    EXPECT_FALSE(is_case_ignorable(U'a'));
}

}  // namespace
}  // namespace vondrik::text
