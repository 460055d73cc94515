#include "server/auth/token.hpp"

#include "core/util/hex.hpp"
#include "core/util/random.hpp"

#include <cstdlib>

namespace vondrik {

std::optional<std::string> try_generate_token() {
    const auto high = try_secure_random_u64();
    const auto low = try_secure_random_u64();
    if (!high || !low) return std::nullopt;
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

}  // namespace vondrik
