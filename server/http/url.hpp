#pragma once

#include <string>
#include <string_view>

namespace vondrik::http {

// Replaces each valid "%XX" with its byte; other '%' characters stay as they are.
// With `plus_as_space` (query strings) '+' becomes a blank.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

bool is_valid_utf8(std::string_view text);

// Replaces every invalid UTF-8 sequence with U+FFFD, as form decoding does.
std::string utf8_lossy(std::string_view text);

}  // namespace vondrik::http
