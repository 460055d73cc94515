// Strict Base64: each byte sequence has exactly one accepted spelling, so decoding and encoding
// again gives back the very text.

#include "core/util/base64.hpp"
#include "tests/fuzz/harness/fuzz_target.hpp"

#include <string>
#include <string_view>

namespace vondrik::fuzz {
namespace {

// Builds padded Base64 from whole 3-byte groups and then the 1 or 2 leftover bytes. Unused low
// bits of the last symbol are zero, which gives the one spelling that strict decoding accepts.
std::string encode(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Each group of three bytes packs into 24 bits and splits into four 6-bit indices, most
    // significant first. For example, 4D 61 6E gives 19, 22, 5 and 46, which spell "TWFu".
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
    }
    // One leftover byte fills two symbols and gets two '=' signs. For example, 4D gives indices 19
    // and 16, so "TQ==".
    if (bytes.size() - i == 1) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (bytes.size() - i == 2) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace

void run_one(std::span<const std::uint8_t> input) {
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    const auto decoded = decode_base64_strict(text);
    // Text that is accepted must be the only spelling of its bytes, so encoding them again must
    // give the same text.
    if (decoded) {
        FUZZ_CHECK(encode(*decoded) == text);
        return;
    }
    const Base64Error& e = decoded.error();
    FUZZ_CHECK(!e.diagnostic().empty());
    // For errors tied to one byte, the reported offset must lie inside the text and point at the
    // reported byte.
    if (e.kind == Base64Error::Kind::InvalidByte || e.kind == Base64Error::Kind::InvalidLastSymbol) {
        FUZZ_CHECK(e.offset < text.size());
        FUZZ_CHECK(static_cast<std::uint8_t>(text[e.offset]) == e.byte);
    }
    // Every byte sequence has a spelling that decodes back to it.
    const std::vector<std::uint8_t> bytes(input.begin(), input.end());
    // Whether or not the text decoded, the raw input bytes are encoded and must decode back to
    // themselves.
    const auto spelled = decode_base64_strict(encode(bytes));
    FUZZ_CHECK(spelled.has_value() && *spelled == bytes);
}

}  // namespace vondrik::fuzz
