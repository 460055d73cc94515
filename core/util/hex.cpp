/*
 * Formats unsigned 64- and 128-bit values as lower-case hex through one shared digit loop.
 */
#include "core/util/hex.hpp"

#include <algorithm>

namespace vondrik {

namespace {

template <typename U>
std::string hex_of(U value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // Digits come least significant first, then reversed; the do-while yields "0" for zero.
    do {
        out.push_back(digits[static_cast<unsigned>(value & 0xf)]);
        value >>= 4;
    } while (value != 0);
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace

std::string to_hex(std::uint64_t value) { return hex_of(value); }
std::string to_hex(unsigned __int128 value) { return hex_of(value); }

}  // namespace vondrik
