#pragma once

// Strict Base64 decoding (standard alphabet, canonical "=" padding, zero unused bits, nothing
// else in the text). Lenient decoders accept texts that encode the same bytes several ways;
// uploads must have exactly one spelling per byte sequence.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vondrik {

struct Base64Error {
    enum class Kind {
        InvalidByte,        // a byte outside the alphabet, or "=" before the end
        InvalidLength,      // length not a multiple of 4 (missing padding, or a lone symbol)
        InvalidLastSymbol,  // the last symbol carries bits that no byte uses
        InvalidPadding,     // more "=" than the length needs
    };
    Kind kind;
    std::size_t offset = 0;  // where the offending byte is (not used for InvalidLength)
    std::uint8_t byte = 0;   // the offending byte (InvalidByte, InvalidLastSymbol)

    // "InvalidByte(3, 32)", "InvalidLength", ...: what gets logged.
    std::string diagnostic() const;

    bool operator==(const Base64Error&) const = default;
};

std::expected<std::vector<std::uint8_t>, Base64Error> decode_base64_strict(std::string_view text);

}  // namespace vondrik
