#pragma once

// Predicates that find a record of a root collection by its id or its token.

#include <string_view>
#include <utility>

namespace vondrik::file_store {

template <typename Id>
auto with_id(Id id) {
    return [id = std::move(id)](const auto& record) { return record.id == id; };
}

// The token must outlive the predicate.
inline auto with_token(std::string_view token) {
    return [token](const auto& record) { return record.token == token; };
}

}  // namespace vondrik::file_store
