#pragma once

#include <optional>
#include <string_view>

namespace vondrik {

// The first "authorization" header value of a request, if any.
using AuthorizationHeader = std::optional<std::string_view>;

// The token of "Bearer <token>" (prefix matched exactly, token untrimmed and possibly empty).
// A missing header, another scheme, or a value with a byte outside tab and blank-to-tilde
// gives the empty token, which resolves to nobody.
std::string_view bearer_token(AuthorizationHeader authorization);

}  // namespace vondrik
