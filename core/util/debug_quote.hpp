#pragma once

#include <string>
#include <string_view>

namespace vondrik {

// A text as diagnostics and failure messages show it: between quotation marks, with escapes for
// quotes, backslashes and control characters (\n, \t, \r, \0, otherwise \u{1f}; C1 controls too).
std::string debug_quoted(std::string_view text);

}  // namespace vondrik
