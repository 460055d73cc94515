#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vondrik {

// Texts that come from outside (a request's fields, a caller's arguments) are shown in logs and
// failure messages only up to a bound, so their size is the server's choice, not the sender's.
inline constexpr std::size_t kEchoedTextBytes = 512;

// The longest start of `text` of at most `max` bytes that does not end inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max);

// What follows a cut text: "…(1048576 bytes)", with the whole text's length.
void append_cut_mark(std::string& out, std::size_t whole_bytes);

// `text` when it has at most `max` bytes, else its first bytes (at most `max`) and the mark.
std::string echoed(std::string_view text, std::size_t max = kEchoedTextBytes);

}  // namespace vondrik
