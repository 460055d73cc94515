/*
 * Splits the target at its first '?' into path and query, and finds router-filled path parameters
 * by exact, case-sensitive name.
 */
#include "server/http/request.hpp"

namespace vondrik::http {

std::string_view Request::path() const {
    std::string_view t = target;
    return t.substr(0, t.find('?'));
}

std::optional<std::string_view> Request::query() const {
    std::string_view t = target;
    const auto q = t.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    // A target ending in '?' gives an empty query, not nullopt.
    return t.substr(q + 1);
}

std::optional<std::string_view> Request::raw_path_param(std::string_view name) const {
    for (const auto& [n, v] : path_params) {
        if (n == name) return std::string_view(v);
    }
    return std::nullopt;
}

}  // namespace vondrik::http
