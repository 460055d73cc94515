#pragma once

// Unicode lower-casing for case-insensitive search over names that users type.

#include <string>
#include <string_view>

namespace vondrik::text {

// The full lower-case mapping of every character (U+0130 becomes "i" plus a combining dot),
// with a capital sigma at the end of a word becoming the final form. Bytes that are not
// well-formed UTF-8 are copied unchanged.
std::string to_lower(std::string_view text);

// The property Cased, and Case_Ignorable, as the final-sigma rule uses them.
bool is_cased(char32_t cp);
bool is_case_ignorable(char32_t cp);

}  // namespace vondrik::text
