#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vondrik {

inline constexpr std::uint32_t kPbkdf2Iterations = 600'000;

// A salted PBKDF2-HMAC-SHA256 hash in self-describing form:
// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>" with a fresh 16-byte salt.
std::string hash_password(std::string_view password, std::uint32_t iterations = kPbkdf2Iterations);

// True when `password` matches `stored`: either the form above, or the unsalted lower-case
// hexadecimal SHA-256 that older databases hold. Compared in constant time; an unknown or
// malformed stored text matches nothing.
bool verify_password(std::string_view password, std::string_view stored);

// The unsalted lower-case hexadecimal SHA-256 of the password's bytes (the older stored form).
std::string legacy_password_hash(std::string_view password);

}  // namespace vondrik
