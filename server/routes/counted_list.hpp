#pragma once

#include "server/http/json.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vondrik::routes {

// A page of records with the total of the whole selection in "x-total-count".
template <class R>
http::Response counted_list(const std::vector<R>& page, std::int64_t total) {
    http::Response response = http::json_response(200, page);
    response.headers.set("x-total-count", std::to_string(total));
    return response;
}

}  // namespace vondrik::routes
