/*
 * Reads the request's project, limit and offset query fields through one QueryReader chain, and
 * returns the reader's error response when any field fails to decode.
 */
#include "server/routes/page_query.hpp"

namespace vondrik::routes {

std::expected<ProjectPageQuery, http::Response> read_project_page_query(const http::Request& req) {
    ProjectPageQuery q;
    if (auto bad = http::QueryReader()
                       .field("project", q.project)
                       .field("limit", q.limit)
                       .field("offset", q.offset)
                       .decode(req)) {
        return std::unexpected(std::move(*bad));
    }
    return q;
}

}  // namespace vondrik::routes
