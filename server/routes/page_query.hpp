#pragma once

// Query records of the paged lists.

#include "server/http/extract.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace vondrik::routes {

// Lists that storage filters by project and pages (sweeps, reports, explores); limit and offset
// go to storage as given.
struct ProjectPageQuery {
    std::optional<std::string> project;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
};

// Lists paged by the handler itself.
struct PageQuery {
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
};

// Each gives the query or the HTTP layer's 400 rejection.
std::expected<ProjectPageQuery, http::Response> read_project_page_query(const http::Request& req);
std::expected<PageQuery, http::Response> read_page_query(const http::Request& req);

}  // namespace vondrik::routes
