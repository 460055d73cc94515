#include "server/auth/bearer.hpp"

namespace vondrik {

std::string_view bearer_token(AuthorizationHeader authorization) {
    constexpr std::string_view kPrefix = "Bearer ";
    if (!authorization) return {};
    for (const char c : *authorization) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return {};
    }
    if (!authorization->starts_with(kPrefix)) return {};
    return authorization->substr(kPrefix.size());
}

}  // namespace vondrik
