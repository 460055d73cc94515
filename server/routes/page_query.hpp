#pragma once

// Query records of the paged lists: limit and offset, paged in memory (the user list, the share
// list), and project, limit and offset, which storage applies (sweeps, reports, explores). A
// negative limit asks for every item from the offset on; the listings take room for what that
// reads before reading it.

#include "server/http/extract.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vondrik::routes {

struct PageQuery {
    std::optional<std::int64_t> limit;   // absent: 100
    std::optional<std::int64_t> offset;  // absent: 0
};

// Lists that storage filters by project and pages; limit and offset go to storage as given.
struct ProjectPageQuery {
    std::optional<std::string> project;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
};

// The query's limit and offset, or the 400 answer when it does not fit.
inline std::expected<PageQuery, http::Response> read_page_query(const http::Request& req) {
    PageQuery q;
    if (auto bad = http::QueryReader().field("limit", q.limit).field("offset", q.offset).decode(req)) {
        return std::unexpected(std::move(*bad));
    }
    return q;
}

// The query's project, limit and offset, or the 400 answer when it does not fit.
std::expected<ProjectPageQuery, http::Response> read_project_page_query(const http::Request& req);

// The page of `items`. Both values count as unsigned 64-bit numbers, a negative one as its
// two's-complement bit pattern: a negative offset skips everything, a negative limit keeps
// everything from the offset on.
template <class T>
std::span<const T> page_of(const std::vector<T>& items, const PageQuery& q) {
    const auto offset = static_cast<std::uint64_t>(q.offset.value_or(0));
    const auto limit = static_cast<std::uint64_t>(q.limit.value_or(100));
    const std::uint64_t start = std::min<std::uint64_t>(offset, items.size());
    const std::uint64_t count = std::min<std::uint64_t>(limit, items.size() - start);
    return std::span<const T>(items).subspan(start, count);
}

}  // namespace vondrik::routes
