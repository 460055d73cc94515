/*
 * Produces and checks password hashes with OpenSSL. hash_password draws a salt, runs
 * PBKDF2-HMAC-SHA256 and writes the four-field text. verify_password dispatches on the stored
 * form: it either splits and hex-decodes the new form with split4 and hex_to_bytes, or hashes the
 * legacy way, then compares with CRYPTO_memcmp.
 */
#include "server/auth/password.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <vector>

namespace vondrik {

namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
// Bounds what a stored text may ask of us, so a damaged row cannot pin a thread for minutes.
constexpr std::uint32_t kMaxIterations = 10'000'000;
constexpr std::size_t kMaxHashBytes = 64;

// Each byte becomes two lower-case digits, high nibble first: 0xab gives "ab".
std::string bytes_to_hex(const unsigned char* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(size * 2, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0f];
    }
    return out;
}

int hex_digit(char c) {
    // Upper-case letters return -1, so "AB" is not accepted as hex.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Lower-case digits only, as we write them.
std::optional<std::vector<unsigned char>> hex_to_bytes(std::string_view hex) {
    // An empty field is refused, so a stored text with no salt or no hash never matches.
    if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
    std::vector<unsigned char> out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_digit(hex[2 * i]);
        const int lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return out;
}

bool is_lower_hex(std::string_view text) {
    for (char c : text) {
        if (hex_digit(c) < 0) return false;
    }
    return true;
}

bool pbkdf2(std::string_view password, const unsigned char* salt, std::size_t salt_size, std::uint32_t iterations,
            unsigned char* out, std::size_t out_size) {
    // Sizes and iterations are cast to int; verify bounds iterations by kMaxIterations and the
    // hash by kMaxHashBytes before this call.
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, static_cast<int>(salt_size),
                             static_cast<int>(iterations), EVP_sha256(), static_cast<int>(out_size), out) == 1;
}

// Splits "a$b$c$d" into exactly four parts.
std::optional<std::array<std::string_view, 4>> split4(std::string_view text) {
    // For "pbkdf2-sha256$600000$ab$cd" the parts are the scheme, "600000", "ab" and "cd"; three or
    // five fields give nothing.
    std::array<std::string_view, 4> parts;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto pos = text.find('$');
        if (pos == std::string_view::npos) return std::nullopt;
        parts[i] = text.substr(0, pos);
        text.remove_prefix(pos + 1);
    }
    if (text.find('$') != std::string_view::npos) return std::nullopt;
    parts[3] = text;
    return parts;
}

bool verify_pbkdf2(std::string_view password, std::string_view stored) {
    const auto parts = split4(stored);
    if (!parts || (*parts)[0] != kScheme) return false;
    const std::string_view count = (*parts)[1];
    std::uint32_t iterations = 0;
    const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), iterations);
    // from_chars refuses a sign, a value above the uint32 range and trailing text; zero and counts
    // above kMaxIterations are refused as well.
    if (ec != std::errc{} || end != count.data() + count.size() || iterations == 0 || iterations > kMaxIterations) {
        return false;
    }
    const auto salt = hex_to_bytes((*parts)[2]);
    const auto expected = hex_to_bytes((*parts)[3]);
    if (!salt || !expected || expected->size() > kMaxHashBytes) return false;
    // The derived length follows the stored hash, so any stored length from 1 to 64 bytes is
    // compared in full.
    std::vector<unsigned char> actual(expected->size());
    if (!pbkdf2(password, salt->data(), salt->size(), iterations, actual.data(), actual.size())) return false;
    return CRYPTO_memcmp(actual.data(), expected->data(), actual.size()) == 0;
}

}  // namespace

std::string hash_password(std::string_view password, std::uint32_t iterations) {
    // Zero iterations is raised to 1 rather than passed to OpenSSL.
    if (iterations == 0) iterations = 1;
    unsigned char salt[kSaltBytes];
    unsigned char hash[kHashBytes];
    // Without entropy or a working digest there is no safe hash to store.
    if (RAND_bytes(salt, sizeof salt) != 1) std::abort();
    if (!pbkdf2(password, salt, sizeof salt, iterations, hash, sizeof hash)) std::abort();
    std::string out(kScheme);
    out += '$';
    out += std::to_string(iterations);
    out += '$';
    out += bytes_to_hex(salt, sizeof salt);
    out += '$';
    out += bytes_to_hex(hash, sizeof hash);
    return out;
}

std::string legacy_password_hash(std::string_view password) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // EVP_Digest writes the digest length to size, 32 for SHA-256, so the result is 64 hex
    // characters.
    if (EVP_Digest(password.data(), password.size(), digest, &size, EVP_sha256(), nullptr) != 1) std::abort();
    return bytes_to_hex(digest, size);
}

bool verify_password(std::string_view password, std::string_view stored) {
    if (stored.starts_with(kScheme)) return verify_pbkdf2(password, stored);
    // 64 lower-case hex digits are the 32 bytes of an unsalted SHA-256 digest.
    if (stored.size() == 64 && is_lower_hex(stored)) {
        const std::string actual = legacy_password_hash(password);
        return CRYPTO_memcmp(actual.data(), stored.data(), stored.size()) == 0;
    }
    // Any other stored form matches no password.
    return false;
}

}  // namespace vondrik
