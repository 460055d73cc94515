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

}  // namespace vondrik
