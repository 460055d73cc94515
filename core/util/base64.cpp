/*
 * Decodes standard-alphabet base64 strictly, reporting the first problem found as a Base64Error
 * with a kind and, where it applies, the offset and byte. The checks run in order: every byte
 * before the trailing '=' run must be a symbol, the total length must be a multiple of four, and
 * padding must fit a final group. Full four-symbol groups are then decoded, and a final two- or
 * three-symbol group only when its unused low bits are zero.
 */
#include "core/util/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace vondrik {

namespace {

constexpr std::uint8_t kBad = 0xff;

// Maps each byte to its six-bit value and every other byte, '=' included, to kBad; built at
// compile time.
constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kBad;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
}

constexpr std::array<std::uint8_t, 256> kSymbol = make_table();

std::unexpected<Base64Error> fail(Base64Error::Kind kind, std::size_t offset = 0, std::uint8_t byte = 0) {
    return std::unexpected(Base64Error{kind, offset, byte});
}

}  // namespace

std::string Base64Error::diagnostic() const {
    switch (kind) {
        case Kind::InvalidByte: return fmt::format("InvalidByte({}, {})", offset, byte);
        case Kind::InvalidLength: return "InvalidLength";
        case Kind::InvalidLastSymbol: return fmt::format("InvalidLastSymbol({}, {})", offset, byte);
        case Kind::InvalidPadding: return "InvalidPadding";
    }
    // Reached only for a kind value outside the named enumerators.
    return "InvalidByte";
}

std::expected<std::vector<std::uint8_t>, Base64Error> decode_base64_strict(std::string_view text) {
    const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };

    // Padding sits at the end only: count it, then every byte before it must be a symbol.
    std::size_t pad = 0;
    while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    const std::size_t symbols = text.size() - pad;
    // Only trailing '=' counts as padding, so "ab=c" fails here with InvalidByte at offset 2,
    // before any length check.
    for (std::size_t i = 0; i < symbols; ++i) {
        if (kSymbol[at(i)] == kBad) return fail(Base64Error::Kind::InvalidByte, i, at(i));
    }
    if (text.size() % 4 != 0) {
        // A lone trailing symbol can never be valid, padded or not.
        return fail(Base64Error::Kind::InvalidLength);
    }
    // A final group holds 2, 3 or 4 symbols: "xx==", "xxx=", "xxxx".
    if (pad > 2 || (pad > 0 && symbols % 4 < 2)) {
        return fail(Base64Error::Kind::InvalidPadding);
    }

    std::vector<std::uint8_t> out;
    // Three bytes per full group plus at most two for a final partial group.
    out.reserve(symbols / 4 * 3 + 2);
    std::size_t i = 0;
    for (; i + 4 <= symbols; i += 4) {
        // Four six-bit values fill 24 bits, split into three bytes: "TWFu" gives 19, 22, 5, 46,
        // that is 0x4D616E, the bytes 'M', 'a', 'n'.
        const std::uint32_t v = std::uint32_t{kSymbol[at(i)]} << 18 | std::uint32_t{kSymbol[at(i + 1)]} << 12 |
                                std::uint32_t{kSymbol[at(i + 2)]} << 6 | kSymbol[at(i + 3)];
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    const std::size_t rest = symbols - i;
    // Two symbols carry 12 bits of which 8 are used, so the low four bits of the second must be
    // zero: "TQ==" gives 19 << 2 | 16 >> 4 = 0x4D.
    if (rest == 2) {
        const std::uint8_t last = kSymbol[at(i + 1)];
        if (last & 0x0f) return fail(Base64Error::Kind::InvalidLastSymbol, i + 1, at(i + 1));
        out.push_back(static_cast<std::uint8_t>(kSymbol[at(i)] << 2 | last >> 4));
    } else if (rest == 3) {
        const std::uint8_t last = kSymbol[at(i + 2)];
        // Three symbols carry 18 bits of which 16 are used, so the low two bits of the third must
        // be zero.
        if (last & 0x03) return fail(Base64Error::Kind::InvalidLastSymbol, i + 2, at(i + 2));
        const std::uint32_t v = std::uint32_t{kSymbol[at(i)]} << 12 | std::uint32_t{kSymbol[at(i + 1)]} << 6 | last;
        out.push_back(static_cast<std::uint8_t>(v >> 10));
        out.push_back(static_cast<std::uint8_t>(v >> 2));
    }
    return out;
}

}  // namespace vondrik
