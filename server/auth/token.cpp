/*
 * Builds tokens from two secure 64-bit draws, giving nothing or aborting when a draw fails.
 */
#include "server/auth/token.hpp"

#include "core/util/hex.hpp"
#include "core/util/random.hpp"

#include <cstdlib>

namespace vondrik {

std::optional<std::string> try_generate_token() {
    const auto high = try_secure_random_u64();
    const auto low = try_secure_random_u64();
    if (!high || !low) return std::nullopt;
    // The two draws are joined in hex, with no separator, after the prefix.
    std::string token = "vk_";
    token += to_hex(*high);
    token += to_hex(*low);
    return token;
}

std::string generate_token() {
    auto token = try_generate_token();
    if (!token) std::abort();
    return std::move(*token);
}

std::string share_token_text(std::uint64_t low, std::uint64_t high) {
    // high fills the upper 64 bits and low the lower, so high 1 with low 0 is 2^64.
    return to_hex((static_cast<unsigned __int128>(high) << 64) | low);
}

std::optional<std::string> try_new_share_token() {
    const auto low = try_secure_random_u64();
    const auto high = try_secure_random_u64();
    if (!low || !high) return std::nullopt;
    return share_token_text(*low, *high);
}

}  // namespace vondrik
