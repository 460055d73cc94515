#pragma once

// The query of read endpoints that accept a share token: ?token=<share token>.

#include "server/http/extract.hpp"

#include <optional>
#include <string>

namespace vondrik::routes {

struct ShareQuery {
    // Percent-decoded; the empty text when given without a value (the check never looks it up).
    std::optional<std::string> token;
};

// The query, or the 400 rejection (a token given twice).
inline std::expected<ShareQuery, http::Response> read_share_query(const http::Request& req) {
    ShareQuery q;
    if (auto bad = http::QueryReader().field("token", q.token).decode(req)) return std::unexpected(std::move(*bad));
    return q;
}

}  // namespace vondrik::routes
