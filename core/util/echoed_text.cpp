#include "core/util/echoed_text.hpp"

#include <fmt/format.h>

namespace vondrik {

std::string_view utf8_prefix(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    std::size_t end = max;
    // Back over at most three continuation bytes to the start of the cut character.
    for (int k = 0; k < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80; ++k) --end;
    return text.substr(0, end);
}

void append_cut_mark(std::string& out, std::size_t whole_bytes) {
    fmt::format_to(std::back_inserter(out), "\xe2\x80\xa6({} bytes)", whole_bytes);
}

std::string echoed(std::string_view text, std::size_t max) {
    if (text.size() <= max) return std::string(text);
    std::string out(utf8_prefix(text, max));
    append_cut_mark(out, text.size());
    return out;
}

}  // namespace vondrik
