#include "server/routes/page_query.hpp"

namespace vondrik::routes {

std::optional<http::Response> refuse_negative_limit(const std::optional<std::int64_t>& limit) {
    if (!limit || *limit >= 0) return std::nullopt;
    return http::Response::text(400, "Failed to deserialize query string: a negative `limit` is refused");
}

std::expected<ProjectPageQuery, http::Response> read_project_page_query(const http::Request& req) {
    ProjectPageQuery q;
    if (auto bad = http::QueryReader()
                       .field("project", q.project)
                       .field("limit", q.limit)
                       .field("offset", q.offset)
                       .decode(req)) {
        return std::unexpected(std::move(*bad));
    }
    if (auto bad = refuse_negative_limit(q.limit)) return std::unexpected(std::move(*bad));
    return q;
}

}  // namespace vondrik::routes
