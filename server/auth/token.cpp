#include "server/auth/token.hpp"

#include "core/util/hex.hpp"
#include "core/util/random.hpp"

namespace vondrik {

std::string generate_token() {
    std::string token = "vk_";
    token += to_hex(secure_random_u64());
    token += to_hex(secure_random_u64());
    return token;
}

std::string share_token_text(std::uint64_t low, std::uint64_t high) {
    return to_hex((static_cast<unsigned __int128>(high) << 64) | low);
}

std::string new_share_token() {
    const std::uint64_t low = secure_random_u64();
    const std::uint64_t high = secure_random_u64();
    return share_token_text(low, high);
}

}  // namespace vondrik
