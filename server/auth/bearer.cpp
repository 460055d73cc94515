/*
 * Pulls the token from the authorization value, checking every byte before the scheme.
 */
#include "server/auth/bearer.hpp"

namespace vondrik {

std::string_view bearer_token(const AuthorizationHeader& header) {
    constexpr std::string_view kPrefix = "Bearer ";
    const auto& authorization = header.value();
    if (!authorization) return {};
    for (const char c : *authorization) {
        const auto byte = static_cast<unsigned char>(c);
        // A byte such as 0x7f or 0x0a anywhere, even after the prefix, yields the empty token.
        if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return {};
    }
    if (!authorization->starts_with(kPrefix)) return {};
    return authorization->substr(kPrefix.size());
}

}  // namespace vondrik
